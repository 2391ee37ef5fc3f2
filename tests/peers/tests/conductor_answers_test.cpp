// The conductor answers the stub serves: the viewer-session answer carries the test relay's
// address and fingerprint as the conductor's JSON.
#include "conductor_answers.h"

#include <gtest/gtest.h>

#include "loopback_peers.h"

namespace pv::test {
namespace {

// Checks that viewer_session_for takes the address and fingerprint from the running relay, and
// that viewer_session_json writes fields in a fixed order with strings escaped.
TEST(ConductorAnswers, ViewerSessionNamesTheRelayAndItsFingerprint) {
  auto peers = LoopbackPeers::start();
  ASSERT_TRUE(peers);
  // The ticket has a space and embedded quotes, which appear as tkt \"1\" in the expected JSON.
  auto answer = viewer_session_for((*peers)->relay(), "tkt \"1\"");
  // Mixes true, false and nullopt, so the expected text shows each one written as true, false or
  // null.
  answer.effective_policy = PolicyFlags{.remove_remote_wallpaper = true,
                                        .show_remote_cursor = std::nullopt,
                                        .allow_input_blocking = false,
                                        .allow_audio = std::nullopt,
                                        .allow_blackout = std::nullopt,
                                        .allow_clipboard = std::nullopt,
                                        .allow_file_transfer = std::nullopt};
  const std::string json = viewer_session_json(answer);
  EXPECT_EQ(json,
            R"({"status":"ready","relay_addr":")" + (*peers)->relay().address_text() +
                R"(","ticket":"tkt \"1\"","session_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                R"("expires_at":"2030-01-01T00:00:00Z","relay":{"display_name":"Loopback relay","region":"local",)"
                R"("tls_fingerprint":")" +
                (*peers)->relay().fingerprint_hex() +
                R"("},"effective_policy":{"remove_remote_wallpaper":true,"show_remote_cursor":null,)"
                R"("allow_input_blocking":false,"allow_audio":null,"allow_blackout":null,)"
                R"("allow_clipboard":null,"allow_file_transfer":null}})");
  // The ready response must carry status 200 and the same body text that viewer_session_json
  // produced.
  const auto response = viewer_session_ready(answer);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, json);
}

// The error body is the {"error":...} envelope with the message escaped, and the status is passed
// through unchanged.
TEST(ConductorAnswers, ErrorUsesTheEnvelope) {
  const auto r = conductor_error(403, "device \"x\" not shared");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"error":"device \"x\" not shared"})");
}

}  // namespace
}  // namespace pv::test
