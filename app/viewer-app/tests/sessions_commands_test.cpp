// The session commands through the dispatcher, with the driver and runner behind them over a
// scripted attempt and a manual clock: what the front end hears when sessions open, fail, end,
// are replaced and are closed, and how the per-session commands reach them.

#include "pv/viewer_app/sessions/session_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "conductor_answers.h"
#include "pv/json/parse.h"
#include "pv/runtime/interval.h"
#include "pv/viewer_app/state/app_data.h"
#include "sessions_test_support.h"
#include "stub_conductor.h"

namespace pv::viewer_app::sessions {
namespace {

using testing::AttemptStep;
using testing::lifecycle_events;
using testing::lifecycle_statuses;
using testing::status_events;
using testing::statuses;
using viewer_app::testing::LogCapture;
using namespace std::chrono_literals;

using testing::kDevice;
using testing::kOrg;

// Builds multi_open arguments for a ticket-mode session with the given id. The target device and
// org come from kDevice and kOrg, the label is "Desk", and onVideo names the channel "video". With
// no token set, such an open ends with "not logged in"; when a stub conductor answers, it
// connects.
std::string ticket_open_args(const std::string& session_id) {
  return R"({"sessionId":")" + session_id + R"(","targetDeviceId":")" + kDevice + R"(","targetLabel":"Desk",)" +
         R"("args":{"mode":"ticket","org_id":")" + kOrg + R"(","device_id":")" + kDevice +
         R"("},"onVideo":{"__channel":"video"}})";
}

// Fixture helpers that wait on the emitter's recorded events, wait on a driver's abort handle, and
// decode the multi_list answer into rows keyed by session id.
class SessionCommandsTest : public testing::SessionsFixture {
 protected:
  // Waits until the session has sent `count` lifecycle events.
  bool wait_lifecycle(const std::string& session_id, std::size_t count) {
    // The predicate is re-run over all recorded events. It counts only the lifecycle events that
    // lifecycle_events picks out for this id, so events from other sessions never satisfy it.
    return emitter->wait_until(
        [&](const auto& events) { return lifecycle_events(events, session_id).size() >= count; });
  }
  // Waits until the session's driver task has ended.
  bool driver_ends(const rt::AbortHandle& driver) {
    // Polls through testing::eventually and returns false if is_finished never becomes true while
    // it waits.
    return testing::eventually([&] { return driver.is_finished(); });
  }
  // Maps each session id to a (status, error) pair, for example {"s1": ("error", "invalid session
  // code")]}. A JSON null error becomes nullopt, and a repeated id keeps only its last row.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> listed() {
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> out;
    const std::string answer = call("multi_list", "{}");
    // The answer is "ok " followed by JSON. A wrong prefix is recorded as a failure, but the
    // method goes on and returns an empty map rather than stopping.
    EXPECT_TRUE(answer.starts_with("ok [")) << answer;
    // substr(3) drops the three characters "ok ", so only the JSON array is parsed.
    auto parsed = json::parse(std::string_view(answer).substr(3));
    // Text that is not JSON, or JSON that is not an array, yields an empty map.
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& row : parsed->as_array()) {
      const json::Value* error = row.find("error");
      // Each row must carry session_id, status and error, because the find results are used
      // without a null check.
      out[row.find("session_id")->as_string()] = {row.find("status")->as_string(),
                                                  error->is_null() ? std::nullopt
                                                                   : std::optional<std::string>(error->as_string())};
    }
    return out;
  }
};

