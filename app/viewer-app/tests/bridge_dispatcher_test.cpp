// The dispatcher: the command table and its matching, the invalid-args frame for every kind of bad
// argument, the reply's one answer, task hand-off, bodies replaced by later subsystems.

#include "pv/viewer_app/bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge_test_support.h"
#include "pv/json/codec.h"
#include "stub_conductor.h"

namespace pv::viewer_app::bridge {
namespace {

using namespace std::chrono_literals;

using testing::AnswerBox;
using testing::BridgeFixture;
using testing::ok_text;

// BridgeFixture supplies the dispatcher, managed state, emitter, runtime and the call helpers used
// below.
class DispatcherTest : public BridgeFixture {};

// The list is compared as an ordered vector. Adding, removing or reordering a command fails here
// until this list of 22 names is updated.
TEST_F(DispatcherTest, KnowsExactlyTheTwentyTwoNames) {
  const std::vector<std::string_view> expected = {"auth_state",
                                                  "set_conductor_url",
                                                  "signup",
                                                  "login",
                                                  "logout",
                                                  "sync_auth_token",
                                                  "multi_open",
                                                  "multi_close",
                                                  "multi_list",
                                                  "multi_send_input",
                                                  "multi_set_native_audio",
                                                  "native_ws_info",
                                                  "multi_host_control",
                                                  "multi_file_op",
                                                  "multi_file_upload_chunk",
                                                  "multi_file_download_credit",
                                                  "set_keyboard_capture",
                                                  "set_clipboard_files",
                                                  "log_diagnostic",
                                                  "delete_to_trash",
                                                  "set_native_decode",
                                                  "read_local_clipboard_files"};
  EXPECT_EQ(CommandDispatcher::command_names(), expected);
}

// Matching is exact and case-sensitive. A change of case, surrounding spaces, a prefix or suffix,
// the empty name, or a name from another namespace is not handled.
TEST_F(DispatcherTest, NamesThatAreNotExactlyInTheTableAreNotHandledAndLeftUnanswered) {
  for (const std::string name :
       {"Auth_state", " auth_state", "auth_state ", "auth", "multi_open_", "", "harness.quit", "plugin:dialog|open"}) {
    SCOPED_TRACE(name);
    AnswerBox box;
    Invocation inv{name, json::Value(json::Object{}), nullptr, box.reply()};
    // dispatch_command returns false for these names, and the reply is left unanswered.
    EXPECT_FALSE(dispatcher->dispatch_command(std::move(inv)));
    // Released, not rejected: the transport answers with the not-found text itself.
    EXPECT_EQ(box.count(), 0u);
    // The transport's text for an unknown name, e.g. "Command auth not found".
    EXPECT_EQ(command_not_found_text(name), "Command " + name + " not found");
  }
}

// The reader's own description of a mismatch, which the frame carries as its detail.
template <class T>
std::string reader_says(const std::string& json_text) {
  // The duplicate-key rule is given here so this parse accepts the same texts as the dispatcher
  // does.
  auto v = json::parse(json_text, json::DuplicateKeys::last_wins);
  auto r = json::from_value<T>(*v);
  EXPECT_FALSE(r) << json_text;
  return r ? "" : r.error().to_string();
}

TEST_F(DispatcherTest, ArgumentFailuresUseTheFrameAndStopAtTheFirstBadKey) {
  // One bad call: the command, its arguments, the key the frame must name, and the detail after
  // the colon.
  struct Case {
    std::string command;
    std::string args;
    std::string key;
    std::string detail;
  };
  auto missing = [](const std::string& c, const std::string& k) {
    // For example, missing("login", "password") gives "command login missing required key
    // password".
    return "command " + c + " missing required key " + k;
  };
  // Keys match case-sensitively, so "Msg" does not supply "msg". Non-object arguments such as "[]"
  // count as missing every key. When several keys are absent, the first one in the command's key
  // table is reported.
  const std::vector<Case> cases = {
      // missing keys, synchronous and task commands alike; the first key of the table is reported first
      {"multi_set_native_audio", "{}", "enabled", missing("multi_set_native_audio", "enabled")},
      {"set_keyboard_capture", R"({"enabled":false})", "sessionId", missing("set_keyboard_capture", "sessionId")},
      {"set_keyboard_capture", R"({"sessionId":"s"})", "enabled", missing("set_keyboard_capture", "enabled")},
      {"log_diagnostic", R"({"Msg":"x"})", "msg", missing("log_diagnostic", "msg")},
      {"signup", R"({"password":"p"})", "email", missing("signup", "email")},
      {"login", R"({"email":"e"})", "password", missing("login", "password")},
      {"set_conductor_url", "[]", "url", missing("set_conductor_url", "url")},
      {"multi_open", R"({"args":5,"onVideo":{"__channel":"v"}})", "sessionId", missing("multi_open", "sessionId")},
      {"multi_open", R"({"sessionId":"s"})", "args", missing("multi_open", "args")},
      {"multi_open",
       R"({"sessionId":"s","args":{"mode":"ticket","org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c9"}})",
       "onVideo", missing("multi_open", "onVideo")},
      {"multi_file_download_credit", R"({"sessionId":"s","transferId":1})", "bytes",
       missing("multi_file_download_credit", "bytes")},
      // wrong types
      {"multi_set_native_audio", R"({"enabled":"true"})", "enabled", reader_says<bool>(R"("true")")},
      {"set_conductor_url", R"({"url":7})", "url", reader_says<std::string>("7")},
      {"sync_auth_token", R"({"token":5})", "token", reader_says<std::string>("5")},
      {"sync_auth_token", R"({"token":"t","email":false})", "email", reader_says<std::string>("false")},
      {"delete_to_trash", R"({"paths":["a",1]})", "paths", reader_says<std::vector<std::string>>(R"(["a",1])")},
      {"delete_to_trash", R"({"paths":"a"})", "paths", reader_says<std::vector<std::string>>(R"("a")")},
      {"multi_file_upload_chunk", R"({"sessionId":"s","transferId":-1,"offset":0,"bytes":[]})", "transferId",
       reader_says<std::uint64_t>("-1")},
      {"multi_file_upload_chunk", R"({"sessionId":"s","transferId":1,"offset":0.5,"bytes":[]})", "offset",
       reader_says<std::uint64_t>("0.5")},
      {"multi_file_upload_chunk", R"({"sessionId":"s","transferId":1,"offset":0,"bytes":[256]})", "bytes",
       reader_says<std::vector<std::uint8_t>>("[256]")},
      {"multi_send_input", R"({"sessionId":"s","event":{"kind":"MouseMove"}})", "event",
       reader_says<proto::InputEvent>(R"({"kind":"MouseMove"})")},
      {"multi_host_control", R"({"sessionId":"s","cmd":[]})", "cmd", reader_says<proto::HostControlCmd>("[]")},
      {"multi_file_op", R"({"sessionId":"s","req":{"op":{"kind":"List","path":"/"}}})", "req",
       reader_says<proto::FileOpRequest>(R"({"op":{"kind":"List","path":"/"}})")},
      {"multi_open", R"({"sessionId":"s","args":{"mode":"carrier-pigeon"},"onVideo":{"__channel":"v"}})", "args",
       reader_says<conductor::ConnectArgs>(R"({"mode":"carrier-pigeon"})")},
      // null where a value is required
      {"log_diagnostic", R"({"msg":null})", "msg", reader_says<std::string>("null")},
      {"multi_close", R"({"sessionId":null})", "sessionId", reader_says<std::string>("null")},
      {"set_native_decode", R"({"sessionId":"s","enabled":null})", "enabled", reader_says<bool>("null")},
      // a channel argument that is not a channel reference: the transport's description
      {"multi_open",
       R"({"sessionId":"s","args":{"mode":"ticket","org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c9"},"onVideo":"v"})",
       "onVideo", "not a channel reference"},
  };
  // Every case must be handled, answered, and answered with an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto out = call(c.command, c.args);
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answer.has_value());
    ASSERT_FALSE(*out.answer) << ok_text(out);
    // An empty detail means reader_says found the text decodable, so the case would not be testing
    // a bad argument at all.
    EXPECT_FALSE(c.detail.empty());
    // The frame is "invalid args `<key>` for command `<command>`: <detail>".
    EXPECT_EQ(out.answer->error(), "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail);
  }
}

TEST_F(DispatcherTest, AbsentOrNullOptionalTextsAreNotErrors) {
  // Optional text keys accept absence or null. All three forms mean sign-out and answer "ok null".
  for (const std::string args : {"{}", R"({"token":null,"email":null})", R"({"email":null})"}) {
    SCOPED_TRACE(args);
    auto out = call("sync_auth_token", args);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_EQ(ok_text(out), "ok null");
  }
}

TEST_F(DispatcherTest, RawBytesFailTheFirstKeyInTheFrame) {
  // A raw byte body gives the command no JSON to read, so it fails on its first key, `msg`.
  auto out = call_body("log_diagnostic", RawBody{{1, 2, 3}});
  ASSERT_TRUE(out.answer.has_value());
  ASSERT_FALSE(*out.answer);
  EXPECT_TRUE(out.answer->error().starts_with("invalid args `msg` for command `log_diagnostic`: ")) << ok_text(out);
  // A command without keys reads nothing from the body.
  EXPECT_TRUE(call_body("auth_state", RawBody{{1}}).answer.value());
}

// These calls pass the argument check, then the default bodies reject with "command <name> is not
// available yet". The unknown op kind "NoSuchOpYet" in multi_file_op still gets that answer, not
// an argument error.
TEST_F(DispatcherTest, SessionCommandsCheckTheirArgumentsThenSayTheyAreNotAvailable) {
  const std::string ticket =
      R"({"mode":"ticket","org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c9"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multi_open", R"({"sessionId":"s","targetLabel":null,"args":)" + ticket + R"(,"onVideo":{"__channel":"v"}})"},
      {"multi_close", R"({"sessionId":"s"})"},
      {"multi_list", "{}"},
      {"multi_send_input", R"({"sessionId":"s","event":{"kind":"MouseMove","x":1,"y":2}})"},
      {"multi_host_control", R"({"sessionId":"s","cmd":{"kind":"lock_screen"}})"},
      {"multi_file_op", R"({"sessionId":"s","req":{"request_id":1,"op":{"kind":"NoSuchOpYet"}}})"},
      {"multi_file_upload_chunk", R"({"sessionId":"s","transferId":1,"offset":0,"bytes":[0,255]})"},
      {"multi_file_download_credit", R"({"sessionId":"s","transferId":1,"bytes":65536})"},
      {"set_clipboard_files", R"({"paths":["/a"]})"},
      {"set_native_decode", R"({"sessionId":"s","enabled":true})"},
      {"read_local_clipboard_files", "{}"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    auto out = call(command, args);
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answer.has_value());
    ASSERT_FALSE(*out.answer);
    EXPECT_EQ(out.answer->error(), "command " + command + " is not available yet");
  }
}

