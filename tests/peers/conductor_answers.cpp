/*
 * Builds the conductor's scripted HTTP answers for peer tests: a viewer-session answer filled from
 * a test relay and written out as JSON, a sign-in answer and an error answer. Callers may adjust
 * the answer from viewer_session_for before passing it to viewer_session_ready.
 */
#include "conductor_answers.h"

#include "pv/json/writer.h"
#include "test_relay.h"

namespace pv::test {

namespace {

// Each string value goes through json::append_escaped, so quotes or control characters in it
// cannot break the JSON around it.
std::string text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// An unset flag is written as null rather than picked as true or false; for example nullopt gives
// "null" and true gives "true".
std::string flag(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; }

}  // namespace

ViewerSessionAnswer viewer_session_for(const TestRelay& relay, std::string ticket) {
  ViewerSessionAnswer a;
  a.relay_addr = relay.address_text();
  a.tls_fingerprint = relay.fingerprint_hex();
  a.ticket = std::move(ticket);
  return a;
}

std::string viewer_session_json(const ViewerSessionAnswer& a) {
  // The relay object is closed here, after tls_fingerprint (null when absent), so the policy and
  // the closing brace at the end belong to the outer object.
  std::string out = R"({"status":"ready","relay_addr":)" + text(a.relay_addr) + R"(,"ticket":)" + text(a.ticket) +
                    R"(,"session_id":)" + text(a.session_id) + R"(,"expires_at":)" + text(a.expires_at) +
                    R"(,"relay":{"display_name":)" + text(a.display_name) + R"(,"region":)" + text(a.region) +
                    R"(,"tls_fingerprint":)" + (a.tls_fingerprint ? text(*a.tls_fingerprint) : "null") + "}";
  // With no policy the effective_policy key is left out entirely rather than written as null.
  if (a.effective_policy) {
    const PolicyFlags& p = *a.effective_policy;
    out += R"(,"effective_policy":{"remove_remote_wallpaper":)" + flag(p.remove_remote_wallpaper) +
           R"(,"show_remote_cursor":)" + flag(p.show_remote_cursor) + R"(,"allow_input_blocking":)" +
           flag(p.allow_input_blocking) + R"(,"allow_audio":)" + flag(p.allow_audio) + R"(,"allow_blackout":)" +
           flag(p.allow_blackout) + R"(,"allow_clipboard":)" + flag(p.allow_clipboard) + R"(,"allow_file_transfer":)" +
           flag(p.allow_file_transfer) + "}";
  }
  return out + "}";
}

ScriptedResponse viewer_session_ready(const ViewerSessionAnswer& answer) {
  return ScriptedResponse::json(200, viewer_session_json(answer));
}

ScriptedResponse sign_in_answer(std::string_view token) {
  const std::string user =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","email_verified":true,"is_admin":false,"default_org_id":null})";
  // Only the token varies; the user and expiry are fixed.
  return ScriptedResponse::json(
      200, R"({"token":)" + text(token) + R"(,"expires_at":"2030-01-01T00:00:00Z","user":)" + user + "}");
}

ScriptedResponse conductor_error(unsigned status, std::string_view message) {
  return ScriptedResponse::json(status, R"({"error":)" + text(message) + "}");
}

}  // namespace pv::test
