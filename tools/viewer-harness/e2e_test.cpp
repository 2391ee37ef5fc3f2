// The application core end to end: the real viewer-harness binary, driven over its line protocol,
// against the loopback relay, test host and direct peer running in this process, with the stub
// conductor standing in for the conductor. What a front end sees (answers, events, channel
// messages, frame-server pictures) is checked against what the host sent and recorded.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conductor_answers.h"
#include "frame_client.h"
#include "harness_client.h"
#include "loopback_peers.h"
#include "pv/codec_test/media_fixtures.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "stub_conductor.h"

namespace pv::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::shared_ptr<const OutputLine>>;

// Generous for a CI machine with two cores running the suite under ASan; a passing test never
// waits for one of these to run out.
constexpr auto kWait = 20s;
// Until the harness says it is ready. Under ASan its start-up, before main, costs a few seconds
// of processor time (the loader applies millions of relocations to a binary of hundreds of
// megabytes and ASan registers its globals), which became 15 s and more on a saturated machine.
constexpr auto kStartWait = 60s;
// Until it exits once its input has ended. The exit under ASan, with its leak check, costs
// processor time much as the start-up does: on a saturated machine it has taken more than 20 s.
constexpr auto kExitWait = 60s;

// Builds n pseudo-random bytes from a seeded mt19937, so a failing run sees the same bytes again;
// each byte keeps the low eight bits of one generator output, and n = 0 gives an empty vector.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The page's form of bytes in a command argument: one number per byte.
std::string json_byte_array(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reserves up to three digits and a comma per byte plus the two brackets: three bytes reserve 14
  // characters, and {1,2,3} comes out as "[1,2,3]". An empty span gives "[]".
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
  return out;
}

// Keeps each matched line's raw text in output order, so a whole sequence of lines can be compared
// with one EXPECT_EQ and a mismatch prints every line.
std::vector<std::string> texts(const Lines& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l->text);
  return out;
}

// The session's lifecycle and status events, the two that tell where a session stands.
LinePredicate is_session_state(const std::string& session_id) {
  // The id is captured by value because the predicate is stored and called by the client long
  // after this function has returned.
  return [session_id](const OutputLine& l) {
    const auto e = l.event();
    return (e == "multi-session-lifecycle" || e == "multi-session-event") && l.session_id() == session_id;
  };
}

// Channel messages carry the channel name rather than a session id, so both are checked to catch
// any stray line of either kind that belongs to the session.
LinePredicate mentions_session(const std::string& session_id, const std::string& channel) {
  return [session_id, channel](const OutputLine& l) { return l.session_id() == session_id || l.channel() == channel; };
}

// Builds the exact text of a lifecycle line; comparisons are by whole string, so field order and
// escaping here must match the harness byte for byte. With the default rest, ("s1", "connecting")
// gives the line with all three target and error fields null.
std::string lifecycle_line(const std::string& session_id, const std::string& status,
                           const std::string& rest = R"("target_device_id":null,"target_label":null,"error":null)") {
  return R"({"event":"multi-session-lifecycle","payload":{"session_id":")" + session_id + R"(","status":")" + status +
         R"(",)" + rest + "}}";
}

// `path` and `relay` are spliced in as raw JSON, so callers pass "null" or a quoted string such as
// "\"relay\"", and a relay object as its full JSON text.
std::string status_line(const std::string& session_id, const std::string& status, const std::string& path,
                        const std::string& relay = "null") {
  return R"({"event":"multi-session-event","payload":{"status":")" + status + R"(","message":null,"path":)" + path +
         R"(,"relay":)" + relay + R"(,"session_id":")" + session_id + R"("}})";
}

