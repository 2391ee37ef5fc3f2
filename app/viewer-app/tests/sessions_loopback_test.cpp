// Sessions over the real connection attempt against the loopback test peers: several sessions side
// by side, a relay that drops the connection, and a relay without a fingerprint. Back-off waits
// pass at once on a manual clock; everything else is real.

#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "pv/viewer_app/sessions/session_commands.h"
#include "sessions_test_support.h"

namespace pv::viewer_app::sessions {
namespace {

using namespace std::chrono_literals;
using testing::lifecycle_statuses;
using testing::status_events;
using testing::statuses;

class SessionsLoopbackTest : public testing::SessionsFixture {
 protected:
  // Real application services with one swap: a manual clock whose sleeps return at once. Each
  // back-off wait is still recorded but costs no time, while dialling, handshakes and streams stay
  // real.
  [[nodiscard]] SessionServices services() const override {
    SessionServices s = application_session_services();
    s.clock = std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::pass_at_once);
    return s;
  }

  // Starts one set of loopback peers with DirectMode::none. A failed start is recorded as a
  // non-fatal failure carrying the error text and yields null, so each test asserts on the pointer
  // before using it.
  static std::unique_ptr<test::LoopbackPeers> start_peers() {
    test::PeersOptions options;
    options.direct = test::DirectMode::none;
    auto peers = test::LoopbackPeers::start(options);
    EXPECT_TRUE(peers) << (peers ? "" : peers.error().to_string());
    return peers ? std::move(*peers) : nullptr;
  }

  // Sends multi_open in code mode with the fixed code 123456789 and the peers' relay address. The
  // relay_tls_fingerprint key is spliced in only when a fingerprint is given, so nullopt leaves it
  // out of the JSON entirely. Video goes to the channel "video-<session id>", which tests read
  // back through channel(). Returns the call's reply text, "ok null" on success.
  std::string open(const std::string& session_id, test::LoopbackPeers& peers, std::optional<std::string> fingerprint) {
    std::string fp = fingerprint ? R"(,"relay_tls_fingerprint":")" + *fingerprint + "\"" : "";
    return call("multi_open", R"({"sessionId":")" + session_id + R"(","args":{"mode":"code","relay_addr":")" +
                                  peers.relay().address_text() + R"(","code":"123456789")" + fp +
                                  R"(},"onVideo":{"__channel":"video-)" + session_id + R"("}})");
  }

  // Waits until the session has reported `count` pairings.
  bool paired(const std::string& session_id, std::size_t count) {
    return emitter->wait_until(
        [&](const auto& events) {
          // Counts over every event emitted so far, so paired(id, 2) holds only once the session
          // has paired a second time, that is, after a reconnect.
          std::size_t n = 0;
          for (const auto& s : status_events(events)) n += (s.session_id == session_id && s.status == "paired");
          return n >= count;
        },
        20s);
  }

  static std::string host_control_args(const std::string& session_id) {
    // force_keyframe is used as a harmless command whose arrival at a host shows which session
    // carried it.
    return R"({"sessionId":")" + session_id + R"(","cmd":{"kind":"force_keyframe"}})";
  }
};

