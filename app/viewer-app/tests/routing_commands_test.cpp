/*
 * Exercises the commands that forward a page's input events, file operations, upload chunks and
 * download credits onto one registered session's channels. Called directly against a
 * SessionRegistry, each command must queue exactly one message on the right channel of the named
 * session, in the engine's JSON form, and answer "null". A session whose id does not match
 * exactly, that has ended or been removed, or that has no sender answers with plain errors
 * instead, and the session's policy gate refuses governed messages before anything is queued.
 * Through the dispatcher, arguments are parsed before the session lookup, unknown kinds are
 * forwarded as Unknown, bytes sent beside the arguments queue the same chunk as an array, and
 * calls dispatched back to back keep their order. OpenSession holds the receiving ends: draining
 * them shows what was queued, and dropping them makes a session look ended.
 */
#include "pv/viewer_app/bridge/routing_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_test_support.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
#include "pv/runtime/channel.h"
#include "pv/viewer_app/sessions/session_commands.h"
#include "pv/viewer_app/sessions/session_registry.h"

namespace pv::viewer_app::bridge {
namespace {

using sessions::SessionEntry;
using sessions::SessionRegistry;

// One registered session with both channels, as multi_open leaves it; the receivers stay here so
// the test sees what was queued, in the engine's JSON form.
struct OpenSession {
  // While these receivers live, the senders in the registry entry can deliver. Dropping them is
  // how the ended-session test stops the session.
  rt::Receiver<proto::InputEvent> input_rx;
  rt::Receiver<proto::FileStreamClient> file_rx;

  // `policy` null: a session whose policy allows everything (a code session).
  static OpenSession in(SessionRegistry& registry, const std::string& id,
                        std::shared_ptr<sessions::SessionPolicyGate> policy = nullptr) {
    // Unbounded channels, so a send never waits for the test to drain.
    auto [input_tx, input_rx] = rt::unbounded_channel<proto::InputEvent>();
    auto [file_tx, file_rx] = rt::unbounded_channel<proto::FileStreamClient>();
    // With no policy given, a gate is decided with default allowances, which the policy test shows
    // allow everything.
    if (!policy) {
      policy = std::make_shared<sessions::SessionPolicyGate>();
      policy->decide({});
    }
    SessionEntry entry;
    entry.input_tx = std::move(input_tx);
    entry.file_tx = std::move(file_tx);
    entry.native_decode = std::make_shared<std::atomic<bool>>(false);
    entry.policy = std::move(policy);
    // Registered under the id as given; the lookup test shows ids must match exactly.
    registry.insert(id, std::move(entry));
    return OpenSession{std::move(input_rx), std::move(file_rx)};
  }