// The scripted attempt ends cleanly, so the session runs its full course from open to a final
// disconnected without any retry.
TEST_F(SessionCommandsTest, AnOpenedSessionReportsItsWholeLife) {
  attempts->push(AttemptStep::ends_cleanly());
  EXPECT_EQ(open_code_session("s1"), "ok null");
  // Four lifecycle events are expected: disconnected (clearing the id), connecting, connected, and
  // disconnected after the clean end.
  ASSERT_TRUE(wait_lifecycle("s1", 4));

  const auto events = this->events();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  // In this order, the three status events on "multi-session-event" fall between the connected
  // lifecycle event and the final disconnected one.
  EXPECT_EQ(names, (std::vector<std::string>{"multi-session-lifecycle", "multi-session-lifecycle",
                                             "multi-session-lifecycle", "multi-session-event", "multi-session-event",
                                             "multi-session-event", "multi-session-lifecycle"}));
  const auto life = lifecycle_events(events, "s1");
  EXPECT_EQ(
      life[0].payload,
      R"({"session_id":"s1","status":"disconnected","target_device_id":"dev-s1","target_label":null,"error":null})")
      << "whatever ran under the id is gone first";
  EXPECT_EQ(
      life[1].payload,
      R"({"session_id":"s1","status":"connecting","target_device_id":"dev-s1","target_label":null,"error":null})");
  // For a code session the connected payload carries no effective_policy key. Compare the ticket
  // session below.
  EXPECT_EQ(life[2].payload,
            R"({"session_id":"s1","status":"connected","target_device_id":"dev-s1","target_label":null,"error":null})")
      << "a code session has no policy";
  EXPECT_EQ(life[3].status, "disconnected");
  // These are the status values, taken in order, from the multi-session-event events only.
  EXPECT_EQ(statuses(events), (std::vector<std::string>{"connecting", "paired", "idle"}));

  const auto calls = attempts->calls();
  ASSERT_EQ(calls.size(), 1u);
  // There is exactly one attempt, and it received the parsed code and relay port 7000 from the
  // arguments that open_code_session sends.
  EXPECT_EQ(std::get<conductor::JoinCode>(calls[0].join).code, *proto::parse_session_code("123456789"));
  EXPECT_EQ(calls[0].relay_addr.port(), 7000);

  // The ended session stays registered with its last status, and its channels are closed.
  EXPECT_EQ(call("multi_list", "{}"),
            R"(ok [{"session_id":"s1","status":"disconnected","target_device_id":"dev-s1","target_label":null,"error":null}])");
  // Once the driver has ended, per-session commands are refused even though the entry is still
  // listed.
  EXPECT_EQ(call("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"force_keyframe"}})"),
            "err session not running");
}

// One failing-open case: the suffix for the instantiated test name, the multi_open arguments, and
// the error text expected in the lifecycle event, the status event and the list row.
struct ResolutionCase {
  const char* name;
  std::string open_args;
  std::string error;
};

// Parameterised over ResolutionCase, so each case reuses the fixture's helpers.
class SessionResolutionTest : public SessionCommandsTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(SessionResolutionTest, ConnectArgumentsThatDoNotResolveEndTheSessionWithTheirText) {
  const auto& c = GetParam();
  // The open is answered "ok null" even though resolution fails. The failure reaches the page only
  // through events.
  EXPECT_EQ(call("multi_open", c.open_args), "ok null");
  ASSERT_TRUE(wait_lifecycle("s1", 3));
  auto driver = driver_of("s1");
  ASSERT_TRUE(driver);
  // The error is final: the driver task finishes instead of retrying.
  ASSERT_TRUE(driver_ends(*driver));

  // Error replaces connected, and no disconnected follows it.
  EXPECT_EQ(lifecycle_statuses(events(), "s1"), (std::vector<std::string>{"disconnected", "connecting", "error"}));
  EXPECT_EQ(lifecycle_events(events(), "s1")[2].error, c.error);
  const auto st = status_events(events());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].status, "error");
  EXPECT_EQ(st[0].message, c.error);
  // relay_name is empty because resolution failed before any relay was involved.
  EXPECT_FALSE(st[0].relay_name);
  // No attempt was made, since resolution failed first.
  EXPECT_TRUE(attempts->calls().empty());

  EXPECT_EQ(listed()["s1"], std::make_pair(std::string("error"), std::optional<std::string>(c.error)));
  EXPECT_EQ(call("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"force_keyframe"}})"),
            "err session not running");
}

// There are two cases. The code "12-34" does not parse, and a ticket open made with no token set
// is reported as "not logged in".
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionResolutionTest,
    ::testing::Values(
        ResolutionCase{"bad_code",
                       R"({"sessionId":"s1","args":{"mode":"code","relay_addr":"127.0.0.1:7000","code":"12-34"},"onVideo":{"__channel":"v"}})",
                       "invalid session code"},
        ResolutionCase{"signed_out", ticket_open_args("s1"), "not logged in"}),
    testing::param_name<ResolutionCase>);

