/*
 * Turns standard-input lines into dispatcher invocations and writes every answer, event and
 * channel message back as one JSON line through a shared LineOutput. parse_request sorts each line
 * into a request, a bad request to answer with `err`, or a blank line to skip, and Session::run
 * loops over the input handing requests to dispatch. dispatch counts each request as pending
 * before handing it off. The reply sink, which may run on another thread, writes the `ok` or `err`
 * line and lowers that count under the shared mutex, so wait_idle can block until every command
 * has answered.
 */
#include "harness.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "pv/base/log.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/json/writer.h"

namespace pv::harness {

namespace bridge = viewer_app::bridge;

// The line break is added before locking. The loop repeats ::write because a pipe may accept only
// part of a line.
void LineOutput::write_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    // A signal interrupting the write retries the same bytes; any other failure or a zero-byte
    // write silently drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Any kind other than the four accepted ids (null, booleans, arrays, objects) is written as null,
// which is also what error lines for unreadable requests carry.
std::string id_json(const json::Value& id) {
  std::string out;
  json::Writer w(out);
  switch (id.kind()) {
    case json::Value::Kind::unsigned_int:
      w.u64(id.as_u64());
      break;
    case json::Value::Kind::signed_int:
      w.i64(id.as_i64());
      break;
    case json::Value::Kind::floating:
      w.f64(id.as_f64());
      break;
    case json::Value::Kind::string:
      w.string(id.as_string());
      break;
    default:
      w.null();
      break;
  }
  return out;
}

// result_json is pasted in unchecked, so it must already be valid JSON: id 7 with result {"a":1}
// gives {"id":7,"ok":{"a":1}}.
std::string ok_line(const json::Value& id, std::string_view result_json) {
  std::string out = R"({"id":)" + id_json(id) + R"(,"ok":)";
  out.append(result_json);
  out.push_back('}');
  return out;
}

// Unlike the result in ok_line, the text is escaped here as a JSON string.
std::string err_line(const json::Value& id, std::string_view text) {
  std::string out = R"({"id":)" + id_json(id) + R"(,"err":)";
  json::append_escaped(out, text);
  out.push_back('}');
  return out;
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"event":)";
  json::append_escaped(out, event);
  out += R"(,"payload":)";
  out.append(payload_json);
  out.push_back('}');
  return out;
}

std::string channel_line(std::string_view channel, std::string_view message_json) {
  std::string out = R"({"channel":)";
  json::append_escaped(out, channel);
  out += R"(,"message":)";
  out.append(message_json);
  out.push_back('}');
  return out;
}

// Trailing CR, spaces and tabs and leading spaces and tabs are stripped first, so a CRLF line or a
// whitespace-only line counts as blank.
std::variant<Request, BadRequest, BlankLine> parse_request(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return BlankLine{};
  // Parsed with the last-wins policy for duplicate keys.
  auto parsed = json::parse(line, json::DuplicateKeys::last_wins);
  if (!parsed) return BadRequest{json::Null{}, "invalid request: " + parsed.error().to_string()};
  if (!parsed->is_object()) return BadRequest{json::Null{}, "invalid request: expected a JSON object"};
  const json::Value* id = parsed->find("id");
  // Until a usable id is known, every error carries a null id.
  if (id == nullptr || id->is_null()) return BadRequest{json::Null{}, "invalid request: missing `id`"};
  const auto kind = id->kind();
  if (kind != json::Value::Kind::unsigned_int && kind != json::Value::Kind::signed_int &&
      kind != json::Value::Kind::floating && kind != json::Value::Kind::string) {
    return BadRequest{json::Null{}, "invalid request: `id` must be a number or a text"};
  }
  const json::Value* cmd = parsed->find("cmd");
  // The id is valid by now, so a missing or non-text `cmd` is answered with the request's own id,
  // letting the caller match the error.
  if (cmd == nullptr || !cmd->is_string()) return BadRequest{*id, "invalid request: missing `cmd` text"};
  const json::Value* args = parsed->find("args");
  // args default to an empty object, and an explicit null leaves that default in place.
  Request request{*id, cmd->as_string(), json::Value(json::Object{})};
  if (args != nullptr && !args->is_null()) request.args = *args;
  return request;
}

// From the core's side emission always succeeds; a failed write is dropped inside LineOutput.
Result<void> HarnessEmitter::emit(std::string_view event, std::string payload_json) {
  out_.write_line(event_line(event, payload_json));
  return {};
}

Result<void> HarnessChannel::send(std::string json) {
  out_.write_line(channel_line(name_, json));
  return {};
}

// The resolver captures `out` by reference, so the LineOutput must outlive every channel it
// creates.
bridge::ChannelResolver channel_resolver(LineOutput& out) {
  return [&out](const json::Value& v) -> Result<std::shared_ptr<bridge::DataChannel>> {
    const json::Value* name = v.is_object() ? v.find("__channel") : nullptr;
    if (name == nullptr || !name->is_string()) {
      return fail("invalid type: " + json::describe(v) + R"(, expected a channel reference {"__channel":"<name>"})");
    }
    return std::make_shared<HarnessChannel>(out, name->as_string());
  };
}

// The quit request is never dispatched: its id goes back to the caller to answer later. An Ended
// with no quit_id means the input ran out.
Session::Ended Session::run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parse_request(line);
    if (std::holds_alternative<BlankLine>(parsed)) continue;
    if (auto* bad = std::get_if<BadRequest>(&parsed)) {
      out_.write_line(err_line(bad->id, bad->error));
      continue;
    }
    auto& request = std::get<Request>(parsed);
    if (request.cmd == quit_command) return Ended{std::move(request.id)};
    dispatch(std::move(request));
  }
  return Ended{};
}

// The count rises before dispatch so that a reply arriving on another thread before
// dispatch_command returns cannot drive it below zero or let wait_idle report idle too early.
void Session::dispatch(Request request) {
  {
    std::lock_guard lock(pending_->mu);
    ++pending_->count;
  }
  const json::Value id = request.id;
  bridge::Invocation invocation;
  invocation.command = request.cmd;
  invocation.body = std::move(request.args);
  invocation.channels = channel_resolver(out_);
  // The sink holds the shared Pending, not `this`, so a late answer still has a live counter. It
  // holds only a raw pointer to the LineOutput, which must outlive it.
  invocation.reply = bridge::Reply([out = &out_, pending = pending_, id](bridge::Answer answer) {
    out->write_line(answer ? ok_line(id, *answer) : err_line(id, answer.error()));
    std::lock_guard lock(pending->mu);
    --pending->count;
    pending->cv.notify_all();
  });
  // On a false return the command is answered here, and its count is undone the same way the reply
  // sink would undo it.
  if (!dispatcher_.dispatch_command(std::move(invocation))) {
    out_.write_line(err_line(id, bridge::command_not_found_text(request.cmd)));
    std::lock_guard lock(pending_->mu);
    --pending_->count;
    pending_->cv.notify_all();
  }
}

// The predicate form re-checks the count after spurious wakeups and returns true at once when
// nothing is pending.
bool Session::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pending_->mu);
  return pending_->cv.wait_for(lock, timeout, [&] { return pending_->count == 0; });
}

std::size_t Session::pending() const {
  std::lock_guard lock(pending_->mu);
  return pending_->count;
}

}  // namespace pv::harness