  // Drains everything queued so far without blocking, as JSON; a later call returns only what
  // arrived since.
  std::vector<std::string> queued_input() {
    std::vector<std::string> out;
    while (auto v = input_rx.try_recv()) out.push_back(json::to_json(*v));
    return out;
  }
  std::vector<std::string> queued_files() {
    std::vector<std::string> out;
    while (auto v = file_rx.try_recv()) out.push_back(json::to_json(*v));
    return out;
  }
};

// Builds the request from its wire JSON. If parsing fails, it records a test failure and returns a
// default request so the route still runs.
proto::FileOpRequest list_request(std::uint64_t id) {
  auto req = json::from_frame<proto::FileOpRequest>(std::string_view(
      R"({"request_id":)" + std::to_string(id) + R"(,"op":{"kind":"ListDir","path":"/","show_hidden":true}})"));
  EXPECT_TRUE(req) << req.error().to_string();
  return req ? *req : proto::FileOpRequest{};
}

// The four commands called directly, each with the wire form of what it should queue.
struct Route {
  const char* command;
  // Runs the command against a registry for a session id with fixed arguments.
  std::function<CommandResult(SessionRegistry&, const std::string&)> call;
  // Which of the session's two receivers should get the message; the other must stay empty.
  bool file_channel;
  const char* queued;  // as the engine writes it on its stream
};

// One route per command. multi_send_input is the only one on the input channel.
std::vector<Route> routes() {
  return {
      {"multi_send_input",
       [](SessionRegistry& r, const std::string& id) {
         // Non-ASCII text checks that the event reaches the channel's JSON unchanged.
         proto::InputEvent ev(proto::input_event::TypeChar{"é"});
         return multi_send_input(r, MultiSendInputArgs{id, std::move(ev)});
       },
       false, R"({"kind":"TypeChar","text":"é"})"},
      {"multi_file_op",
       [](SessionRegistry& r, const std::string& id) {
         return multi_file_op(r, MultiFileOpArgs{id, list_request(42)});
       },
       true, R"({"kind":"Request","req":{"request_id":42,"op":{"kind":"ListDir","path":"/","show_hidden":true}}})"},
      {"multi_file_upload_chunk",
       [](SessionRegistry& r, const std::string& id) {
         // Transfer 7 at offset 65536 with four bytes; the queued form carries the bytes as base64
         // text.
         return multi_file_upload_chunk(r, MultiFileUploadChunkArgs{id, 7, 65536, {0, 1, 254, 255}});
       },
       true, R"({"kind":"UploadChunk","transfer_id":7,"offset":65536,"bytes":"AAH+/w=="})"},
      {"multi_file_download_credit",
       [](SessionRegistry& r, const std::string& id) {
         return multi_file_download_credit(r, MultiFileDownloadCreditArgs{id, 8, 1048576});
       },
       true, R"({"kind":"DownloadCredit","transfer_id":8,"bytes":1048576})"},
  };
}

// Two sessions are open and only s-1 is targeted. s-1 gets one message on the route's channel and
// nothing on the other, s-2 gets nothing, and the answer is the JSON text null.
TEST(RoutingCommands, QueueOnTheSessionsChannelAndResolveNull) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.command);
    SessionRegistry registry;
    auto session = OpenSession::in(registry, "s-1");
    auto other = OpenSession::in(registry, "s-2");
    auto answer = route.call(registry, "s-1");
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "null");
    const auto input = session.queued_input();
    const auto files = session.queued_files();
    EXPECT_EQ(route.file_channel ? files : input, std::vector<std::string>{route.queued});
    EXPECT_TRUE((route.file_channel ? input : files).empty());
    EXPECT_TRUE(other.queued_input().empty());
    EXPECT_TRUE(other.queued_files().empty());
  }
}

TEST(RoutingCommands, UnknownOrDifferentlySpelledSessionIsNotRunning) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.command);
    SessionRegistry registry;
    auto session = OpenSession::in(registry, "Session-1");
    // Differences in case, a trailing space and the empty id are all unknown, and each gives the
    // same plain error.
    for (const char* id : {"never-opened", "session-1", "Session-1 ", ""}) {
      auto answer = route.call(registry, id);
      ASSERT_FALSE(answer) << id;
      EXPECT_EQ(answer.error().to_string(), "session not running") << id;
    }
    // None of the failed calls queued anything on the real session.
    EXPECT_TRUE(session.queued_input().empty());
    EXPECT_TRUE(session.queued_files().empty());
  }
}

TEST(RoutingCommands, EndedSessionStillRegisteredIsNotRunning) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.command);
    SessionRegistry registry;
    {
      // The driver has ended: the runner released both receivers.
      auto session = OpenSession::in(registry, "s-1");
    }
    // The entry is still registered, but its receivers are gone, so the send fails and the answer
    // is the same as for an unknown id.
    auto answer = route.call(registry, "s-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "session not running");
  }
}

TEST(RoutingCommands, ClosedSessionIsNotRunning) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.command);
    SessionRegistry registry;
    auto session = OpenSession::in(registry, "s-1");
    // The receivers are still alive here, so the refusal comes from the missing entry alone.
    registry.remove("s-1");
    auto answer = route.call(registry, "s-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "session not running");
  }
}