// Setting the token and pointing conductor_url at the stub lets the ticket open resolve through
// the stub's scripted answer.
TEST_F(SessionCommandsTest, ATicketSessionReportsThePolicyItWasGiven) {
  auto started = test::StubConductor::start();
  ASSERT_TRUE(started);
  auto stub = std::move(*started);
  app_data->set_token("tok");
  app_data->update_persisted([&](Persisted& p) { p.conductor_url = stub->base_url(); });
  test::ViewerSessionAnswer answer{"127.0.0.1:7000"};
  // Every flag the conductor gave, whatever its value; the one it left out stays out.
  answer.effective_policy = test::PolicyFlags{.remove_remote_wallpaper = false,
                                              .show_remote_cursor = std::nullopt,
                                              .allow_input_blocking = false,
                                              .allow_audio = true,
                                              .allow_blackout = true,
                                              .allow_clipboard = false,
                                              .allow_file_transfer = false};
  // This queued response is what the stub sends back to the viewer-session request made during the
  // open.
  stub->push_response(test::viewer_session_ready(answer));

  EXPECT_EQ(call("multi_open", ticket_open_args("s1")), "ok null");
  ASSERT_TRUE(wait_lifecycle("s1", 3));
  // Each flag the answer set appears, false ones included, in the order written here.
  // show_remote_cursor was nullopt, so it is absent.
  EXPECT_EQ(lifecycle_events(events(), "s1")[2].payload,
            std::string(R"({"session_id":"s1","status":"connected","target_device_id":")") + kDevice +
                R"(","target_label":"Desk","error":null,"effective_policy":{"remove_remote_wallpaper":false,)"
                R"("allow_audio":true,"allow_input_blocking":false,"allow_blackout":true,"allow_clipboard":false,)"
                R"("allow_file_transfer":false}})");
  // The session's entry holds the policy for the commands that route the page's traffic.
  using State = SessionPolicyGate::State;
  // with_session runs the lambda on the entry registered under the id. Setting allow_file_transfer
  // false makes the entry's gate report forbidden.
  EXPECT_EQ(registry->with_session("s1", [](SessionEntry* e) { return e->policy->file_transfer(); }), State::forbidden);
  EXPECT_EQ(registry->with_session("s1", [](SessionEntry* e) { return e->policy->clipboard(); }), State::forbidden);
  // send_input checks the entry's gate and refuses a clipboard event before anything is queued.
  auto refused = registry->send_input("s1", proto::InputEvent(proto::input_event::ClipboardText{"x"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "clipboard not allowed by policy");
  // The attempt was joined with the ticket taken from the stub's answer.
  ASSERT_TRUE(attempts->wait_for_calls(1));
  EXPECT_EQ(attempts->calls()[0].join, conductor::JoinData(conductor::JoinTicket{"test-ticket"}));
}

// An empty id is rejected before any registration or event, so neither the registry nor multi_list
// shows a trace of it.
TEST_F(SessionCommandsTest, AnEmptySessionIdIsRefusedWithoutATrace) {
  EXPECT_EQ(call("multi_open",
                 R"({"sessionId":"","args":{"mode":"code","relay_addr":"127.0.0.1:7000","code":"123456789"},"onVideo":{"__channel":"v"}})"),
            "err session_id is empty");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(call("multi_list", "{}"), "ok []");
}

// Opening an id that is already open ends the running session and starts a new one under the same
// id.
TEST_F(SessionCommandsTest, OpeningAnIdAgainReplacesTheSession) {
  EXPECT_EQ(open_code_session("s1"), "ok null");
  // Paired, so the first session has said it is connected before it is replaced.
  ASSERT_TRUE(attempts->wait_for_started(1));
  auto first_driver = driver_of("s1");
  ASSERT_TRUE(first_driver);
  // Native decoding is switched on for the first session so the test can show that the replacement
  // does not inherit it.
  EXPECT_EQ(call("set_native_decode", R"({"sessionId":"s1","enabled":true})"), "ok null");

  EXPECT_EQ(open_code_session("s1"), "ok null");
  // The second open ends the first session's driver task.
  ASSERT_TRUE(driver_ends(*first_driver));
  ASSERT_TRUE(attempts->wait_for_started(2));
  // Two attempts have started but only one is live, so the first session's attempt has been
  // released.
  EXPECT_TRUE(attempts->wait_for_live(1)) << "the replaced session's attempt is released";

  // Each open emits the same three statuses: disconnected, connecting, connected.
  EXPECT_EQ(lifecycle_statuses(events(), "s1"), (std::vector<std::string>{"disconnected", "connecting", "connected",
                                                                          "disconnected", "connecting", "connected"}));
  // Replacing a session leaves exactly one entry under the id, not two.
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_FALSE(registry->with_session("s1", [](SessionEntry* e) { return e->native_decode->load(); }))
      << "a new session starts with native decoding off";
}

// Closing while the attempt is live aborts the driver, and the page's last word for the session is
// disconnected.
TEST_F(SessionCommandsTest, ClosingDuringAnAttemptEndsEverythingWithDisconnected) {
  EXPECT_EQ(open_code_session("s1"), "ok null");
  ASSERT_TRUE(attempts->wait_for_started(1));
  auto driver = driver_of("s1");
  ASSERT_TRUE(driver);

  EXPECT_EQ(call("multi_close", R"({"sessionId":"s1"})"), "ok null");
  ASSERT_TRUE(driver_ends(*driver));
  // No attempt is left live after the close.
  EXPECT_TRUE(attempts->wait_for_live(0));

  const auto life = lifecycle_events(events(), "s1");
  ASSERT_FALSE(life.empty());
  EXPECT_EQ(life.back().status, "disconnected");
  EXPECT_EQ(life.back().target_device_id, "dev-s1");
  // The disconnected lifecycle event is the last event recorded of any kind.
  EXPECT_EQ(events().back().name, "multi-session-lifecycle") << "nothing follows the disconnected event";
  // Unlike a session that ended by itself, a closed session is removed from the list.
  EXPECT_EQ(call("multi_list", "{}"), "ok []");
  EXPECT_EQ(call("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"force_keyframe"}})"),
            "err session not running");

  // Closing again, or closing an id that was never opened, still answers "ok null" and emits
  // nothing.
  const auto before = events().size();
  EXPECT_EQ(call("multi_close", R"({"sessionId":"s1"})"), "ok null");
  EXPECT_EQ(call("multi_close", R"({"sessionId":"never"})"), "ok null");
  EXPECT_EQ(events().size(), before);
}

// The first attempt fails, so the driver sleeps out its back-off on the manual clock.
TEST_F(SessionCommandsTest, ClosingDuringTheBackOffWaitLeavesNothingRunning) {
  attempts->push(AttemptStep::fails("stream reset"));
  EXPECT_EQ(open_code_session("s1"), "ok null");
  // This waits until the driver is suspended in that sleep, so the close lands during the back-off
  // and not during an attempt.
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));
  auto driver = driver_of("s1");
  ASSERT_TRUE(driver);

  EXPECT_EQ(call("multi_close", R"({"sessionId":"s1"})"), "ok null");
  ASSERT_TRUE(driver_ends(*driver));
  // After the close, nothing remains suspended on the manual clock.
  EXPECT_EQ(clock->suspended(), 0u);
  const auto before = events().size();
  // Advancing an hour of manual time starts no new attempt and emits nothing, which shows that the
  // back-off timer died with the driver.
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(attempts->calls().size(), 1u);
  EXPECT_EQ(attempts->live(), 0);
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(lifecycle_statuses(events(), "s1").back(), "disconnected");
  // The status events stop at "reconnecting", so no second "connecting" was ever sent.
  EXPECT_EQ(statuses(events()), (std::vector<std::string>{"connecting", "reconnecting"}));
}