// Each test gets a fresh temporary home and stub conductor from SetUp, then starts the peers and
// the harness itself, because the direct mode and any files seeded on the host differ per test and
// must be in place before the harness connects.
class ViewerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pv-e2e-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern lives in a mutable
    // string and is read back after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The conductor starts here, before any harness, because its base URL is passed to the harness
    // through the environment.
    auto stub = test::StubConductor::start();
    ASSERT_TRUE(stub) << stub.error().to_string();
    conductor = std::move(*stub);
  }

  void TearDown() override {
    // `h` stays null when a test failed or skipped before start_harness, and then there is no
    // process to shut down.
    if (h) {
      // The transcript and log tail are dumped only on failure, before the process is closed and
      // its output is lost.
      if (HasFailure()) {
        std::cerr << "--- harness output ---\n"
                  << h->transcript() << "--- harness log (tail) ---\n"
                  << h->stderr_tail() << "\n";
      }
      // Every test ends with a clean shutdown of the core: a crash, a hang or a sanitizer report
      // at exit shows here.
      EXPECT_EQ(h->close_and_wait(kExitWait), 0) << h->stderr_tail();
      // Torn down in reverse of start order: the harness process has exited before the relay, host
      // and conductor it talked to are destroyed.
      h.reset();
    }
    peers.reset();
    conductor.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  void start_peers(test::DirectMode direct) {
    test::PeersOptions options;
    options.direct = direct;
    // The direct mode chosen by the test is the only option set; everything else takes the
    // defaults of LoopbackPeers.
    auto started = test::LoopbackPeers::start(std::move(options));
    ASSERT_TRUE(started) << started.error().to_string();
    peers = std::move(*started);
  }

  void start_harness() {
    HarnessClient::Options options;
    options.binary = PV_HARNESS_BINARY;
    // HOME and XDG_CONFIG_HOME point into this test's temporary directory, so whatever the harness
    // stores there starts empty for each test; the conductor URL points at the stub started in
    // SetUp.
    options.env = {{"HOME", root_.string()},
                   {"XDG_CONFIG_HOME", (root_ / "config").string()},
                   {"LOCALAPPDATA", std::nullopt},
                   {"PV_CONDUCTOR_URL", conductor->base_url()},
                   {"PV_HARNESS_CREDENTIALS", std::nullopt},
                   {"PV_LOG", "info"}};
    // The harness's stderr goes to a file in the same directory; stderr_tail reads from it for
    // failure messages.
    options.stderr_path = root_ / "harness.log";
    auto started = HarnessClient::start(std::move(options));
    ASSERT_TRUE(started) << started.error().to_string();
    h = std::move(*started);
    // Commands are sent only after the ready signal, with the long start-up allowance rather than
    // kWait.
    ASSERT_TRUE(h->wait_ready(kStartWait)) << h->transcript();
  }

  // Code mode as a user types it, with the relay pinned.
  [[nodiscard]] std::string code_args() const {
    // The relay address and TLS fingerprint come from the running loopback relay and change per
    // run; the code itself is a fixed string.
    return R"({"mode":"code","relay_addr":")" + peers->relay().address_text() +
           R"(","code":"123-456-789","relay_tls_fingerprint":")" + peers->relay().fingerprint_hex() + R"("})";
  }

  static std::string open_args(const std::string& session_id, const std::string& connect_args,
                               const std::string& extra = "") {
    // `extra` is spliced in just before "args" and must end with its own comma, as every caller's
    // fragment does. The onVideo channel is named "v-" plus the session id, which is what the
    // video tests match with is_channel.
    return R"({"sessionId":")" + session_id + R"(",)" + extra + R"("args":)" + connect_args +
           R"(,"onVideo":{"__channel":"v-)" + session_id + R"("}})";
  }

  // multi_open, answered with null.
  void open(const std::string& session_id, const std::string& connect_args, const std::string& extra = "") {
    // A missing answer or any non-null result is fatal; callers wrap this in
    // ASSERT_NO_FATAL_FAILURE so the test stops too, not only this helper.
    auto answer = h->call("multi_open", open_args(session_id, connect_args, extra));
    ASSERT_TRUE(answer) << "multi_open got no answer";
    ASSERT_TRUE(answer->ok && answer->result == "null") << answer->line;
  }

  // The index of the session's status event `paired` on `path` at or after `from`.
  std::optional<std::size_t> wait_paired(const std::string& session_id, const std::string& path, std::size_t from = 0,
                                         const std::string& relay = "null") {
    // Matching is on the exact line, so `relay` must equal the relay object the event will carry.
    // `from` lets a test look only past a point, such as the second pairing after a reconnect.
    return h->wait_for(is_line(status_line(session_id, "paired", "\"" + path + "\"", relay)), kWait, from);
  }

  // The next input the host recorded, past the marker that announces the move to the direct path.
  std::optional<test::ReceivedInput> next_input() {
    // expect_input gives nothing once kWait passes without input; the swap marker recorded when
    // frames move to the direct path is skipped, so callers see only real events.
    while (auto got = peers->host().expect_input(kWait)) {
      if (!std::holds_alternative<proto::input_event::SwapMarker>(got->event.base())) return got;
    }
    return std::nullopt;
  }

  // A command answered with null.
  void expect_null(std::string_view cmd, const std::string& args) {
    // A missing answer is fatal here, but a wrong result is not, so the test goes on and reports
    // every wrong command.
    auto answer = h->call(cmd, args);
    ASSERT_TRUE(answer) << cmd << " got no answer";
    EXPECT_TRUE(answer->ok && answer->result == "null") << cmd << ": " << answer->line;
  }

  // A command that fails with `error`.
  void expect_error(std::string_view cmd, const std::string& args, const std::string& error) {
    // `ok` must be false and the error text must match exactly, e.g. "session not running" for an
    // unknown session id.
    auto answer = h->call(cmd, args);
    ASSERT_TRUE(answer) << cmd << " got no answer";
    EXPECT_FALSE(answer->ok) << answer->line;
    EXPECT_EQ(answer->error, error) << cmd;
  }

  // Left protected so test bodies reach the conductor, peers and harness directly; each is null
  // until started.
  std::unique_ptr<test::StubConductor> conductor;
  std::unique_ptr<test::LoopbackPeers> peers;
  std::unique_ptr<HarnessClient> h;

 private:
  // Created by SetUp and removed, with everything the harness wrote there, by TearDown.
  fs::path root_;
};

// ---------------------------------------------------------------------------------------------
// Opening a session

TEST_F(ViewerE2e, ACodeSessionPairsThroughTheRelayThenMovesToTheDirectPath) {
  // The host dials too, so the viewer's probe ends with the host's dial instead of waiting out
  // its accept window.
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::both));
  // The harness starts after the peers, since code_args reads the relay's address and fingerprint.
  ASSERT_NO_FATAL_FAILURE(start_harness());
  // The label carries escaped quotes, so the events below also check that it is re-escaped on its
  // way out.
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args(), R"("targetDeviceId":"dev-1","targetLabel":"Desk \"A\"",)"));
  ASSERT_TRUE(wait_paired("s1", "direct"));

  const std::string targets = R"("target_device_id":"dev-1","target_label":"Desk \"A\"","error":null)";
  // All three lifecycle lines come before the status lines here: the lifecycle reaches connected
  // before the first status event, and the status events then run connecting, paired on relay,
  // paired on direct.
  EXPECT_EQ(texts(h->matching(is_session_state("s1"))),
            (std::vector<std::string>{
                lifecycle_line("s1", "disconnected", targets), lifecycle_line("s1", "connecting", targets),
                lifecycle_line("s1", "connected", targets), status_line("s1", "connecting", "null"),
                status_line("s1", "paired", "\"relay\""), status_line("s1", "paired", "\"direct\"")}));
  // The relay got the code as its nine digits, and the host moved its frames to the direct path.
  const auto joins = peers->relay().joins();
  // A single join: moving to the direct path does not make the viewer join the relay again.
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].text.find(R"("code":[49,50,51,52,53,54,55,56,57])"), std::string::npos) << joins[0].text;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = peers->host().sessions();
        return !s.empty() && s[0].migrated && s[0].viewer_switched;
      },
      kWait));

  auto list = h->call("multi_list");
  ASSERT_TRUE(list);
  // The listed session repeats the target fields given to multi_open.
  EXPECT_EQ(list->result, R"([{"session_id":"s1","status":"connected",)" + targets + "}]");

  // Input now takes the direct path too.
  expect_null("multi_send_input", R"({"sessionId":"s1","event":{"kind":"MouseMove","x":0.5,"y":0.25}})");
  // next_input skips the swap marker, so this is the MouseMove sent just above.
  auto input = next_input();
  ASSERT_TRUE(input);
  // The host records which path the input came in on; after the migration it must be the direct
  // one.
  EXPECT_EQ(input->path, test::Path::direct);
  EXPECT_EQ(json::to_json(input->event), R"({"kind":"MouseMove","x":0.5,"y":0.25})");
}