// What the session's policy lets through, checked before anything is queued: a forbidding policy,
// and a ticket session whose policy the conductor has not given yet, let nothing of theirs through.
TEST(RoutingCommands, ThePolicyRefusesWhatItDoesNotAllow) {
  using sessions::PolicyAllowances;
  using Call = std::function<CommandResult(SessionRegistry&, const std::string&)>;
  // What was sent, how to send it, and the allowance it needs, as a pointer to a PolicyAllowances
  // member.
  struct Sent {
    std::string what;
    Call call;
    bool PolicyAllowances::*needs;  // null: nothing the policy governs
  };
  // Parses the wire JSON once and captures the event by value, so each later call sends the same
  // event.
  auto input = [](std::string_view json) -> Call {
    auto event = json::from_frame<proto::InputEvent>(json);
    EXPECT_TRUE(event) << json;
    return [event = event ? *event : proto::InputEvent{}](SessionRegistry& r, const std::string& id) {
      return multi_send_input(r, MultiSendInputArgs{id, event});
    };
  };
  // The same, for host-control commands sent through multi_host_control.
  auto host_control = [](std::string_view json) -> Call {
    auto cmd = json::from_frame<proto::HostControlCmd>(json);
    EXPECT_TRUE(cmd) << json;
    return [cmd = cmd ? *cmd : proto::HostControlCmd{}](SessionRegistry& r, const std::string& id) {
      return sessions::multi_host_control(r, MultiHostControlArgs{id, cmd});
    };
  };
  std::vector<Sent> sent;
  // The three file-channel routes need file_transfer; the typed character needs nothing.
  for (auto& route : routes()) {
    sent.push_back({route.command, route.call, route.file_channel ? &PolicyAllowances::file_transfer : nullptr});
  }
  // Input events that need an allowance: clipboard events, a file operation wrapped in an input
  // event, and host control wrapped in an input event. A quality change needs none.
  const std::pair<const char*, bool PolicyAllowances::*> inputs[] = {
      {R"({"kind":"ClipboardText","text":"secret"})", &PolicyAllowances::clipboard},
      {R"({"kind":"ClipboardImage","png":"AQI="})", &PolicyAllowances::clipboard},
      {R"({"kind":"SetClipboardFiles","paths":["/tmp/p/a.txt"]})", &PolicyAllowances::clipboard},
      {R"({"kind":"FileOp","req":{"request_id":1,"op":{"kind":"GetHomeDir"}}})", &PolicyAllowances::file_transfer},
      {R"({"kind":"HostControl","cmd":{"kind":"set_blackout","enabled":true}})", &PolicyAllowances::blackout},
      {R"({"kind":"HostControl","cmd":{"kind":"set_input_disabled","disabled":true}})",
       &PolicyAllowances::input_blocking},
      {R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"high"}})", nullptr},
  };
  for (const auto& [json, needs] : inputs) {
    sent.push_back({std::string("multi_send_input ") + json, input(json), needs});
  }
  // Disabling blackout or input blocking needs the same allowance as enabling it; showing the host
  // cursor needs none.
  const std::pair<const char*, bool PolicyAllowances::*> commands[] = {
      {R"({"kind":"set_blackout","enabled":true})", &PolicyAllowances::blackout},
      {R"({"kind":"set_blackout","enabled":false})", &PolicyAllowances::blackout},
      {R"({"kind":"set_input_disabled","disabled":true})", &PolicyAllowances::input_blocking},
      {R"({"kind":"set_input_disabled","disabled":false})", &PolicyAllowances::input_blocking},
      {R"({"kind":"set_show_host_cursor","shown":true})", nullptr},
  };
  for (const auto& [json, needs] : commands) {
    sent.push_back({std::string("multi_host_control ") + json, host_control(json), needs});
  }
  // The last return covers input_blocking, the only other non-null member any case uses.
  auto refusal = [](bool PolicyAllowances::*needs) -> std::string {
    if (needs == &PolicyAllowances::clipboard) return "clipboard not allowed by policy";
    if (needs == &PolicyAllowances::file_transfer) return "file transfer not allowed by policy";
    if (needs == &PolicyAllowances::blackout) return "blackout not allowed by policy";
    return "input blocking not allowed by policy";
  };

  struct Policy {
    const char* name;
    std::optional<PolicyAllowances> decided;  // nullopt: undecided
  };
  // The designated initializers turn one allowance off and leave the rest at their defaults.
  // "undecided" never calls decide on the gate.
  const Policy policies[] = {
      {"clipboard forbidden", PolicyAllowances{.clipboard = false}},
      {"file transfer forbidden", PolicyAllowances{.file_transfer = false}},
      {"blackout forbidden", PolicyAllowances{.blackout = false}},
      {"input blocking forbidden", PolicyAllowances{.input_blocking = false}},
      {"everything forbidden", PolicyAllowances{false, false, false, false}},
      {"undecided", std::nullopt},
      {"everything allowed", PolicyAllowances{}},
  };
  for (const auto& policy : policies) {
    for (const auto& s : sent) {
      SCOPED_TRACE(std::string(policy.name) + ": " + s.what);
      auto gate = std::make_shared<sessions::SessionPolicyGate>();
      if (policy.decided) gate->decide(*policy.decided);
      SessionRegistry registry;
      auto session = OpenSession::in(registry, "s-1", gate);
      // A message is refused when it needs an allowance and the policy is undecided or turns that
      // allowance off. For example, set_blackout under "undecided" gives "blackout not allowed by
      // policy", while set_quality passes even undecided.
      const bool refused = s.needs != nullptr && !(policy.decided && (*policy.decided).*s.needs);
      auto answer = s.call(registry, "s-1");
      if (refused) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().to_string(), refusal(s.needs));
        EXPECT_TRUE(session.queued_input().empty());
        EXPECT_TRUE(session.queued_files().empty());
      } else {
        ASSERT_TRUE(answer) << answer.error().to_string();
        // An allowed message queues exactly one message, on one channel or the other.
        EXPECT_EQ(session.queued_input().size() + session.queued_files().size(), 1u);
      }
    }
  }
}