// Host control is refused for an id that was never opened, but once the session exists it is
// accepted even between attempts.
TEST_F(SessionCommandsTest, HostControlBetweenAttemptsReachesTheNextAttempt) {
  EXPECT_EQ(call("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"force_keyframe"}})"),
            "err session not running");
  attempts->push(AttemptStep::fails("stream reset"));
  EXPECT_EQ(open_code_session("s1"), "ok null");
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));

  EXPECT_EQ(call("multi_host_control", R"({"sessionId":"s1","cmd":{"kind":"set_quality","quality":"high"}})"),
            "ok null");
  // One second of manual time is enough to end this back-off and start the second attempt.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(attempts->wait_for_started(2));
  // input_taken holds the input events that the second attempt took from the session's channel.
  // Here it holds exactly the one queued command.
  const auto taken = attempts->calls()[1].input_taken;
  ASSERT_EQ(taken.size(), 1u);
  // The event is unwrapped from InputEvent to HostControl and then to SetQuality to check the
  // level.
  const auto* control = std::get_if<proto::input_event::HostControl>(&taken[0].base());
  ASSERT_NE(control, nullptr);
  const auto* quality = std::get_if<proto::host_control::SetQuality>(&control->cmd.base());
  ASSERT_NE(quality, nullptr);
  EXPECT_EQ(quality->quality, proto::QualityLevel::high);
}