TEST_F(ViewerE2e, ATicketSessionNeedsASignInThenTakesItsTicketAndPolicyFromTheConductor) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  const std::string org = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string device = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string ticket_args = R"({"mode":"ticket","org_id":")" + org + R"(","device_id":")" + device + R"("})";

  // Signed out: the driver gives up before any request or dial, and the session stays listed.
  ASSERT_NO_FATAL_FAILURE(open("t0", ticket_args));
  // The first multi-session-event is the error, so once it is seen the lifecycle lines before it
  // are complete.
  ASSERT_TRUE(h->wait_for(is_event("multi-session-event", "t0"), kWait));
  EXPECT_EQ(
      texts(h->matching(is_session_state("t0"))),
      (std::vector<std::string>{
          lifecycle_line("t0", "disconnected"), lifecycle_line("t0", "connecting"),
          lifecycle_line("t0", "error", R"("target_device_id":null,"target_label":null,"error":"not logged in")"),
          R"({"event":"multi-session-event","payload":{"status":"error","message":"not logged in","path":null,"relay":null,"session_id":"t0"}})"}));
  auto list = h->call("multi_list");
  ASSERT_TRUE(list && list->ok);
  EXPECT_EQ(
      list->result,
      R"([{"session_id":"t0","status":"error","target_device_id":null,"target_label":null,"error":"not logged in"}])");
  // Closing a session that ended in error still answers null.
  expect_null("multi_close", R"({"sessionId":"t0"})");
  EXPECT_TRUE(conductor->requests().empty());
  EXPECT_TRUE(peers->relay().connections().empty());

  // Stub answers are queued in request order: this one answers the login, which becomes the
  // conductor's first request.
  conductor->push_response(test::sign_in_answer());
  auto login = h->call("login", R"({"email":"a@b.c","password":"pw"})");
  ASSERT_TRUE(login && login->ok) << (login ? login->line : "no answer");

  // The session answer points at the loopback relay and carries the ticket that the join is
  // checked for below.
  auto answer = test::viewer_session_for(peers->relay(), "ticket-e2e-1");
  // The display name has quotes so the relay object in the events also checks escaping.
  answer.display_name = "Loopback \"relay\"";
  answer.effective_policy = test::PolicyFlags{.show_remote_cursor = false, .allow_audio = true};
  conductor->push_response(test::viewer_session_ready(answer));
  ASSERT_NO_FATAL_FAILURE(open("t1", ticket_args, R"("targetDeviceId":")" + device + R"(",)"));
  // This relay object rides on every status event of the ticket session, so wait_paired must be
  // given it to match the exact line.
  const std::string relay = R"({"display_name":"Loopback \"relay\"","region":"local"})";
  ASSERT_TRUE(wait_paired("t1", "relay", 0, relay));
  // target_label is null because open passed only targetDeviceId.
  const std::string targets = R"("target_device_id":")" + device + R"(","target_label":null,"error":null)";
  EXPECT_EQ(texts(h->matching(is_session_state("t1"))),
            (std::vector<std::string>{
                lifecycle_line("t1", "disconnected", targets), lifecycle_line("t1", "connecting", targets),
                lifecycle_line("t1", "connected",
                               targets + R"(,"effective_policy":{"show_remote_cursor":false,"allow_audio":true})"),
                status_line("t1", "connecting", "null", relay), status_line("t1", "paired", "\"relay\"", relay)}));

  const auto requests = conductor->requests();
  // Two requests: the login and then the session request, which must carry the bearer token from
  // the sign-in answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/v1/orgs/" + org + "/devices/" + device + "/session");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-1");
  const auto joins = peers->relay().joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].text.find("ticket-e2e-1"), std::string::npos) << joins[0].text;
}

// ---------------------------------------------------------------------------------------------
// What the host sends

TEST_F(ViewerE2e, VideoFramesArriveOnTheOnVideoChannelInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));

  // A 100 KiB frame is checked byte for byte after the round trip through base64 below.
  const auto big = random_bytes(100 * 1024, 7);
  // Keyframe flags and timestamps vary per frame; the last uses the largest uint64 value, which
  // must come out as the full 20-digit number.
  peers->host().send_video({1, 2, 3}, true, 0);
  peers->host().send_video(big, false, 40'000);
  peers->host().send_video({0xfb, 0xff}, true, std::numeric_limits<std::uint64_t>::max());
  // At least three are waited for; ASSERT_EQ then checks that no fourth line appeared.
  ASSERT_TRUE(test::eventually([&] { return h->matching(is_channel("v-s1")).size() >= 3; }, kWait));

  const auto video = h->matching(is_channel("v-s1"));
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0]->text, R"({"channel":"v-s1","message":{"data_b64":"AQID","keyframe":true,"pts_us":0}})");
  EXPECT_EQ(video[2]->text,
            R"({"channel":"v-s1","message":{"data_b64":"+/8=","keyframe":true,"pts_us":18446744073709551615}})");
  // The big frame's line is too long to compare as text, so it is parsed: data_b64 must be the
  // first of exactly three fields, then each field is checked by value.
  const json::Value* message = video[1]->payload();
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->as_object().size(), 3u);
  EXPECT_EQ(message->as_object()[0].first, "data_b64");
  auto data = base64::decode(message->find("data_b64")->as_string());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, big);
  EXPECT_EQ(message->find("keyframe")->as_bool(), false);
  EXPECT_EQ(message->find("pts_us")->as_u64(), 40'000u);
}

