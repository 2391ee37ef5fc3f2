/*
 * Builds the steps of the test relay's script, each builder returning one RelayStep. Most are
 * `message` steps whose JSON text is put together by string concatenation; strings supplied by the
 * test pass through the JSON escaper, so quotes or control characters in them stay inside one
 * member value. The other kinds carry their parameters in the matching RelayStep fields, and
 * require_code_or_ticket is require_join with a ticket added.
 */
#include "relay_script.h"

#include "pv/json/writer.h"

namespace pv::test {

namespace {

// Escapes `text` with the JSON writer. The result stands as a whole member value in the messages
// below.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

RelayStep message(std::string text) { return RelayStep{.kind = RelayStep::Kind::message, .text = std::move(text)}; }

// Writes each character's byte value as a decimal number, not the digit it shows: "123" becomes
// [49,50,51]. The cast to unsigned char keeps bytes above 127 positive. An empty view gives "[]".
std::string code_json(std::string_view digits) {
  std::string out = "[";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(digits[i]));
  }
  return out + "]";
}

}  // namespace

// Uses the same layout as code_json for a fixed 32-byte key: decimal bytes joined by commas with
// no spaces, inside brackets.
std::string key_json(const std::array<std::uint8_t, 32>& key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) out += (i ? "," : "") + std::to_string(key[i]);
  return out + "]";
}

RelayStep viewer_joined() { return message(R"({"type":"ViewerJoined"})"); }
RelayStep peer_candidate(CandidateOverrides overrides) {
  return RelayStep{.kind = RelayStep::Kind::pair, .candidate = std::move(overrides)};
}
RelayStep relay_error(std::string_view text) { return message(R"({"type":"Error","message":)" + quoted(text) + "}"); }
RelayStep waiting_for_viewer() { return message(R"({"type":"WaitingForViewer"})"); }
RelayStep peer_connected() { return message(R"({"type":"PeerConnected"})"); }
RelayStep viewer_info(std::string_view display_name) {
  return message(R"({"type":"ViewerInfo","display_name":)" + quoted(display_name) + R"(,"phone":null,"avatar":null})");
}
// The code member is the array that code_json builds, not a JSON string.
RelayStep host_registered(std::string_view nine_digits) {
  return message(R"({"type":"HostRegistered","code":)" + code_json(nine_digits) + R"(,"requested_was":null})");
}
RelayStep unknown_message(std::string_view type) { return message(R"({"type":)" + quoted(type) + "}"); }
RelayStep raw_message(std::string text) { return message(std::move(text)); }
RelayStep oversize_frame(std::size_t length) {
  return RelayStep{.kind = RelayStep::Kind::oversize_frame, .length = length};
}
RelayStep finish_stream() { return RelayStep{.kind = RelayStep::Kind::finish_stream}; }
RelayStep pause(std::chrono::milliseconds delay) { return RelayStep{.kind = RelayStep::Kind::pause, .delay = delay}; }
RelayStep close_connection(std::uint64_t code, std::string reason) {
  return RelayStep{.kind = RelayStep::Kind::close_connection, .code = code, .reason = std::move(reason)};
}
// Here `text` is the refusal message, not a frame to send. The join is checked against join_code
// and join_password.
RelayStep require_join(std::string nine_digits, std::optional<std::string> password, std::string message) {
  return RelayStep{.kind = RelayStep::Kind::require_join,
                   .text = std::move(message),
                   .join_code = std::move(nine_digits),
                   .join_password = std::move(password)};
}

// Reuses require_join and only adds the ticket, so the code and password check stays the same.
RelayStep require_code_or_ticket(std::string nine_digits, std::optional<std::string> password, std::string ticket,
                                 std::string message) {
  RelayStep step = require_join(std::move(nine_digits), std::move(password), std::move(message));
  step.join_ticket = std::move(ticket);
  return step;
}

std::vector<RelayStep> pairing_script() { return {viewer_joined(), peer_candidate()}; }

}  // namespace pv::test