// An entry that has a policy and a decode flag but no senders answers with a channel-specific "not
// ready" error, distinct from "session not running".
TEST(RoutingCommands, EntryWithoutItsSenderIsNotReady) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.command);
    SessionRegistry registry;
    SessionEntry entry;
    entry.native_decode = std::make_shared<std::atomic<bool>>(false);
    auto open = std::make_shared<sessions::SessionPolicyGate>();
    open->decide({});
    entry.policy = open;
    registry.insert("s-1", std::move(entry));
    auto answer = route.call(registry, "s-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              route.file_channel ? "session file-op channel not ready" : "session input not ready");
  }
}

// ---------------------------------------------------------------------------------------------
// Through the dispatcher: the arguments are read before the registry is consulted.

class RoutingDispatch : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    // The registry becomes managed state, which is where the installed commands look sessions up.
    managed->manage(registry);
    install_routing_commands(*dispatcher);
    // s-1 is opened with an open policy; the tests drain what it receives.
    session.emplace(OpenSession::in(*registry, "s-1"));
  }
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::optional<OpenSession> session;
};

// Each case must fail with an argument error naming its key and command. The cases with sessionId
// "nobody" show that a bad argument is reported before the unknown session.
TEST_F(RoutingDispatch, MalformedArgumentsFailBeforeTheLookupAndQueueNothing) {
  struct BadCase {
    const char* command;
    const char* args;
    const char* key;  // the key the argument error names
  };
  const BadCase table[] = {
      {"multi_send_input", R"({"sessionId":"nobody","event":{"kind":"MouseMove","x":"left","y":1}})", "event"},
      {"multi_send_input", R"({"sessionId":"s-1","event":{"x":1}})", "event"},
      {"multi_send_input", R"({"sessionId":"s-1","event":[]})", "event"},
      {"multi_send_input", R"({"event":{"kind":"SwapMarker"}})", "sessionId"},
      {"multi_file_op", R"({"sessionId":"nobody","req":{"op":{"kind":"GetHomeDir"}}})", "req"},
      {"multi_file_op", R"({"sessionId":"s-1","req":{"request_id":-1,"op":{"kind":"GetHomeDir"}}})", "req"},
      {"multi_file_op", R"({"sessionId":"s-1","req":{"request_id":1,"op":{"path":"/"}}})", "req"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":1,"offset":0,"bytes":[256]})", "bytes"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":1,"offset":0,"bytes":[-1]})", "bytes"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":1,"offset":0,"bytes":[1.5]})", "bytes"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":-1,"offset":0,"bytes":[]})", "transferId"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":1,"offset":0.5,"bytes":[]})", "offset"},
      {"multi_file_download_credit", R"({"sessionId":"s-1","transferId":1,"bytes":-5})", "bytes"},
      {"multi_file_download_credit", R"({"sessionId":7,"transferId":1,"bytes":5})", "sessionId"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.args);
    auto out = call(c.command, c.args);
    // The dispatcher knows the command and produced an answer, and that answer is an error.
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answer);
    ASSERT_FALSE(*out.answer) << ok_text(out);
    EXPECT_TRUE(
        out.answer->error().starts_with(std::string("invalid args `") + c.key + "` for command `" + c.command + "`"))
        << out.answer->error();
  }
  // Checked once after all cases: none of them queued anything.
  EXPECT_TRUE(session->queued_input().empty());
  EXPECT_TRUE(session->queued_files().empty());
}