TEST_F(ViewerE2e, EveryHostNoticeBecomesItsFrontEndEvent) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));
  // Only lines from here on count, so events from pairing are not mistaken for notices.
  const std::size_t start = h->line_count();

  namespace cr = proto::control_request;
  namespace js = proto::join_state;
  // Each case pairs a host frame with the single line it must produce; the expected lines show
  // that absent optional fields are left out (controller_name, an empty requester_name) while a
  // missing host-control error is written as null.
  struct Case {
    test::HostFrame frame;
    std::optional<std::string> event;  // the whole line; nothing: the notice makes no event
  };
  // The cursor shape codes map to names as the expected lines fix them: 2 gives text, 13 gives
  // none, and 200 gives default.
  const std::vector<Case> cases = {
      {test::cursor_shape_frame(2), R"({"event":"multi-cursor-event","payload":{"cursor":"text","session_id":"s1"}})"},
      {test::cursor_shape_frame(13), R"({"event":"multi-cursor-event","payload":{"cursor":"none","session_id":"s1"}})"},
      {test::cursor_shape_frame(200),
       R"({"event":"multi-cursor-event","payload":{"cursor":"default","session_id":"s1"}})"},
      {test::cursor_position_frame(0.25f, 1.5f),
       R"({"event":"multi-cursor-position-event","payload":{"x":0.25,"y":1.5,"session_id":"s1"}})"},
      {test::monitor_list_frame({.monitors = {{.id = "1",
                                               .name = "Wide \"L\"",
                                               .width = 2560,
                                               .height = 1440,
                                               .is_primary = true,
                                               .is_selected = false,
                                               .available_modes = {{2560, 1440}, {1920, 1080}}},
                                              {.id = "2",
                                               .name = "Écran",
                                               .width = 1920,
                                               .height = 1080,
                                               .is_primary = false,
                                               .is_selected = true,
                                               .available_modes = {}}}}),
       R"({"event":"multi-monitors-event","payload":{"session_id":"s1","list":{"monitors":[)"
       R"({"id":"1","name":"Wide \"L\"","width":2560,"height":1440,"is_primary":true,"is_selected":false,"available_modes":[{"width":2560,"height":1440},{"width":1920,"height":1080}]},)"
       R"({"id":"2","name":"Écran","width":1920,"height":1080,"is_primary":false,"is_selected":true,"available_modes":[]}]}}})"},
      {test::host_info_frame({.os = "Windows", .version = "10.0", .build = 22631, .edition = "Pro", .has_wifi = false}),
       R"({"event":"multi-host-info-event","payload":{"os":"Windows","version":"10.0","build":22631,"edition":"Pro","has_wifi":false,"session_id":"s1"}})"},
      {test::encoder_info_frame({.backend = "nvenc_h264", .hardware = true}),
       R"({"event":"multi-encoder-event","payload":{"backend":"nvenc_h264","hardware":true,"session_id":"s1"}})"},
      {test::host_lock_state_frame(true),
       R"({"event":"multi-host-locked-event","payload":{"locked":true,"session_id":"s1"}})"},
      {test::cursor_image_frame({.png = {137, 80, 78, 71, 0, 255}, .hotspot_x = 3, .hotspot_y = 65535}),
       R"({"event":"multi-cursor-image-event","payload":{"png":[137,80,78,71,0,255],"hotspot_x":3,"hotspot_y":65535,"session_id":"s1"}})"},
      {test::control_state_frame({.has_control = true, .controller_name = "Ana", .multi_viewer = false}),
       R"({"event":"multi-control-state-event","payload":{"has_control":true,"controller_name":"Ana","multi_viewer":false,"session_id":"s1"}})"},
      {test::control_state_frame({.has_control = false, .controller_name = std::nullopt, .multi_viewer = true}),
       R"({"event":"multi-control-state-event","payload":{"has_control":false,"multi_viewer":true,"session_id":"s1"}})"},
      {test::control_request_frame(proto::ControlRequest(cr::Requested{.requester = 7, .requester_name = "Bo"})),
       R"({"event":"multi-control-request-event","payload":{"requester_id":7,"requester_name":"Bo","session_id":"s1"}})"},
      {test::control_request_frame(proto::ControlRequest(cr::Requested{.requester = 8, .requester_name = {}})),
       R"({"event":"multi-control-request-event","payload":{"requester_id":8,"session_id":"s1"}})"},
      {test::control_request_frame(proto::ControlRequest(cr::Denied{})),
       R"({"event":"multi-control-request-event","payload":{"session_id":"s1"}})"},
      {test::join_state_frame(proto::JoinState(js::Requested{.requester = 9, .requester_name = "Cy"})),
       R"({"event":"multi-join-state-event","payload":{"kind":"requested","requester_id":9,"requester_name":"Cy","session_id":"s1"}})"},
      {test::join_state_frame(proto::JoinState(js::Pending{})),
       R"({"event":"multi-join-state-event","payload":{"kind":"pending","session_id":"s1"}})"},
      {test::join_state_frame(proto::JoinState(js::Admitted{})),
       R"({"event":"multi-join-state-event","payload":{"kind":"admitted","session_id":"s1"}})"},
      {test::join_state_frame(proto::JoinState(js::Denied{})),
       R"({"event":"multi-join-state-event","payload":{"kind":"denied","session_id":"s1"}})"},
      {test::join_state_frame(proto::JoinState(js::Withdrawn{.requester = 9})),
       R"({"event":"multi-join-state-event","payload":{"kind":"withdrawn","requester_id":9,"session_id":"s1"}})"},
      {test::host_control_result_frame({.cmd = "set_quality", .error = std::nullopt}),
       R"({"event":"multi-host-control-event","payload":{"cmd":"set_quality","error":null,"session_id":"s1"}})"},
      {test::host_control_result_frame({.cmd = "reboot", .error = "not \"allowed\"\n"}),
       R"({"event":"multi-host-control-event","payload":{"cmd":"reboot","error":"not \"allowed\"\n","session_id":"s1"}})"},
      {test::clipboard_files_frame({{.name = "a.txt", .path = "C:\\Users\\a.txt", .size = 12},
                                    {.name = "b.bin", .path = "/tmp/b.bin", .size = 0}}),
       R"({"event":"multi-clipboard-file-list-event","payload":{"session_id":"s1","files":[{"name":"a.txt","path":"C:\\Users\\a.txt","size":12},{"name":"b.bin","path":"/tmp/b.bin","size":0}]}})"},
      {test::audio_frame({1, 2, 3}, 5),
       R"({"event":"multi-audio-event","payload":{"data_b64":"AQID","pts_us":5,"session_id":"s1"}})"},
      // The host's clipboard goes to the local clipboard only; an unreadable notice is skipped and
      // the session goes on.
      {test::clipboard_text_frame("copied on the host"), std::nullopt},
      {test::clipboard_image_frame({137, 80, 78, 71}), std::nullopt},
      {test::raw_notice_frame(test::host_flag::host_info, "not json"), std::nullopt},
      {test::host_lock_state_frame(false),
       R"({"event":"multi-host-locked-event","payload":{"locked":false,"session_id":"s1"}})"},
  };
  // Frames are sent in case order on the host's primary stream, and only cases with an event add
  // to the list of expected lines.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    peers->host().send(c.frame);
    if (c.event) expected.push_back(*c.event);
  }
  // The last expected line comes after the skipped clipboard and unreadable notices, so its
  // arrival also shows that the session went on past them.
  ASSERT_TRUE(h->wait_for(is_line(expected.back()), kWait, start)) << "the last notice never arrived";
  // The primary stream's notices, in the host's order; the status and statistics events that
  // come and go beside them are left out.
  const auto notices = h->matching(
      [](const OutputLine& l) {
        // An event-less line, such as a channel message, has no event and is dropped by the first
        // test.
        const auto e = l.event();
        return e && *e != "multi-session-event" && *e != "multi-session-lifecycle" && *e != "multi-netstats-event";
      },
      start);
  EXPECT_EQ(texts(notices), expected);

  // The other streams: audio on the audio stream, back-pressure on the file stream.
  peers->host().send_audio({9, 8}, 77);
  // Audio sent on its own stream gives the same event as the audio frame on the primary stream
  // above.
  EXPECT_TRUE(h->wait_for(
      is_line(R"({"event":"multi-audio-event","payload":{"data_b64":"CQg=","pts_us":77,"session_id":"s1"}})"), kWait,
      start));
  // A pressure level of 255 must pass through unchanged to the pressure event.
  peers->host().send_file_message(proto::FileStreamServer(proto::file_stream_server::Pressure{.level = 255}));
  EXPECT_TRUE(h->wait_for(
      is_line(R"({"event":"multi-file-transfer-pressure-event","payload":{"session_id":"s1","level":255}})"), kWait,
      start));

  // The engine's own statistics tick.
  auto stats = h->wait_for(is_event("multi-netstats-event", "s1"), kWait, start);
  // Statistics come on their own tick, not in reply to anything sent here; only their field names
  // and order are checked, as the values vary.
  ASSERT_TRUE(stats);
  const auto& payload = h->line(*stats)->payload()->as_object();
  ASSERT_EQ(payload.size(), 3u) << h->line(*stats)->text;
  EXPECT_EQ(payload[0].first, "rtt_ms");
  EXPECT_EQ(payload[1].first, "loss_pct");
  EXPECT_EQ(payload[2].first, "session_id");
}