TEST_F(SessionsLoopbackTest, SessionsRunSideBySide) {
  // Two separate peer sets give each session its own relay and host, so any cross-talk would show
  // up at the wrong host.
  auto a = start_peers();
  auto b = start_peers();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(open("a", *a, a->relay().fingerprint_hex()), "ok null");
  ASSERT_EQ(open("b", *b, b->relay().fingerprint_hex()), "ok null");
  ASSERT_TRUE(paired("a", 1));
  ASSERT_TRUE(paired("b", 1));

  EXPECT_EQ(call("multi_host_control", host_control_args("a")), "ok null");
  EXPECT_EQ(call("multi_host_control", host_control_args("b")), "ok null");
  auto got_a = a->host().expect_input(10s);
  auto got_b = b->host().expect_input(10s);
  ASSERT_TRUE(got_a && got_b);
  EXPECT_NE(std::get_if<proto::input_event::HostControl>(&got_a->event.base()), nullptr);
  EXPECT_NE(std::get_if<proto::input_event::HostControl>(&got_b->event.base()), nullptr);
  EXPECT_FALSE(a->host().expect_input(200ms)) << "each host gets its own session's input only";

  // Each frame is sent as bytes, keyframe flag and pts in microseconds. It reaches its own
  // session's channel as JSON with the bytes base64-encoded.
  a->host().send_video({1, 2, 3}, true, 42);
  b->host().send_video({4, 5}, false, 7);
  ASSERT_TRUE(testing::eventually([&] { return !channel("video-a")->messages().empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return !channel("video-b")->messages().empty(); }));
  EXPECT_EQ(channel("video-a")->messages()[0], R"({"data_b64":"AQID","keyframe":true,"pts_us":42})");
  EXPECT_EQ(channel("video-b")->messages()[0], R"({"data_b64":"BAU=","keyframe":false,"pts_us":7})");

  EXPECT_EQ(call("multi_close", R"({"sessionId":"a"})"), "ok null");
  // This is read without waiting, so the disconnected lifecycle status must already be emitted by
  // the time multi_close returns.
  EXPECT_EQ(lifecycle_statuses(events(), "a").back(), "disconnected");
  EXPECT_TRUE(testing::eventually([&] {
    // The relay sees the close asynchronously, so the check polls until the last recorded
    // connection carries a close record.
    auto c = a->relay().connections();
    return !c.empty() && c.back().closed.has_value();
  })) << "closing the session closes its relay connection";
  EXPECT_EQ(call("multi_host_control", host_control_args("b")), "ok null") << "the other session goes on";
  EXPECT_TRUE(b->host().expect_input(10s));
}

TEST_F(SessionsLoopbackTest, ADroppedRelayConnectionIsReconnectedAndTheSessionResumes) {
  auto peers = start_peers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(open("s1", *peers, peers->relay().fingerprint_hex()), "ok null");
  ASSERT_TRUE(paired("s1", 1));
  // The attempt opens its file-operation and audio streams after pairing; the cut comes once they
  // are open, when the stream tasks run.
  ASSERT_TRUE(testing::eventually([&] {
    auto s = peers->host().sessions();
    return !s.empty() && s[0].audio_wake;
  }));

  // Code 7 and its reason text must reappear at the tail of every reconnecting message checked
  // below.
  peers->relay().close_all(7, "relay restarting");
  ASSERT_TRUE(paired("s1", 2));
  const auto st = statuses(events());
  // One cut must give exactly one reconnecting status; a second would mean the first retry failed
  // as well.
  EXPECT_EQ(std::count(st.begin(), st.end(), "reconnecting"), 1) << ::testing::PrintToString(st);
  // The message names the stream that met the closed connection: the video reader's, or the input
  // loop's when a send came first.
  for (const auto& e : status_events(events())) {
    if (e.status != "reconnecting") continue;
    ASSERT_TRUE(e.message);
    EXPECT_TRUE(e.message->starts_with("video encrypted recv: ") ||
                e.message->starts_with("encrypted input send_json: "))
        << *e.message;
    EXPECT_TRUE(e.message->ends_with("closed by peer: 7 (relay restarting)")) << *e.message;
  }
  // The original connection plus the single reconnect.
  EXPECT_EQ(peers->relay().connections().size(), 2u);

  EXPECT_EQ(call("multi_host_control", host_control_args("s1")), "ok null");
  auto got = peers->host().expect_input(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session, 2u) << "input goes to the new pairing";
  // The reconnect adds nothing to the lifecycle list: only the initial disconnected, connecting
  // and connected entries appear.
  EXPECT_EQ(lifecycle_statuses(events(), "s1"), (std::vector<std::string>{"disconnected", "connecting", "connected"}));
}