// What the supervisor will do: register its own body, with its managed state, for a command of the
// table. The arguments arrive read and typed; the body may emit events.
struct FakeRegistry {
  // Atomic because the handler body increments it on the runtime while the test reads it
  // afterwards.
  std::atomic<int> closes{0};
};

TEST_F(DispatcherTest, ALaterSubsystemReplacesABodyAndGetsTypedArgumentsAndItsState) {
  // set_handler binds a new body for MultiCloseArgs. The body gets arguments already decoded and a
  // FakeRegistry looked up in managed state when each call runs.
  dispatcher->set_handler<MultiCloseArgs, FakeRegistry>(
      [](const CommandContext& ctx, FakeRegistry& registry,
         MultiCloseArgs args) -> boost::asio::awaitable<CommandResult> {
        registry.closes++;
        auto emitted =
            ctx.app.events->emit("multi-session-lifecycle", R"({"session_id":")" + args.session_id + R"("})");
        // A failed emit becomes the command's error, not a silent success.
        if (!emitted) co_return fail(std::move(emitted.error()));
        co_return std::string("null");
      });

  // Not registered yet: the state parameter fails, naming the parameter and the command.
  auto out = call("multi_close", R"({"sessionId":"a"})");
  ASSERT_TRUE(out.answer.has_value());
  // The error names the parameter ("state") and the command, through unmanaged_state_text.
  EXPECT_EQ(ok_text(out), "err " + unmanaged_state_text("state", "multi_close"));
  EXPECT_TRUE(emitter->events().empty());

  auto registry = std::make_shared<FakeRegistry>();
  // The first manage of a type succeeds. A second one of the same type returns false and the first
  // instance stays.
  ASSERT_TRUE(managed->manage(registry));
  EXPECT_FALSE(managed->manage(std::make_shared<FakeRegistry>())) << "managed state is never replaced";
  out = call("multi_close", R"({"sessionId":"a"})");
  EXPECT_EQ(ok_text(out), "ok null");
  EXPECT_EQ(registry->closes.load(), 1);
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].first, "multi-session-lifecycle");
  EXPECT_EQ(emitter->events()[0].second, R"({"session_id":"a"})");
  // Argument errors stay the table's.
  out = call("multi_close", "{}");
  EXPECT_EQ(ok_text(out),
            "err invalid args `sessionId` for command `multi_close`: command multi_close missing "
            "required key sessionId");
}