// ---------------------------------------------------------------------------------------------
// What the page sends

TEST_F(ViewerE2e, InputAndHostControlReachTheHostInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));

  // `args` is spliced after the session id, and `host_sees` is the host's JSON form of the event
  // it records.
  struct Case {
    std::string_view cmd;
    std::string args;  // after the session id
    std::string host_sees;
  };
  // TypeChar carries an accented character and an escaped quote, checking that both survive to the
  // host.
  const std::vector<Case> cases = {
      {"multi_send_input", R"("event":{"kind":"MouseMove","x":0.5,"y":0.25})",
       R"({"kind":"MouseMove","x":0.5,"y":0.25})"},
      {"multi_send_input", R"("event":{"kind":"MouseButton","button":"right","pressed":true,"x":0.125,"y":0.75})",
       R"({"kind":"MouseButton","button":"right","pressed":true,"x":0.125,"y":0.75})"},
      {"multi_send_input",
       R"("event":{"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":false,"meta":false},"repeat":false})",
       R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
      {"multi_send_input", R"("event":{"kind":"TypeChar","text":"é\""})", R"({"kind":"TypeChar","text":"é\""})"},
      {"multi_host_control", R"("cmd":{"kind":"set_quality","quality":"high"})",
       R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"high"}})"},
      {"multi_host_control", R"("cmd":{"kind":"force_keyframe"})",
       R"({"kind":"HostControl","cmd":{"kind":"force_keyframe"}})"},
  };
  // Each command waits for its answer, so the events enter the session's channel in this order.
  for (const auto& c : cases) expect_null(c.cmd, R"({"sessionId":"s1",)" + c.args + "}");
  // The host must record them in the order sent, all on the first pairing, session 1.
  for (const auto& c : cases) {
    auto got = next_input();
    ASSERT_TRUE(got) << "the host is missing " << c.host_sees;
    EXPECT_EQ(json::to_json(got->event), c.host_sees);
    EXPECT_EQ(got->session, 1u);
  }
  // Faults would list frames the host could not read; none must have come from these commands.
  EXPECT_TRUE(peers->host().sessions()[0].faults.empty());

  // An unknown session id is refused for both input and host control, without reaching the host.
  expect_error("multi_send_input", R"({"sessionId":"nope","event":{"kind":"MouseMove","x":0,"y":0}})",
               "session not running");
  expect_error("multi_host_control", R"({"sessionId":"nope","cmd":{"kind":"force_keyframe"}})", "session not running");
}