TEST_F(SessionCommandsTest, SetNativeDecodeSwitchesARegisteredSessionOnly) {
  LogCapture log;
  // For an unknown id the command still answers "ok null", but it changes nothing and writes no
  // log line.
  EXPECT_EQ(call("set_native_decode", R"({"sessionId":"nobody","enabled":true})"), "ok null");
  EXPECT_TRUE(log.matching("set_native_decode").empty());

  EXPECT_EQ(open_code_session("s1"), "ok null");
  EXPECT_EQ(call("set_native_decode", R"({"sessionId":"s1","enabled":true})"), "ok null");
  EXPECT_TRUE(registry->with_session("s1", [](SessionEntry* e) { return e->native_decode->load(); }));
  const auto lines = log.matching("set_native_decode");
  ASSERT_EQ(lines.size(), 1u);
  // The single log line names both the session and the new value.
  EXPECT_NE(lines[0].find("session_id=s1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("enabled=true"), std::string::npos) << lines[0];
  EXPECT_EQ(call("set_native_decode", R"({"sessionId":"s1","enabled":false})"), "ok null");
  EXPECT_FALSE(registry->with_session("s1", [](SessionEntry* e) { return e->native_decode->load(); }));
}

TEST_F(SessionCommandsTest, ListReportsEverySessionWithItsLastStatus) {
  EXPECT_EQ(call("multi_list", "{}"), "ok []");
  // The second argument replaces the code, and "12" fails resolution, so this session ends in
  // error.
  EXPECT_EQ(open_code_session("bad", "12"), "ok null");
  EXPECT_EQ(open_code_session("good"), "ok null");
  ASSERT_TRUE(wait_lifecycle("bad", 3));
  ASSERT_TRUE(wait_lifecycle("good", 3));
  const auto rows = listed();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("bad"), std::make_pair(std::string("error"), std::optional<std::string>("invalid session code")));
  // A connected row has a null error, which the helper decodes as an empty optional.
  EXPECT_EQ(rows.at("good"), std::make_pair(std::string("connected"), std::optional<std::string>()));
}

// The page closes a session without waiting for its open to answer (a dialog cancelled at once,
// a tab closed while connecting): the close must still find and end that session.
TEST_F(SessionCommandsTest, OpensAndClosesDispatchedBackToBackLeaveNoSessionRunning) {
  // There are 200 sessions, each sent an open followed at once by a close, with neither waiting
  // for an answer: 400 dispatches in all.
  constexpr int kSessions = 200;
  // send can return no box, so each box is checked before its answer is read.
  std::vector<std::optional<bridge::testing::AnswerBox>> boxes;
  boxes.reserve(2 * kSessions);
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    boxes.push_back(send("multi_open", R"({"sessionId":")" + id +
                                           R"(","args":{"mode":"code","relay_addr":"127.0.0.1:7000","code":"123456789"},)" +
                                           R"("onVideo":{"__channel":"video"}})"));
    boxes.push_back(send("multi_close", R"({"sessionId":")" + id + R"("})"));
  }
  for (auto& box : boxes) {
    ASSERT_TRUE(box);
    EXPECT_EQ(answer_text(*box), "ok null");
  }
  // Every close found its session, so nothing is registered or listed.
  EXPECT_EQ(call("multi_list", "{}"), "ok []");
  EXPECT_EQ(registry->size(), 0u);
  // Attempts may finish asynchronously, so this waits up to 30 s for none to be live.
  EXPECT_TRUE(attempts->wait_for_live(0, 30s)) << attempts->live() << " attempts still running";
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    const auto life = lifecycle_statuses(events(), id);
    ASSERT_FALSE(life.empty()) << id;
    // For every id, the last lifecycle status must be disconnected, with no later event from its
    // open.
    EXPECT_EQ(life.back(), "disconnected") << id << ": the close is the last the page hears of it";
  }
}