// The body blocks until the gate opens, and the gate opens only after dispatch_command has
// returned. A zero count in between shows the answer comes from the task.
TEST_F(DispatcherTest, TaskCommandsAnswerFromTheirTaskAfterDispatchReturned) {
  // A body that waits for a signal the test gives only after dispatch_command has returned.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  struct Gate {
    std::shared_ptr<std::atomic<bool>> open;
  };
  managed->manage(std::make_shared<Gate>(Gate{gate}));
  dispatcher->set_handler<MultiListArgs, Gate>(
      [](const CommandContext& ctx, Gate& g, MultiListArgs) -> boost::asio::awaitable<CommandResult> {
        auto wait_for_gate = [open = g.open] {
          // The wait is bounded at 2000 × 1 ms, about two seconds, so a gate that never opens
          // cannot hang the test.
          for (int i = 0; i < 2000 && !open->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 0;
        };
        // run_blocking hands the blocking wait to the runtime, and the coroutine resumes once it
        // returns.
        co_await run_blocking(ctx.runtime, std::move(wait_for_gate));
        co_return std::string("[]");
      });
  AnswerBox box;
  ASSERT_TRUE(
      dispatcher->dispatch_command(Invocation{"multi_list", json::Value(json::Object{}), nullptr, box.reply()}));
  EXPECT_EQ(box.count(), 0u);
  gate->store(true);
  auto answer = box.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value(), "[]");
}