TEST_F(ViewerE2e, AFolderIsListedAndFilesOfSomeMiBGoUpAndDown) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  // The host's files are seeded before the harness starts, so they already exist when the session
  // pairs.
  auto& files = peers->host().files();
  files.add_file("/home/test/docs/a.txt", test::bytes_of("hello"));
  // The hidden file must not appear in the listing below, which asks with show_hidden false.
  files.add_file("/home/test/docs/.hidden", test::bytes_of("x"));
  files.add_dir("/home/test/docs/sub");
  // Seven bytes past 3 MiB, so the last credit covers a remainder smaller than a chunk.
  const auto down = random_bytes(3 * 1024 * 1024 + 7, 11);
  // The third argument comes back as mtime_unix_seconds in DownloadStarted.
  files.add_file("/home/test/big.bin", down, 1'650'000'000);
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));
  // Builds multi_file_op arguments; the request id is echoed in the matching file-op event.
  const auto file_op = [](std::uint64_t request_id, const std::string& op) {
    return R"({"sessionId":"s1","req":{"request_id":)" + std::to_string(request_id) + R"(,"op":)" + op + "}}";
  };
  const auto file_op_event = [](std::uint64_t request_id, const std::string& result) {
    return R"({"event":"multi-file-op-event","payload":{"session_id":"s1","resp":{"request_id":)" +
           std::to_string(request_id) + R"(,"result":)" + result + "}}}";
  };
  // EXPECT rather than ASSERT, so a missing line is reported and the test goes on.
  const auto wait_line = [&](const std::string& line) {
    EXPECT_TRUE(h->wait_for(is_line(line), kWait)) << "missing " << line;
  };

  // Listing, and an error answer.
  expect_null("multi_file_op", file_op(1, R"({"kind":"ListDir","path":"/home/test/docs","show_hidden":false})"));
  wait_line(file_op_event(
      1,
      R"({"kind":"ListDir","path":"/home/test/docs","entries":[)"
      R"({"name":"a.txt","kind":"File","size":5,"modified_unix_seconds":1700000000,"is_hidden":false,"is_readonly":false},)"
      R"({"name":"sub","kind":"Directory","size":0,"modified_unix_seconds":1700000000,"is_hidden":false,"is_readonly":false}]})"));
  // A missing folder gives an Error result under the same request id, not a failed command.
  expect_null("multi_file_op", file_op(2, R"({"kind":"ListDir","path":"/nope","show_hidden":false})"));
  wait_line(file_op_event(2, R"({"kind":"Error","code":"NotFound","message":"no such folder: /nope"})"));

  // Upload: started, chunks acknowledged one by one, finalised; the host holds the same bytes.
  const auto up = random_bytes(2 * 1024 * 1024 + 123, 5);
  expect_null(
      "multi_file_op",
      file_op(3, R"({"kind":"StartUpload","transfer_id":11,"dest_path":"/home/test/up.bin","total_size":)" +
                     std::to_string(up.size()) + R"(,"mtime_unix_seconds":1600000000,"resume_from_offset":null})"));
  wait_line(file_op_event(3, R"({"kind":"UploadStarted","transfer_id":11,"resume_offset":0})"));
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::string> expected_acks;
  for (std::size_t offset = 0; offset < up.size(); offset += kChunk) {
    // The last chunk is cut to what is left: min(65536, 2097275 - 2097152) = 123.
    const std::size_t n = std::min(kChunk, up.size() - offset);
    // The chunk goes as a JSON array of numbers, one per byte, the same form the page uses.
    expect_null("multi_file_upload_chunk", R"({"sessionId":"s1","transferId":11,"offset":)" + std::to_string(offset) +
                                               R"(,"bytes":)" + json_byte_array(std::span(up).subspan(offset, n)) +
                                               "}");
    // Each ack reports the end offset of its chunk; the list is compared as a whole, so every
    // chunk must be acked once and in order.
    expected_acks.push_back(
        R"({"event":"multi-file-transfer-ack-event","payload":{"session_id":"s1","transfer_id":11,"written_through":)" +
        std::to_string(offset + n) + "}}");
  }
  wait_line(expected_acks.back());
  EXPECT_EQ(texts(h->matching(is_event("multi-file-transfer-ack-event", "s1"))), expected_acks);
  // Finalize comes after the last ack, when every byte is written.
  expect_null("multi_file_op", file_op(4, R"({"kind":"FinalizeUpload","transfer_id":11})"));
  wait_line(file_op_event(4, R"({"kind":"UploadFinalized","transfer_id":11})"));
  // The host's copy must equal the uploaded bytes.
  EXPECT_EQ(files.file("/home/test/up.bin"), up);

  // Download: nothing flows without credit; each credit lets the host send that much more.
  expect_null(
      "multi_file_op",
      file_op(
          5, R"({"kind":"StartDownload","transfer_id":12,"src_path":"/home/test/big.bin","resume_from_offset":null})"));
  wait_line(file_op_event(5, R"({"kind":"DownloadStarted","transfer_id":12,"total_size":)" +
                                 std::to_string(down.size()) + R"(,"mtime_unix_seconds":1650000000})"));
  // The download runs on credit: each 1 MiB credit lets the host send that much more. For 3 MiB +
  // 7 bytes, four credits bring in the whole file, and the last one carries the eof.
  const auto is_chunk = is_event("multi-file-transfer-chunk-event", "s1");
  std::vector<std::uint8_t> received;
  std::size_t seen = 0;
  bool eof = false;
  constexpr std::uint64_t kCredit = 1024 * 1024;
  std::uint64_t granted = 0;
  while (!eof) {
    // Stops the loop once the credit granted has run past the file's size plus one credit.
    ASSERT_LT(granted, down.size() + kCredit) << "the download outlived its credit";
    expect_null("multi_file_download_credit",
                R"({"sessionId":"s1","transferId":12,"bytes":)" + std::to_string(kCredit) + "}");
    granted += kCredit;
    // `want` is how many bytes this credit allows, capped at the file's size: 3145735 on the
    // fourth credit rather than 4194304.
    const std::uint64_t want = std::min<std::uint64_t>(granted, down.size());
    while (!eof && received.size() < want) {
      // `seen` moves past each chunk line read, so every chunk is taken once, in output order.
      auto at = h->wait_for(is_chunk, kWait, seen);
      ASSERT_TRUE(at) << "download stalled at " << received.size();
      seen = *at + 1;
      const json::Value& p = *h->line(*at)->payload();
      ASSERT_EQ(p.find("transfer_id")->as_u64(), 12u);
      // Each chunk's offset must equal the bytes received so far, so the chunks join end to end.
      ASSERT_EQ(p.find("offset")->as_u64(), received.size()) << "chunks out of order";
      auto bytes = base64::decode(p.find("bytes_b64")->as_string());
      ASSERT_TRUE(bytes);
      received.insert(received.end(), bytes->begin(), bytes->end());
      eof = p.find("eof")->as_bool();
      // At no point may the bytes received exceed the credit granted.
      ASSERT_LE(received.size(), granted) << "more bytes than credit";
    }
  }
  EXPECT_EQ(received.size(), down.size());
  EXPECT_TRUE(received == down) << "downloaded bytes differ";
  std::size_t credits = 0;
  // Every credit the host recorded must name this transfer and carry the full 1 MiB, and their
  // count must match the credits sent.
  for (const auto& m : peers->host().file_messages()) {
    if (const auto* c = std::get_if<proto::file_stream_client::DownloadCredit>(&m.message.base())) {
      EXPECT_EQ(c->transfer_id, 12u);
      EXPECT_EQ(c->bytes, kCredit);
      ++credits;
    }
  }
  EXPECT_EQ(credits, granted / kCredit);
  EXPECT_TRUE(peers->host().sessions()[0].faults.empty());

  // An unknown session id is refused before any request reaches the host.
  expect_error("multi_file_op", R"({"sessionId":"nope","req":{"request_id":9,"op":{"kind":"GetHomeDir"}}})",
               "session not running");
}

// ---------------------------------------------------------------------------------------------
// The session's end and its recovery