// What the front end reads when attempts keep failing: each failed step in its own words with the
// transport's text inside, and at the end the budget's text around the last of them.
TEST_F(SessionsLoopbackTest, ARelayThatClosesAfterViewerJoinedIsReportedByTheFailedReadUntilTheBudgetEnds) {
  // The relay is scripted to announce the viewer and then close, so every attempt pairs at the
  // relay and then fails on its next read.
  auto peers = start_peers();
  ASSERT_TRUE(peers);
  // The pause lets ViewerJoined leave whole first: a close right behind the write can cut the frame
  // short, and the read then fails within its payload ("read payload (23 bytes): ...") instead.
  peers->relay().script(
      {test::viewer_joined(), test::pause(200ms), test::close_connection(42, "relay shutting down")});
  ASSERT_EQ(open("s1", *peers, peers->relay().fingerprint_hex()), "ok null");
  // Waits for four lifecycle entries. By then the budget has run out and the last entry is the
  // error.
  ASSERT_TRUE(
      emitter->wait_until([](const auto& events) { return lifecycle_statuses(events, "s1").size() >= 4; }, 20s));
  const std::string read_failed = "read length prefix: closed by peer: 42 (relay shutting down)";
  const std::string lost = "Lost connection to host (tried reconnecting for 15s): " + read_failed;
  std::vector<std::string> messages;
  for (const auto& e : status_events(events())) {
    if (e.status == "reconnecting" || e.status == "error") messages.push_back(e.message.value_or("(none)"));
  }
  // Five attempts fit in the 15 s code budget, with waits of 1, 2, 4 and 8 s. The first four
  // failures each report the failed length-prefix read, and the fifth ends the session with the
  // budget text wrapped around that same failure.
  EXPECT_EQ(messages, (std::vector<std::string>{read_failed, read_failed, read_failed, read_failed, lost}));
  const auto life = testing::lifecycle_events(events(), "s1");
  EXPECT_EQ(life.back().status, "error");
  EXPECT_EQ(life.back().error, lost);
  // One relay connection per attempt, so all five attempts really dialled.
  EXPECT_EQ(peers->relay().connections().size(), 5u);
}

TEST_F(SessionsLoopbackTest, ATamperedHostFrameIsReportedAsTheVideoStreamsFailureAndTheSessionResumes) {
  auto peers = start_peers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(open("s1", *peers, peers->relay().fingerprint_hex()), "ok null");
  ASSERT_TRUE(paired("s1", 1));
  // Sixteen zero bytes on the primary stream cannot pass authenticated decryption. The viewer's
  // video reader therefore fails, and the session reconnects and pairs again.
  peers->host().send_tampered(test::HostStream::primary, std::vector<std::uint8_t>(16, 0));
  ASSERT_TRUE(paired("s1", 2));
  std::vector<std::string> messages;
  for (const auto& e : status_events(events())) {
    if (e.status == "reconnecting") messages.push_back(e.message.value_or("(none)"));
  }
  // The text nests the stream's context, the open step's context and the cause. Exactly one
  // reconnecting status is expected.
  EXPECT_EQ(messages, std::vector<std::string>{"video encrypted recv: AEAD open (tampering, wrong key, or "
                                               "out-of-order frame): AEAD open failed (tampering, wrong key, or "
                                               "out-of-order frame)"});
}

// With no pinned fingerprint, the expectations say the relay is never dialled: each try fails
// before connecting, and the budget alone ends the session.
TEST_F(SessionsLoopbackTest, WithoutAFingerprintNoAttemptConnectsAndTheBudgetEndsTheSession) {
  auto peers = start_peers();
  ASSERT_TRUE(peers);
  // No fingerprint at all, so the relay_tls_fingerprint key is absent from the request.
  ASSERT_EQ(open("s1", *peers, std::nullopt), "ok null");
  ASSERT_TRUE(
      emitter->wait_until([](const auto& events) { return lifecycle_statuses(events, "s1").size() >= 4; }, 20s));
  const auto life = testing::lifecycle_events(events(), "s1");
  EXPECT_EQ(life.back().status, "error");
  ASSERT_TRUE(life.back().error);
  EXPECT_TRUE(life.back().error->starts_with("Lost connection to host (tried reconnecting for 15s): "))
      << *life.back().error;
  std::size_t reconnecting = 0;
  // Counts reconnecting statuses over the whole run. The last failure reports error instead of
  // reconnecting, so it is not counted.
  for (const auto& s : status_events(events())) reconnecting += s.status == "reconnecting";
  EXPECT_EQ(reconnecting, 4u) << "five attempts in the code budget";
  EXPECT_TRUE(peers->relay().connections().empty()) << "nothing was dialled";
}

}  // namespace
}  // namespace pv::viewer_app::sessions