// Host-control commands dispatched back to back reach the host in the order the page sent them,
// and of switches sent back to back the last one holds.
TEST_F(SessionCommandsTest, PerSessionCommandsDispatchedBackToBackTakeEffectInTheOrderSent) {
  // A failed first attempt leaves the session in back-off, so nothing drains the input channel
  // while the commands are sent.
  attempts->push(AttemptStep::fails("stream reset"));
  EXPECT_EQ(open_code_session("s1"), "ok null");
  // Between attempts everything sent waits in the channel for the next attempt to take.
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));

  // This makes 3000 host-control sends interleaved with 3000 native-decode sends: 6000 dispatches
  // in all.
  constexpr int kCalls = 3000;
  std::vector<std::optional<bridge::testing::AnswerBox>> boxes;
  boxes.reserve(2 * kCalls);
  std::vector<std::string> want;
  for (int i = 0; i < kCalls; ++i) {
    const std::string cmd = R"({"kind":"set_monitor","id":"m)" + std::to_string(i) + R"("})";
    boxes.push_back(send("multi_host_control", R"({"sessionId":"s1","cmd":)" + cmd + "}"));
    // The expected event is built from the same command text and serialised, so the comparison is
    // between JSON strings.
    auto parsed = json::from_frame<proto::HostControlCmd>(std::string_view(cmd));
    ASSERT_TRUE(parsed);
    want.push_back(json::to_json(proto::InputEvent(proto::input_event::HostControl{*parsed})));
    // The native-decode switch flips with every call; the last one sent (on) must be the one left.
    boxes.push_back(send("set_native_decode",
                         R"({"sessionId":"s1","enabled":)" + std::string(i % 2 == 1 ? "true" : "false") + "}"));
  }
  for (auto& box : boxes) {
    ASSERT_TRUE(box);
    EXPECT_EQ(answer_text(*box), "ok null");
  }
  // The last switch sent is the one that holds.
  EXPECT_TRUE(registry->with_session("s1", [](SessionEntry* e) { return e->native_decode->load(); }));

  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(attempts->wait_for_started(2));
  const auto calls = attempts->calls();
  std::vector<std::string> taken;
  // The events taken are serialised so they can be compared with the expected JSON.
  for (const auto& event : calls[1].input_taken) taken.push_back(json::to_json(event));
  ASSERT_EQ(taken.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The message reports the first index at which the order differs.
    ASSERT_EQ(taken[i], want[i]) << "the first event out of the order sent is number " << i;
  }
}

// A clipboard watcher that sends one file message as soon as it starts and then watches until it
// is aborted.
class ProbeClipboardWatcher final : public ClipboardWatcher {
 public:
  // The Hello is queued on the file sender and its result is discarded. Running then counts the
  // watcher as live, and the 24 h sleep means only an abort ends the watch, which destroys Running
  // and lowers the count.
  boost::asio::awaitable<void> watch(bridge::AppHandle, SessionInputSender, SessionFileSender files,
                                     std::shared_ptr<const SessionPolicyGate>) override {
    // Counted as live once its message is queued, so that a test seeing it live knows the message
    // is in the channel.
    (void)files.send(proto::FileStreamClient(proto::file_stream_client::Hello{}));
    Running running(live);
    co_await rt::sleep(std::chrono::hours(24));
  }
  // The number of watches currently running, read by the tests while the watcher runs on another
  // task.
  std::atomic<int> live{0};

 private:
  // Raises the counter on construction and lowers it on destruction, so the count follows the
  // coroutine frame's lifetime.
  struct Running {
    explicit Running(std::atomic<int>& n) : count(n) { ++count; }
    ~Running() { --count; }
    std::atomic<int>& count;
  };
};

class SessionClipboardTest : public SessionCommandsTest {
 protected:
  // Starts from the base services and replaces only the clipboard watcher with the probe.
  [[nodiscard]] SessionServices services() const override {
    SessionServices s = SessionCommandsTest::services();
    s.clipboard = watcher;
    return s;
  }
  std::shared_ptr<ProbeClipboardWatcher> watcher = std::make_shared<ProbeClipboardWatcher>();
};

TEST_F(SessionClipboardTest, TheWatcherFeedsTheSessionAndStopsWithIt) {
  attempts->push(AttemptStep::fails("stream reset"));
  EXPECT_EQ(open_code_session("s1"), "ok null");
  // Once the watcher is live, its file message is already in the channel.
  ASSERT_TRUE(testing::eventually([&] { return watcher->live == 1; }));
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(attempts->wait_for_started(2));
  const auto calls = attempts->calls();
  // The single message may be taken by either attempt, so the two counts are summed to check it
  // arrived exactly once.
  EXPECT_EQ(calls[0].files_taken.size() + calls[1].files_taken.size(), 1u)
      << "the watcher's file message reaches an attempt (the file channel is never drained)";

  EXPECT_EQ(call("multi_close", R"({"sessionId":"s1"})"), "ok null");
  // Closing the session aborts the watcher, and Running's destructor brings live back to zero.
  EXPECT_TRUE(testing::eventually([&] { return watcher->live == 0; }));
}

}  // namespace
}  // namespace pv::viewer_app::sessions