// An unknown event kind is forwarded as {"kind":"Unknown"} without its fields. An unknown op kind
// becomes Unknown inside the request, an extra key is dropped, a path is passed as written, the
// largest 64-bit transfer id passes, and a zero credit passes.
TEST_F(RoutingDispatch, ValuesPassThroughUncheckedAndUnknownKindsAreForwarded) {
  struct GoodCase {
    const char* command;
    const char* args;
    const char* queued;
  };
  const GoodCase table[] = {
      {"multi_send_input", R"({"sessionId":"s-1","event":{"kind":"TeleportCursor","where":"mars"}})",
       R"({"kind":"Unknown"})"},
      {"multi_send_input", R"({"sessionId":"s-1","event":{"kind":"SetClipboardFiles","paths":["C:\\a.txt"]}})",
       R"({"kind":"SetClipboardFiles","paths":["C:\\a.txt"]})"},
      {"multi_file_op", R"({"sessionId":"s-1","req":{"request_id":3,"op":{"kind":"GetHomeDir"},"note":"x"}})",
       R"({"kind":"Request","req":{"request_id":3,"op":{"kind":"GetHomeDir"}}})"},
      {"multi_file_op", R"({"sessionId":"s-1","req":{"request_id":4,"op":{"kind":"Defragment"}}})",
       R"({"kind":"Request","req":{"request_id":4,"op":{"kind":"Unknown"}}})"},
      {"multi_file_upload_chunk", R"({"sessionId":"s-1","transferId":18446744073709551615,"offset":0,"bytes":[]})",
       R"({"kind":"UploadChunk","transfer_id":18446744073709551615,"offset":0,"bytes":""})"},
      {"multi_file_download_credit", R"({"sessionId":"s-1","transferId":9,"bytes":0})",
       R"({"kind":"DownloadCredit","transfer_id":9,"bytes":0})"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.args);
    auto out = call(c.command, c.args);
    ASSERT_TRUE(out.answer);
    ASSERT_TRUE(*out.answer) << ok_text(out);
    EXPECT_EQ(**out.answer, "null");
    // Only multi_send_input uses the input channel.
    const bool file = std::string_view(c.command) != "multi_send_input";
    EXPECT_EQ(file ? session->queued_files() : session->queued_input(), std::vector<std::string>{c.queued});
  }
}