TEST_F(ViewerE2e, AfterTheRelayCutsTheConnectionTheSessionReconnectsAndInputFlowsAgain) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  // The index of the first pairing; the second is searched for only past the cut.
  auto first = wait_paired("s1", "relay");
  ASSERT_TRUE(first);
  // The attempt opens its file-operation and audio streams after pairing; the cut comes once they
  // are open, when the stream tasks run.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = peers->host().sessions();
        return !s.empty() && s[0].audio_wake;
      },
      kWait));
  const std::size_t before_cut = h->line_count();

  // The relay closes every connection with code 7 and that reason, which reappears at the end of
  // the reconnecting message.
  peers->relay().close_all(7, "relay restarting");
  auto second = wait_paired("s1", "relay", before_cut);
  ASSERT_TRUE(second) << "never paired again";

  const auto after = h->matching(is_session_state("s1"), before_cut);
  // Exactly three state lines follow the cut: reconnecting, connecting, and paired on the relay.
  ASSERT_EQ(after.size(), 3u);
  // `reconnecting` carries the failed attempt's error and the seconds left of the code budget.
  const json::Value& reconnecting = *after[0]->payload();
  EXPECT_EQ(reconnecting.find("status")->as_string(), "reconnecting");
  ASSERT_TRUE(reconnecting.find("message")->is_string());
  // It names the stream that met the closed connection: the video reader's, or the input loop's
  // when a send came first.
  const std::string& message = reconnecting.find("message")->as_string();
  EXPECT_TRUE(message.starts_with("video encrypted recv: ") || message.starts_with("encrypted input send_json: "))
      << message;
  EXPECT_TRUE(message.ends_with("closed by peer: 7 (relay restarting)")) << message;
  EXPECT_TRUE(reconnecting.find("path")->is_null());
  EXPECT_TRUE(reconnecting.find("relay")->is_null());
  const json::Value* left = reconnecting.find("reconnect_remaining_secs");
  ASSERT_NE(left, nullptr) << after[0]->text;
  // The budget is 15 s, and by the time the event is built up to a second of it may have gone, so
  // 15 and 14 are both accepted.
  EXPECT_TRUE(left->as_u64() == 15 || left->as_u64() == 14) << after[0]->text;
  EXPECT_EQ(after[1]->text, status_line("s1", "connecting", "null"));
  EXPECT_EQ(after[2]->text, status_line("s1", "paired", "\"relay\""));
  // The lifecycle does not change while the session recovers.
  EXPECT_EQ(h->matching(is_event("multi-session-lifecycle", "s1")).size(), 3u);
  // The second connection is the reconnect's.
  EXPECT_EQ(peers->relay().connections().size(), 2u);

  expect_null("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"force_keyframe"}})");
  auto input = next_input();
  ASSERT_TRUE(input);
  // The host counts pairings, so session 2 shows that the input took the new pairing.
  EXPECT_EQ(input->session, 2u) << "input goes to the new pairing";
  auto list = h->call("multi_list");
  ASSERT_TRUE(list && list->ok);
  EXPECT_EQ(list->result,
            R"([{"session_id":"s1","status":"connected","target_device_id":null,"target_label":null,"error":null}])");
}

// What the page reads when an attempt fails: the failed step in its own words, the transport's
// text inside them.
TEST_F(ViewerE2e, ATamperedHostFrameIsReportedAsTheVideoStreamsFailure) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));
  const std::size_t before = h->line_count();

  // Sixteen zero bytes on the primary stream, which the viewer's decryption refuses.
  peers->host().send_tampered(test::HostStream::primary, std::vector<std::uint8_t>(16, 0));
  auto at = h->wait_for(is_event("multi-session-event", "s1"), kWait, before);
  ASSERT_TRUE(at);
  const json::Value& reconnecting = *h->line(*at)->payload();
  EXPECT_EQ(reconnecting.find("status")->as_string(), "reconnecting") << h->line(*at)->text;
  // The message is the failed step's prefix followed by the transport's text, as the page shows
  // it.
  EXPECT_EQ(reconnecting.find("message")->as_string(),
            "video encrypted recv: AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed "
            "(tampering, wrong key, or out-of-order frame)");
  // Searched from the reconnecting event on, so the earlier pairing does not count.
  EXPECT_TRUE(wait_paired("s1", "relay", *at)) << "the session did not recover";
}

TEST_F(ViewerE2e, ARelayThatClosesRightAfterViewerJoinedEndsTheSessionWhenTheBudgetIsSpent) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  // The pause lets ViewerJoined leave whole first: a close right behind the write can cut the frame
  // short, and the read then fails within its payload ("read payload (23 bytes): ...") instead.
  peers->relay().script(
      {test::viewer_joined(), test::pause(200ms), test::close_connection(42, "relay shutting down")});
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));

  // Five attempts over the code budget's 15 s (1 + 2 + 4 + 8 s of back-off), in real time.
  const std::string read_failed = "read length prefix: closed by peer: 42 (relay shutting down)";
  const std::string lost = "Lost connection to host (tried reconnecting for 15s): " + read_failed;
  const std::string targets = R"("target_device_id":null,"target_label":null,"error":)";
  // The error text goes through json::to_json so it is quoted and escaped exactly as in the line.
  auto ended = h->wait_for(is_line(lifecycle_line("s1", "error", targets + json::to_json(lost))), 60s);
  ASSERT_TRUE(ended) << "the session did not end with the budget's text";

  // Only reconnecting and error statuses are kept; the connecting lines between attempts are
  // dropped.
  std::vector<std::string> messages;
  for (const auto& l : h->matching(is_event("multi-session-event", "s1"))) {
    const json::Value& p = *l->payload();
    const std::string& status = p.find("status")->as_string();
    if (status == "reconnecting" || status == "error") {
      messages.push_back(status + ": " + p.find("message")->as_string());
    }
  }
  // Four reconnecting messages and one final error make five attempts, matching the relay's five
  // connections.
  EXPECT_EQ(messages, (std::vector<std::string>{"reconnecting: " + read_failed, "reconnecting: " + read_failed,
                                                "reconnecting: " + read_failed, "reconnecting: " + read_failed,
                                                "error: " + lost}));
  EXPECT_EQ(peers->relay().connections().size(), 5u);
}

