#pragma once
// Answers the stub conductor gives in place of the real conductor, written as its JSON texts: the
// viewer-session answer that sends a viewer to the test relay, and the error envelope.
//
//   conductor->push_response(viewer_session_ready(viewer_session_for(peers->relay(), "ticket-1")));

#include <optional>
#include <string>
#include <string_view>

#include "stub_conductor.h"

namespace pv::test {

class TestRelay;

struct PolicyFlags {
  std::optional<bool> remove_remote_wallpaper{};
  std::optional<bool> show_remote_cursor{};
  std::optional<bool> allow_input_blocking{};
  std::optional<bool> allow_audio{};
  std::optional<bool> allow_blackout{};
  std::optional<bool> allow_clipboard{};
  std::optional<bool> allow_file_transfer{};
  friend bool operator==(const PolicyFlags&, const PolicyFlags&) = default;
};

struct ViewerSessionAnswer {
  std::string relay_addr{};                      // "127.0.0.1:40123"
  std::optional<std::string> tls_fingerprint{};  // written as null when absent
  std::string ticket = "test-ticket";
  std::string session_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  std::string expires_at = "2030-01-01T00:00:00Z";
  std::string display_name = "Loopback relay";
  std::string region = "local";
  std::optional<PolicyFlags> effective_policy{};  // left out when absent
};

// The relay's address and fingerprint, with this ticket.
ViewerSessionAnswer viewer_session_for(const TestRelay& relay, std::string ticket = "test-ticket");

// {"status":"ready","relay_addr":...,"ticket":...,"session_id":...,"expires_at":...,
//  "relay":{"display_name":...,"region":...,"tls_fingerprint":...},"effective_policy":{...}}
std::string viewer_session_json(const ViewerSessionAnswer& answer);
ScriptedResponse viewer_session_ready(const ViewerSessionAnswer& answer);

// The conductor's answer to a sign-in with this token, for a@b.c (email verified, not an
// administrator, no default organisation):
// {"token":...,"expires_at":"2030-01-01T00:00:00Z","user":{...}}
ScriptedResponse sign_in_answer(std::string_view token = "tok-1");

// An error answer with the conductor's envelope {"error": message}.
ScriptedResponse conductor_error(unsigned status, std::string_view message);

}  // namespace pv::test