TEST_F(RoutingDispatch, InterleavedUploadsKeepEachChunkAsPassedInIssueOrder) {
  // Awaiting each answer before the next call fixes the order on the channel.
  const char* calls[] = {
      R"({"sessionId":"s-1","transferId":1,"offset":0,"bytes":[1,2]})",
      R"({"sessionId":"s-1","transferId":2,"offset":0,"bytes":[9]})",
      R"({"sessionId":"s-1","transferId":1,"offset":2,"bytes":[3]})",
      R"({"sessionId":"s-1","transferId":2,"offset":1,"bytes":[]})",
  };
  // Each answer is checked before the next call, so the two transfers' chunks interleave on the
  // channel in call order, each with its own bytes and offset.
  for (const char* args : calls) {
    auto out = call("multi_file_upload_chunk", args);
    ASSERT_TRUE(out.answer && *out.answer) << ok_text(out);
  }
  EXPECT_EQ(session->queued_files(),
            (std::vector<std::string>{R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"AQI="})",
                                      R"({"kind":"UploadChunk","transfer_id":2,"offset":0,"bytes":"CQ=="})",
                                      R"({"kind":"UploadChunk","transfer_id":1,"offset":2,"bytes":"Aw=="})",
                                      R"({"kind":"UploadChunk","transfer_id":2,"offset":1,"bytes":""})"}));
}

// The page's bridge carries a chunk's bytes beside its other arguments (shared memory, not a JSON
// array): the command reads them as it reads the array, and checks the other keys the same way.
TEST_F(RoutingDispatch, AChunkWhoseBytesCameBesideItsArgumentsQueuesWhatTheArrayFormQueues) {
  // Wraps parsed arguments and a separate byte vector into a KeyedBytes body, the form the bridge
  // uses for bytes carried beside the arguments.
  auto keyed = [](const char* args, std::vector<std::uint8_t> bytes) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    return CommandBody(KeyedBytes{std::move(*parsed), std::move(bytes)});
  };
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // 1 MiB of patterned bytes queues as the base64 of the whole buffer; the empty vector queues "".
  auto out = call_body("multi_file_upload_chunk", keyed(R"({"sessionId":"s-1","transferId":4,"offset":1048576})", big));
  ASSERT_TRUE(out.answer && *out.answer) << ok_text(out);
  out = call_body("multi_file_upload_chunk", keyed(R"({"sessionId":"s-1","transferId":4,"offset":0})", {}));
  ASSERT_TRUE(out.answer && *out.answer) << ok_text(out);
  EXPECT_EQ(session->queued_files(),
            (std::vector<std::string>{R"({"kind":"UploadChunk","transfer_id":4,"offset":1048576,"bytes":")" +
                                          pv::base64::encode(big) + R"("})",
                                      R"({"kind":"UploadChunk","transfer_id":4,"offset":0,"bytes":""})"}));

  struct BadCase {
    const char* args;
    const char* key;
  };
  // Without `bytes` in the JSON, the other keys are still checked: a negative transferId, a
  // missing sessionId and a missing offset each give an argument error naming that key.
  const BadCase bad[] = {
      {R"({"sessionId":"s-1","transferId":-1,"offset":0})", "transferId"},
      {R"({"transferId":1,"offset":0})", "sessionId"},
      {R"({"sessionId":"s-1","transferId":1})", "offset"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args);
    out = call_body("multi_file_upload_chunk", keyed(c.args, {1, 2}));
    ASSERT_TRUE(out.answer);
    ASSERT_FALSE(*out.answer);
    EXPECT_TRUE(out.answer->error().starts_with(std::string("invalid args `") + c.key + "`")) << out.answer->error();
  }
  // Bytes beside the arguments stand only for `bytes`: a credit's byte count is still a number.
  out = call_body("multi_file_download_credit", keyed(R"({"sessionId":"s-1","transferId":1})", {1}));
  ASSERT_TRUE(out.answer);
  EXPECT_FALSE(*out.answer);
  // Nothing was queued after the two good chunks drained above.
  EXPECT_TRUE(session->queued_files().empty());
}