TEST_F(ViewerE2e, ClosingASessionSaysDisconnectedAndNothingFollows) {
  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));

  // The host keeps video and notices coming in bursts while the session closes, so the core has
  // frames in hand at that moment and anything it forwards after its last word would show.
  std::atomic<bool> stop{false};
  // Bursts of 20 video frames and 20 cursor notices, with a keyframe whenever pts % 10 == 1 (pts
  // 1, 11, 21, ...), then up to 100 ms to drain before the next burst.
  std::thread host_traffic([&] {
    for (std::uint64_t pts = 1; !stop.load();) {
      for (int i = 0; i < 20; ++i, ++pts) {
        peers->host().send_video({0, 0, 1, 9}, pts % 10 == 1, pts);
        peers->host().send(test::cursor_shape_frame(1));
      }
      (void)peers->host().drain(100ms);
    }
  });
  // Kept in a bool and asserted only after join: an ASSERT here would return with the thread still
  // joinable, and destroying a joinable std::thread calls std::terminate.
  const bool flowing = h->wait_for(is_channel("v-s1"), kWait).has_value() &&
                       h->wait_for(is_event("multi-cursor-event", "s1"), kWait).has_value();
  const std::size_t before_close = h->line_count();
  // The close goes in while traffic is flowing, so the core has frames on hand when it stops.
  const auto closed = h->call("multi_close", R"({"sessionId":"s1"})");
  // Traffic keeps coming for 300 ms after the close answer before the thread stops.
  std::this_thread::sleep_for(300ms);
  stop = true;
  host_traffic.join();
  ASSERT_TRUE(flowing);
  ASSERT_TRUE(closed && closed->ok) << (closed ? closed->line : "no answer");

  // Searched from before the close, since the disconnected line may come before the answer.
  auto last_word = h->wait_for(is_line(lifecycle_line("s1", "disconnected")), kWait, before_close);
  ASSERT_TRUE(last_word);
  // Time for a stray frame, notice or statistics tick (one a second) to come out.
  std::this_thread::sleep_for(1500ms);
  // Any line for the session or its video channel after the disconnected line counts as a stray.
  const auto after = h->matching(mentions_session("s1", "v-s1"), *last_word + 1);
  // front() is only reached when the expectation fails, and then `after` is not empty.
  EXPECT_TRUE(after.empty()) << "after disconnected: " << after.front()->text.substr(0, 200);

  // The relay must see its one connection closed, not merely idle.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto c = peers->relay().connections();
        return c.size() == 1 && c[0].closed.has_value();
      },
      kWait))
      << "the relay connection outlived the session";
  auto list = h->call("multi_list");
  ASSERT_TRUE(list && list->ok);
  // A closed session leaves the list, unlike one that ended in error.
  EXPECT_EQ(list->result, "[]");
  expect_error("multi_send_input", R"({"sessionId":"s1","event":{"kind":"MouseMove","x":0,"y":0}})",
               "session not running");
  // A second close answers null and, checked below, emits no lifecycle line.
  expect_null("multi_close", R"({"sessionId":"s1"})");
  EXPECT_EQ(h->matching(is_event("multi-session-lifecycle", "s1"), *last_word + 1).size(), 0u)
      << "a second close emits nothing";
}

// ---------------------------------------------------------------------------------------------
// Native media

std::uint32_t little_endian_u32(const std::vector<std::uint8_t>& b) {
  // The first four bytes read as a little-endian number: {1, 0, 0, 0} gives 1. The caller has
  // checked that the picture is longer than eight bytes.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

TEST_F(ViewerE2e, NativeDecodeTurnsHostVideoIntoJpegPicturesOnTheFrameServer) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  auto clip = codec_test::h264_clip_units(kWidth, kHeight, 12, 6);
  // Skipped rather than failed when the clip cannot be made.
  if (!clip || clip->empty())
    GTEST_SKIP() << "no ffmpeg with libx264: " << (clip ? "empty clip" : clip.error().to_string());
  // The decoder needs a keyframe first, so the clip must open with one.
  ASSERT_TRUE(clip->front().keyframe);

  ASSERT_NO_FATAL_FAILURE(start_peers(test::DirectMode::none));
  ASSERT_NO_FATAL_FAILURE(start_harness());
  // The frame server's port and token are needed to connect the client below.
  auto info = h->call("native_ws_info");
  ASSERT_TRUE(info && info->ok);
  const auto port = static_cast<std::uint16_t>(info->value.find("port")->as_u64());
  const std::string token = info->value.find("token")->as_string();
  ASSERT_GT(port, 0);

  ASSERT_NO_FATAL_FAILURE(open("s1", code_args()));
  ASSERT_TRUE(wait_paired("s1", "relay"));
  // Native decode is switched on before frames are sent, so none of them go to the onVideo
  // channel.
  expect_null("set_native_decode", R"({"sessionId":"s1","enabled":true})");
  FrameClient client;
  ASSERT_TRUE(client.connect(port, FrameClient::target("s1", token), kWait));

  std::uint64_t sent_bytes = 0;
  std::uint64_t pts = 0;
  for (const auto& unit : *clip) {
    // Timestamps step by 33,333 µs per unit, starting at 33,333, since the += runs before the
    // call.
    peers->host().send_video(unit.data, unit.keyframe, pts += 33'333);
    sent_bytes += unit.data.size();
  }
  auto picture = client.read(kWait);
  ASSERT_TRUE(picture) << "no picture from the frame server";
  ASSERT_GT(picture->size(), 8u);
  // A picture starts with a four-byte little-endian count, then the JPEG; the count is bounded
  // above by the H.264 bytes sent.
  const std::uint32_t counted = little_endian_u32(*picture);
  EXPECT_GT(counted, 0u);
  EXPECT_LE(counted, sent_bytes) << "the count covers H.264 bytes the decoder was given";
  // The JPEG is what follows the four-byte count.
  const std::vector<std::uint8_t> jpeg(picture->begin() + 4, picture->end());
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8) << "a JPEG starts with SOI";
  // The decoded picture must have the clip's size, so the pipeline did not scale it.
  auto decoded = codec_test::probe_jpeg(jpeg);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, kWidth);
  EXPECT_EQ(decoded->height, kHeight);
  // While native decode is on, the frames go to the frame server instead of onVideo.
  EXPECT_TRUE(h->matching(is_channel("v-s1")).empty()) << "frames went native, not to onVideo";

  // Switched off, the next frame takes the channel again.
  expect_null("set_native_decode", R"({"sessionId":"s1","enabled":false})");
  // A frame sent after switching off must come out on the channel in its usual form.
  peers->host().send_video({5, 6, 7}, true, 99);
  EXPECT_TRUE(
      h->wait_for(is_line(R"({"channel":"v-s1","message":{"data_b64":"BQYH","keyframe":true,"pts_us":99}})"), kWait));
}

}  // namespace
}  // namespace pv::harness