TEST_F(DispatcherTest, ManyConcurrentTaskCommandsAreEachAnsweredOnce) {
  // All 64 commands are dispatched before any answer is awaited, so they run concurrently.
  std::vector<AnswerBox> boxes(64);
  for (auto& box : boxes) {
    ASSERT_TRUE(
        dispatcher->dispatch_command(Invocation{"auth_state", json::Value(json::Object{}), nullptr, box.reply()}));
  }
  for (auto& box : boxes) {
    auto a = box.wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->has_value());
  }
  // The pause gives any duplicate answer time to arrive before each count is checked to be exactly
  // 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& box : boxes) EXPECT_EQ(box.count(), 1u);
}

// Reply rules: the first of resolve or reject wins and later calls are ignored. Destroying an
// unanswered Reply rejects it with cancelled_text. release ends it with no answer.
TEST(ReplyTest, AnswersExactlyOnceAndADroppedReplyRejects) {
  AnswerBox twice;
  {
    Reply r = twice.reply();
    r.resolve("1");
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(twice.count(), 1u);
  EXPECT_EQ(twice.wait(0ms)->value(), "1");

  AnswerBox dropped;
  { Reply r = dropped.reply(); }
  ASSERT_EQ(dropped.count(), 1u);
  EXPECT_EQ(dropped.wait(0ms)->error(), Reply::cancelled_text);

  AnswerBox overwritten;
  {
    Reply r = overwritten.reply();
    // Assigning over an unanswered Reply rejects the old one once, as dropping it would.
    r = Reply();
  }
  EXPECT_EQ(overwritten.count(), 1u);

  AnswerBox released;
  {
    Reply r = released.reply();
    // Released replies answer nothing, which is how unknown names are left for the transport to
    // answer.
    r.release();
  }
  EXPECT_EQ(released.count(), 0u);
}

// The stub is scripted with hang_up, so the login has no answer when shutdown starts. Shutdown
// must finish within 5 s, and the reply must still be answered once, with an error.
TEST_F(DispatcherTest, ShutdownWithACommandWaitingOnAHungConductorNeitherHangsNorLeavesItUnanswered) {
  auto stub = test::StubConductor::start();
  ASSERT_TRUE(stub) << stub.error().to_string();
  (*stub)->push_response(test::ScriptedResponse::hang_up());
  viewer_app::testing::ScopedEnv env("PV_CONDUCTOR_URL", (*stub)->base_url());
  AnswerBox box;
  ASSERT_TRUE(dispatcher->dispatch_command(
      Invocation{"login", *json::parse(R"({"email":"a@b.c","password":"p"})"), nullptr, box.reply()}));
  // Waiting for the stub to receive the request ensures the login is already waiting on the
  // conductor when shutdown begins.
  ASSERT_TRUE((*stub)->wait_for_requests(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  runtime->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The dispatcher is released before the runtime. The task frames destroyed with the runtime hold
  // the Reply, and their destruction rejects it.
  dispatcher.reset();
  runtime.reset();  // frames of tasks that never resumed are destroyed here
  ASSERT_EQ(box.count(), 1u);
  auto a = box.wait(0ms);
  ASSERT_FALSE(*a);
  // The error text is only required to be nonempty.
  EXPECT_FALSE(a->error().empty());
}

}  // namespace
}  // namespace pv::viewer_app::bridge