// The page does not wait for one input's answer before sending the next: a press and its release,
// or a chunk and the credit after it, are dispatched back to back, and the runtime's worker
// threads must not let one overtake the other on its way to the session's channel.
TEST_F(RoutingDispatch, CallsDispatchedBackToBackReachTheChannelsInTheOrderSent) {
  // All 4000 calls go out before any answer is awaited, and each call's answer arrives in its own
  // box.
  constexpr int kCalls = 4000;
  std::vector<testing::AnswerBox> boxes(kCalls);
  std::vector<std::string> want_input;
  std::vector<std::string> want_files;
  // Parses the wire JSON as the channel's type and writes it back out, so expected strings take
  // the same form as drained ones.
  auto queued_form = [](const char* type_name, const std::string& json) {
    if (std::string_view(type_name) == "input") {
      auto event = json::from_frame<proto::InputEvent>(std::string_view(json));
      EXPECT_TRUE(event) << json;
      return event ? json::to_json(*event) : std::string();
    }
    auto message = json::from_frame<proto::FileStreamClient>(std::string_view(json));
    EXPECT_TRUE(message) << json;
    return message ? json::to_json(*message) : std::string();
  };
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    std::string command;
    std::string args;
    // Presses and releases alternate, each carrying its place in the sequence; every fifth call goes
    // to the file channel instead, alternating a chunk and a credit.
    if (i % 5 == 4) {
      if (i % 2 == 0) {
        command = "multi_file_upload_chunk";
        // The chunk's one byte is i % 256 and its offset is i, so each message is distinct.
        args = R"({"sessionId":"s-1","transferId":1,"offset":)" + n + R"(,"bytes":[)" + std::to_string(i % 256) + "]}";
        want_files.push_back(queued_form(
            "files", R"({"kind":"UploadChunk","transfer_id":1,"offset":)" + n + R"(,"bytes":")" +
                         pv::base64::encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i % 256)}) + R"("})"));
      } else {
        command = "multi_file_download_credit";
        args = R"({"sessionId":"s-1","transferId":2,"bytes":)" + n + "}";
        want_files.push_back(queued_form("files", R"({"kind":"DownloadCredit","transfer_id":2,"bytes":)" + n + "}"));
      }
    } else {
      const std::string event = R"({"kind":"MouseButton","button":"left","pressed":)" +
                                std::string(i % 2 == 0 ? "true" : "false") + R"(,"x":)" + n + R"(,"y":0})";
      command = "multi_send_input";
      args = R"({"sessionId":"s-1","event":)" + event + "}";
      want_input.push_back(queued_form("input", event));
    }
    auto parsed = json::parse(args);
    ASSERT_TRUE(parsed) << args;
    // Acceptance here only means the call was dispatched; the answer arrives later in boxes[i].
    ASSERT_TRUE(dispatcher->dispatch_command(Invocation{command, std::move(*parsed), nullptr, boxes[i].reply()}));
  }
  // Every answer is awaited before draining, so all 4000 messages are already queued.
  for (auto& box : boxes) {
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(**answer, "null");
  }
  // The first place the channel's order parts from the order sent, rather than thousands of lines.
  auto first_difference = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      if (got[i] != want[i]) return "at " + std::to_string(i) + ": got " + got[i] + ", sent " + want[i];
    }
    if (got.size() != want.size()) {
      return "got " + std::to_string(got.size()) + " messages, sent " + std::to_string(want.size());
    }
    return std::string("none");
  };
  EXPECT_EQ(first_difference(session->queued_input(), want_input), "none");
  EXPECT_EQ(first_difference(session->queued_files(), want_files), "none");
}

// With valid arguments, an unknown session answers with the bare text and no argument-error
// prefix.
TEST_F(RoutingDispatch, UnknownSessionAnswersWithThePlainText) {
  auto out = call("multi_send_input", R"({"sessionId":"nobody","event":{"kind":"SwapMarker"}})");
  ASSERT_TRUE(out.answer);
  ASSERT_FALSE(*out.answer);
  EXPECT_EQ(out.answer->error(), "session not running");
}

}  // namespace
}  // namespace pv::viewer_app::bridge
