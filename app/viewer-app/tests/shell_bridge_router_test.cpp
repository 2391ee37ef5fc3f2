// The window shell's bridge without a window: what a page call becomes, and the ordered queue of
// replies, events and channel messages on its way back to the page.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/shell/bridge_router.h"
#include "pv/viewer_app/shell/desktop_fake.h"
#include "shell_test_support.h"

namespace pv::viewer_app::shell {
namespace {

const CallOrigin kMainWindow{"main", "main", true};

struct Delivery {
  std::uint32_t callback;
  json::Value data;
};

// Stands in for the web view: runs the queue's actions and reads its scripts back into the
// runCallback calls they make.
class FakePage {
 public:
  // As the shell does: the bulk lane only once nothing else waits.
  void drain(DeliveryQueue& queue, std::size_t max_script_bytes = 1u << 20) {
    // Each round asks the ordered lane first, so a bulk batch goes out only at a moment when
    // nothing else is waiting; the loop ends when both lanes come back empty.
    for (;;) {
      // The limit caps one script's size; `drain`'s default is 1 MiB, and the channel and chunk
      // tests pass smaller limits to force several batches.
      auto batch = queue.take(max_script_bytes);
      if (!batch) batch = queue.take_bulk(max_script_bytes);
      if (!batch) return;
      // Action batches count too, so `batches` is the number of takes that returned something, not
      // the number of scripts.
      ++batches;
      // An action is a reply waiting its turn; running it here plays the shell calling the page's
      // answer function after the scripts queued ahead of it were sent.
      if (batch->action) {
        batch->action();
        continue;
      }
      // The batch says how many deliveries its script holds; `read_script` checks that it finds
      // exactly that many `r(...)` calls.
      read_script(batch->script, batch->deliveries);
    }
  }
  // Keeps delivery order, so a channel's messages or one handler's events can be checked in
  // sequence without the other callbacks mixed in.
  std::vector<Delivery> to(std::uint32_t callback) const {
    std::vector<Delivery> out;
    for (const auto& d : deliveries) {
      if (d.callback == callback) out.push_back(d);
    }
    return out;
  }

  std::vector<Delivery> deliveries;
  std::size_t batches = 0;

 private:
  // The script is the prologue, then one `try{r(<callback>,<json>)}catch(e){console.error(e)}` per
  // delivery, then the epilogue. For example, `try{r(11,{"x":1})}catch(e){console.error(e)}`
  // yields callback 11 with data `{"x":1}`.
  void read_script(const std::string& script, std::size_t count) {
    const std::string open = "try{r(";
    const std::string close = ")}catch(e){console.error(e)}";
    // gtest's ASSERT macros return from this void helper, so a malformed script stops the parse
    // and fails the test without reading further.
    ASSERT_TRUE(script.starts_with(DeliveryQueue::script_prologue)) << script;
    ASSERT_TRUE(script.ends_with(DeliveryQueue::script_epilogue)) << script;
    std::size_t pos = DeliveryQueue::script_prologue.size();
    std::size_t seen = 0;
    // The loop ends at the first text that does not open a call, which for a well-formed script is
    // the epilogue.
    while (script.compare(pos, open.size(), open) == 0) {
      pos += open.size();
      // The callback id is digits only, so the first comma after it ends the id, and the JSON data
      // runs from there to the wrapper's closing text.
      const std::size_t comma = script.find(',', pos);
      const std::size_t end = script.find(close, comma);
      ASSERT_NE(end, std::string::npos);
      // The slice skips the comma and stops before `)}catch...`, so for `11,{"x":1})}catch` it is
      // `{"x":1}`.
      auto data = json::parse(std::string_view(script).substr(comma + 1, end - comma - 1));
      ASSERT_TRUE(data) << script;
      deliveries.push_back({static_cast<std::uint32_t>(std::stoul(script.substr(pos, comma - pos))), *data});
      pos = end + close.size();
      ++seen;
    }
    EXPECT_EQ(seen, count);
  }
};

// A module of the shell that answers from a test's function.
class ScriptedPlugin final : public Plugin {
 public:
  using Fn = std::function<bool(std::string_view, bridge::Invocation&, PluginContext&)>;
  // Whatever `fn` returns is what `handle` returns: true means the command was handled, and false
  // makes the router answer "not found" unless a reply was already given.
  ScriptedPlugin(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  bool handle(std::string_view command, bridge::Invocation& inv, PluginContext& ctx) override {
    return fn_(command, inv, ctx);
  }
  // Counts how many times the router reports that the page went; the page-gone test expects one.
  void page_gone() override { ++gone; }
  int gone = 0;

 private:
  std::string name_;
  Fn fn_;
};

// Each test gets a fresh router with a fake desktop, a counter in place of the shell's wake-up,
// and a fake page that drains the queue by hand.
class BridgeRouterTest : public ::testing::Test {
 protected:
  BridgeRouterTest() {
    BridgeRouter::Options options;
    options.app = AppInfo{"Pellwick Viewer", "0.7.1", "com.pellwick.viewer", "2.50.6"};
    // These settings are what a plugin named "fs" later finds in `ctx.plugin_settings`, as the
    // settings test checks.
    options.plugin_settings.emplace("fs", json::Value(json::Object{{"requireLiteralLeadingDot", false}}));
    options.desktop = &desktop;
    // Counts wake requests instead of waking a real main thread, so tests can check exactly when
    // the queue asks for a drain.
    options.wake = [this] { ++wakes; };
    router = std::make_unique<BridgeRouter>(std::move(options));
    // The router is given its core only after construction; both objects are fixture members
    // declared before `router`.
    router->set_core(&managed, &runtime);
  }
  ~BridgeRouterTest() override {
    // The router goes first while the managed state and runtime it was given still exist; only
    // then is the runtime shut down.
    router.reset();
    runtime.shutdown();
  }

  // One call; the answer lands in the returned slot once the page has drained the queue.
  std::shared_ptr<std::optional<bridge::Answer>> call(const std::string& cmd, std::string args = "{}",
                                                      CallOrigin origin = kMainWindow, std::string headers = "{}") {
    // The reply lambda holds its own copy of the shared pointer, so the slot stays valid whether
    // the test or the router lets go last.
    auto slot = std::make_shared<std::optional<bridge::Answer>>();
    PageCall c{cmd, std::move(args), std::move(headers), origin, [slot](bridge::Answer a) { *slot = std::move(a); }};
    // The answer is not set here: replies travel through the queue as actions, so the slot fills
    // only when the page drains.
    router->handle_call(std::move(c));
    return slot;
  }
  bridge::Answer answer_of(const std::string& cmd, std::string args = "{}", CallOrigin origin = kMainWindow) {
    auto slot = call(cmd, std::move(args), origin);
    page.drain(router->queue());
    EXPECT_TRUE(slot->has_value()) << cmd << " was not answered";
    // If nothing answered, an error value is returned rather than calling `value()` on an empty
    // optional, so the test fails with a message instead of throwing.
    return slot->value_or(tl::unexpected(std::string("no answer")));
  }
  // For event "e", handler 4 and the default target, the args are
  // `{"event":"e","target":{"kind":"Any"},"handler":4}`; the answer text is the new event id as a
  // number, and 0 is returned if listening failed.
  std::uint32_t listen(const std::string& event, std::uint32_t handler, std::string target = R"({"kind":"Any"})") {
    auto a = answer_of("plugin:event|listen",
                       R"({"event":")" + event + R"(","target":)" + target + R"(,"handler":)" +
                           std::to_string(handler) + "}");
    EXPECT_TRUE(a) << a.error();
    return a ? static_cast<std::uint32_t>(std::stoul(*a)) : 0;
  }

  // Handed to the router by pointer in its options; members are destroyed in reverse order, so it
  // outlives `router`.
  FakeDesktop desktop;
  bridge::ManagedState managed;
  bridge::AsyncRuntime runtime{bridge::RuntimeOptions{1, 1}};
  int wakes = 0;
  std::unique_ptr<BridgeRouter> router;
  FakePage page;
};

// Calls with no `plugin:` prefix go to the function given by `set_own_commands`, with no grant
// needed for a local page.
TEST_F(BridgeRouterTest, OwnCommandsGoToTheDispatcherWithoutAGrant) {
  std::vector<std::string> seen;
  router->set_own_commands([&](bridge::Invocation inv) {
    if (inv.command != "auth_state" && inv.command != "log_diagnostic") {
      inv.reply.release();  // as the dispatcher does for a name it does not know
      return false;
    }
    // Only names the function accepts are recorded, which is why `no_such_command` is missing from
    // `seen` at the end.
    seen.push_back(inv.command + " " + testing::to_text(std::get<json::Value>(inv.body)));
    if (inv.command == "auth_state") inv.reply.resolve(R"({"logged_in":false})");
    if (inv.command == "log_diagnostic") inv.reply.reject("bad text");
    return true;
  });
  EXPECT_EQ(answer_of("auth_state"), bridge::Answer(R"({"logged_in":false})"));
  EXPECT_EQ(answer_of("log_diagnostic", R"({"msg":"x"})"), bridge::Answer(tl::unexpected(std::string("bad text"))));
  // The function returned false, so the router itself answers with the "not found" text.
  EXPECT_EQ(answer_of("no_such_command"),
            bridge::Answer(tl::unexpected(std::string("Command no_such_command not found"))));
  EXPECT_EQ(seen, (std::vector<std::string>{"auth_state {}", R"(log_diagnostic {"msg":"x"})"}));
}

TEST_F(BridgeRouterTest, PluginCallsPassTheGrantCheckFirst) {
  int called = 0;
  // Only "window" is registered, and its function resolves every command it gets, so any refusal
  // below comes from the grant check.
  router->add_plugin(std::make_shared<ScriptedPlugin>("window", [&](std::string_view, bridge::Invocation& inv, PluginContext&) {
    ++called;
    inv.reply.resolve("true");
    return true;
  }));
  EXPECT_EQ(answer_of("plugin:window|is_maximized"), bridge::Answer("true"));
  struct Case {
    std::string id;
    std::string text;
  };
  // `plugin:nosuch|x` is refused rather than "not found" even though no such plugin exists, so the
  // grant check runs before any plugin lookup.
  const Case refused[] = {
      {"plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"plugin:fs|watch", "Command plugin:fs|watch not allowed by ACL"},
      {"plugin:nosuch|x", "Command plugin:nosuch|x not allowed by ACL"},
  };
  for (const auto& c : refused) EXPECT_EQ(answer_of(c.id), bridge::Answer(tl::unexpected(c.text))) << c.id;
  // The single call is `is_maximized`; the four refused calls never reached the function.
  EXPECT_EQ(called, 1) << "a refused call never reaches the plugin";
}

TEST_F(BridgeRouterTest, AGrantedCommandThatNoPluginKnowsIsNotFound) {
  router->add_plugin(std::make_shared<ScriptedPlugin>(
      "fs", [](std::string_view command, bridge::Invocation& inv, PluginContext&) {
        if (command != "exists") return false;
        inv.reply.resolve("false");
        return true;
      }));
  EXPECT_EQ(answer_of("plugin:fs|exists", R"({"path":"/x"})"), bridge::Answer("false"));
  // Granted, but the "fs" plugin returns false for every command other than `exists`, so the
  // router answers "not found".
  EXPECT_EQ(answer_of("plugin:fs|scope-app-index"),
            bridge::Answer(tl::unexpected(std::string("Command plugin:fs|scope-app-index not found"))));
  // Also "not found" although no "dialog" plugin was added: unlike `nosuch` above, this command is
  // granted, so being granted does not depend on which plugins are registered.
  EXPECT_EQ(answer_of("plugin:dialog|save"),
            bridge::Answer(tl::unexpected(std::string("Command plugin:dialog|save not found"))));
}

TEST_F(BridgeRouterTest, PluginsReceiveTheirScopeSettingsHeadersAndRawBodies) {
  std::vector<std::string> seen;
  router->add_plugin(std::make_shared<ScriptedPlugin>(
      "fs", [&](std::string_view command, bridge::Invocation& inv, PluginContext& ctx) {
        // A body is either raw bytes or a parsed JSON value; the raw case is recorded as its byte
        // count.
        std::string body = std::holds_alternative<bridge::RawBody>(inv.body)
                               ? "raw " + std::to_string(std::get<bridge::RawBody>(inv.body).bytes.size())
                               : testing::to_text(std::get<json::Value>(inv.body));
        seen.push_back(std::string(command) + " " + body + " " + testing::to_text(ctx.headers) + " " +
                       testing::to_text(ctx.scope.allow.at(0)) + " " + testing::to_text(ctx.plugin_settings) + " " +
                       std::string(ctx.window_label) + " " + ctx.app.version);
        // Both calls get the same three bytes back; only the `read` answer is decoded below.
        resolve_bytes(inv.reply, std::vector<std::uint8_t>{0, 1, 255});
        return true;
      }));
  auto raw = std::make_shared<std::optional<bridge::Answer>>();
  // Built by hand because `call` only takes text arguments; the raw body is four bytes and the
  // headers are `{"rid":"7"}`.
  router->handle_call(PageCall{"plugin:fs|write", bridge::RawBody{{1, 2, 3, 4}}, R"({"rid":"7"})", kMainWindow,
                               [raw](bridge::Answer a) { *raw = std::move(a); }});
  auto read = call("plugin:fs|read", R"({"rid":7,"len":3})");
  // Both calls wait in the queue until this single drain; `seen` shows the plugin ran them in the
  // order they were handed in.
  page.drain(router->queue());
  ASSERT_TRUE(raw->has_value() && read->has_value());
  // The triple dereference goes from shared pointer to optional to the successful answer text.
  EXPECT_EQ(read_bytes_answer(***read), (std::vector<std::uint8_t>{0, 1, 255}));
  // An ordinary JSON object answer is not read as bytes.
  EXPECT_FALSE(read_bytes_answer(R"({"path":"x"})"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(write raw 4 {"rid":"7"} {"path":"**"} {"requireLiteralLeadingDot":false} main 0.7.1)",
                      R"(read {"rid":7,"len":3} {} {"path":"**"} {"requireLiteralLeadingDot":false} main 0.7.1)"}));
}

TEST_F(BridgeRouterTest, PagesFromElsewhereReachNothing) {
  bool reached = false;
  // The assignment yields true, so the function would both record that it was reached and claim
  // the command.
  router->set_own_commands([&](bridge::Invocation) { return reached = true; });
  // Same labels as the main window, but with the third field false; every command, own or plugin,
  // is then refused by the ACL.
  const CallOrigin remote{"main", "main", false};
  EXPECT_EQ(answer_of("auth_state", "{}", remote),
            bridge::Answer(tl::unexpected(std::string("Command auth_state not allowed by ACL"))));
  EXPECT_EQ(answer_of("plugin:event|listen", R"({"event":"x","handler":1})", remote),
            bridge::Answer(tl::unexpected(std::string("Command plugin:event|listen not allowed by ACL"))));
  EXPECT_FALSE(reached);
}

TEST_F(BridgeRouterTest, ArgumentsThatAreNotJsonAreRefused) {
  router->set_own_commands([](bridge::Invocation) { return true; });
  auto a = answer_of("auth_state", "{not json");
  ASSERT_FALSE(a);
  // Only the prefix is fixed; the rest of the message comes from the JSON parser.
  EXPECT_TRUE(a.error().starts_with("invalid args for command auth_state: ")) << a.error();
}

TEST_F(BridgeRouterTest, ArgumentsThatAreNotARecordAreRefusedBeforeAnyCommandRuns) {
  int reached = 0;
  router->set_own_commands([&](bridge::Invocation inv) {
    ++reached;
    inv.reply.resolve("null");
    return true;
  });
  router->add_plugin(
      std::make_shared<ScriptedPlugin>("window", [&](std::string_view, bridge::Invocation& inv, PluginContext&) {
        ++reached;
        inv.reply.resolve("null");
        return true;
      }));
  // Each top-level JSON kind other than an object is named in the refusal, and numbers and
  // booleans show their value, for example ``integer `7` ``.
  const struct {
    const char* args;
    const char* type;
  } cases[] = {{"[]", "sequence"},
               {"null", "null"},
               {"7", "integer `7`"},
               {"true", "boolean `true`"},
               {R"("text")", R"(string "text")"}};
  for (const auto& c : cases) {
    for (const std::string cmd : {"auth_state", "plugin:window|is_visible"}) {
      auto a = answer_of(cmd, c.args);
      ASSERT_FALSE(a) << cmd << " " << c.args;
      EXPECT_EQ(a.error(),
                "invalid args for command " + cmd + ": invalid type: " + c.type + ", expected a JSON object");
    }
  }
  // No case reached either handler, so the record check comes before both own commands and
  // plugins.
  EXPECT_EQ(reached, 0);
  // The same command with an object runs normally, showing the refusals above came from the
  // arguments.
  EXPECT_EQ(answer_of("auth_state", "{}"), bridge::Answer("null"));
  EXPECT_EQ(reached, 1);
}

TEST_F(BridgeRouterTest, EventsReachTheirListenersWithNameIdAndPayload) {
  const auto a = listen("multi-cursor-event", 11);
  const auto b = listen("multi-cursor-event", 12);
  listen("other-event", 13);
  // Data is delivered as `{"event":...,"id":<listen id>,"payload":...}` to the handler callback
  // each listener registered.
  ASSERT_TRUE(router->emit("multi-cursor-event", R"({"session_id":"s","x":1})"));
  // Emitting an event that no one listens to still succeeds; it just queues nothing.
  ASSERT_TRUE(router->emit("unheard-event", "null"));
  page.drain(router->queue());
  ASSERT_EQ(page.deliveries.size(), 2u);
  EXPECT_EQ(page.deliveries[0].callback, 11u);
  EXPECT_EQ(testing::to_text(page.deliveries[0].data),
            R"({"event":"multi-cursor-event","id":)" + std::to_string(a) + R"(,"payload":{"session_id":"s","x":1}})");
  EXPECT_EQ(page.deliveries[1].callback, 12u);
  // The `id` is the value `listen` returned, so a page can tell its two listeners on the same
  // event apart.
  EXPECT_EQ(page.deliveries[1].data.find("id")->as_u64(), b);

  // Unlisten uses the listen id; only listener `a` goes, and handler 12 still hears the event.
  EXPECT_EQ(answer_of("plugin:event|unlisten", R"({"event":"multi-cursor-event","eventId":)" + std::to_string(a) + "}"),
            bridge::Answer("null"));
  page.deliveries.clear();
  ASSERT_TRUE(router->emit("multi-cursor-event", "1"));
  page.drain(router->queue());
  ASSERT_EQ(page.deliveries.size(), 1u);
  EXPECT_EQ(page.deliveries[0].callback, 12u);
}

TEST_F(BridgeRouterTest, EventNamesAndListenArgumentsAreChecked) {
  const std::string bad_name = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  EXPECT_EQ(answer_of("plugin:event|listen", R"({"event":"bad name","handler":1})"),
            bridge::Answer(tl::unexpected(bad_name)));
  EXPECT_EQ(answer_of("plugin:event|listen", R"({"event":"","handler":1})"), bridge::Answer(tl::unexpected(bad_name)));
  // Every allowed character kind in one name: letters, digits, `-`, `/`, `:` and `_`.
  EXPECT_TRUE(answer_of("plugin:event|listen", R"({"event":"a-b/c:d_e9","handler":1})"));
  // A negative handler, a missing handler, an unknown target kind, and an unlisten without
  // `eventId` are each refused.
  EXPECT_FALSE(answer_of("plugin:event|listen", R"({"event":"x","handler":-1})"));
  EXPECT_FALSE(answer_of("plugin:event|listen", R"({"event":"x"})"));
  EXPECT_FALSE(answer_of("plugin:event|listen", R"({"event":"x","handler":1,"target":{"kind":"Nope"}})"));
  EXPECT_FALSE(answer_of("plugin:event|unlisten", R"({"event":"x"})"));
  auto emitted = router->emit("bad.name", "null");
  ASSERT_FALSE(emitted);
  // `emit` checks names by the same rule as listen and returns the same text; the dot makes the
  // name invalid.
  EXPECT_EQ(emitted.error().to_string(), bad_name);
}

TEST_F(BridgeRouterTest, EmitToReachesTheListenersOfItsTarget) {
  listen("e", 1, R"({"kind":"Any"})");
  listen("e", 2, R"({"kind":"Window","label":"main"})");
  listen("e", 3, R"({"kind":"Window","label":"other"})");
  listen("e", 4, R"({"kind":"AnyLabel","label":"main"})");
  listen("e", 5, R"({"kind":"App"})");
  auto heard_by = [&](const EventTarget& target) {
    page.deliveries.clear();
    EXPECT_TRUE(router->emit_to(target, "e", "0"));
    page.drain(router->queue());
    std::vector<std::uint32_t> out;
    for (const auto& d : page.deliveries) out.push_back(d.callback);
    return out;
  };
  using K = EventTarget::Kind;
  // Delivery order follows the order the listeners were added.
  EXPECT_EQ(heard_by({K::any, ""}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // The `Window "main"` listener (2) hears a window target, the `AnyLabel "main"` listener (4)
  // hears it as well, and the `App` listener (5) does not.
  EXPECT_EQ(heard_by({K::window, "main"}), (std::vector<std::uint32_t>{1, 2, 4}));
  // A webview target named "main" reaches the `AnyLabel` listener but not the `Window` one.
  EXPECT_EQ(heard_by({K::webview, "main"}), (std::vector<std::uint32_t>{1, 4}));
  // An `AnyLabel` target "other" reaches the `Window "other"` listener (3).
  EXPECT_EQ(heard_by({K::any_label, "other"}), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(heard_by({K::app, ""}), (std::vector<std::uint32_t>{1, 5}));
}

TEST_F(BridgeRouterTest, EventsFromManyThreadsKeepEachThreadsOrder) {
  listen("burst", 9);
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread emits `[t,i]` for i from 0 to 2499; threads interleave freely, but within one
    // thread the queue must keep order.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)router->emit("burst", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
    });
  }
  for (auto& t : threads) t.join();
  page.drain(router->queue());
  ASSERT_EQ(page.deliveries.size(), static_cast<std::size_t>(kThreads * kEach));
  // `next[t]` is the i expected next from thread t; any delivery out of order within a thread
  // fails at once.
  std::vector<int> next(kThreads, 0);
  for (const auto& d : page.deliveries) {
    const auto& p = d.data.find("payload")->as_array();
    const auto t = p[0].as_u64();
    ASSERT_EQ(p[1].as_u64(), static_cast<std::uint64_t>(next[t])) << "thread " << t;
    ++next[t];
  }
  // All 10,000 deliveries were queued before the drain, and the test allows at most two batches
  // for them under the 1 MiB limit.
  EXPECT_LE(page.batches, 2u) << "what was queued meanwhile goes out together";
}

TEST_F(BridgeRouterTest, AChannelDeliversIndexedMessagesThenItsEnd) {
  std::shared_ptr<bridge::DataChannel> channel;
  router->set_own_commands([&](bridge::Invocation inv) {
    // `__CHANNEL__:77` resolves to a channel whose messages go to page callback 77.
    auto resolved = inv.channels(*std::get<json::Value>(inv.body).find("onVideo"));
    EXPECT_TRUE(resolved) << resolved.error().to_string();
    if (resolved) channel = *resolved;
    inv.reply.resolve("null");
    return true;
  });
  ASSERT_TRUE(answer_of("multi_open", R"({"onVideo":"__CHANNEL__:77"})"));
  ASSERT_TRUE(channel);
  std::thread sender([&] {
    // ASSERT inside the thread's lambda only leaves the lambda; the join below still runs.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(channel->send(std::to_string(i)));
  });
  sender.join();
  channel.reset();  // the command's last holder lets go: the channel ends
  // The 64 KiB limit forces the 10,001 deliveries into several scripts, which the last check below
  // requires.
  page.drain(router->queue(), 64 * 1024);
  const auto got = page.to(77);
  ASSERT_EQ(got.size(), 10001u);
  for (std::size_t i = 0; i < 10000; ++i) {
    // Each message carries its index, counting from 0 in send order, beside the message text.
    ASSERT_EQ(testing::to_text(got[i].data), R"({"index":)" + std::to_string(i) + R"(,"message":)" + std::to_string(i) + "}");
  }
  // The end takes the next index, 10000, and no message.
  EXPECT_EQ(testing::to_text(got[10000].data), R"({"index":10000,"end":true})");
  EXPECT_GT(page.batches, 2u) << "the script size limit splits the deliveries";
}

TEST_F(BridgeRouterTest, ChannelReferencesAreChecked) {
  struct Case {
    json::Value value;
    bool ok;
  };
  // The text must be the exact prefix followed by digits only: empty, trailing letters, a sign,
  // and a number too large for a `std::uint32_t` (the callback type here) are all refused, as are
  // non-strings.
  const Case cases[] = {
      {json::Value("__CHANNEL__:5"), true},  {json::Value("__CHANNEL__:"), false},
      {json::Value("__CHANNEL__:5x"), false}, {json::Value("__CHANNEL__:-5"), false},
      {json::Value("__CHANNEL__:99999999999"), false}, {json::Value("5"), false},
      {json::Value(std::uint64_t{5}), false}, {json::Value(json::Object{{"__channel", "x"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_channel_reference(c.value).has_value(), c.ok) << testing::to_text(c.value);
  EXPECT_EQ(read_channel_reference(json::Value("nope")).error().to_string(),
            R"(invalid type: string "nope", expected a channel reference "__CHANNEL__:<id>")");
}

TEST_F(BridgeRouterTest, WhenThePageGoesItsChannelsListenersHandlesAndQueueGoToo) {
  struct Held final : Resource {
    // Records how many times `close` runs, so the test can check each held resource is closed
    // exactly once when the page goes.
    explicit Held(int& n) : closed(n) {}
    void close() override { ++closed; }
    int& closed;
  };
  int closed = 0;
  router->resources().add(std::make_shared<Held>(closed));
  auto plugin = std::make_shared<ScriptedPlugin>("fs", [](std::string_view, bridge::Invocation&, PluginContext&) { return false; });
  router->add_plugin(plugin);
  std::shared_ptr<bridge::DataChannel> channel;
  router->set_own_commands([&](bridge::Invocation inv) {
    // The reference is fixed here, not read from the body; the result is dereferenced without a
    // check, so the call must resolve.
    channel = *inv.channels(json::Value("__CHANNEL__:3"));
    inv.reply.resolve("null");
    return true;
  });
  ASSERT_TRUE(answer_of("multi_open"));
  listen("e", 4);
  // These two deliveries and the pending reply sit in the queue when the page goes.
  ASSERT_TRUE(channel->send("1"));
  ASSERT_TRUE(router->emit("e", "1"));
  auto pending_reply = call("multi_open");  // answered, then the page goes before it drains

  router->page_gone();
  // After the page has gone the channel refuses to send and says why.
  auto sent = channel->send("2");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), channel_gone_text);
  // Emitting still succeeds, but the listeners went with the page, so nothing is queued.
  EXPECT_TRUE(router->emit("e", "2"));
  channel.reset();
  page.drain(router->queue());
  // The message, the event and the channel's end queued for the old page are all dropped.
  EXPECT_TRUE(page.deliveries.empty()) << "nothing reaches the new page";
  // The reply to the call made before the page went still runs its answer function.
  EXPECT_TRUE(pending_reply->has_value()) << "replies are still answered";
  EXPECT_EQ(router->listener_count(), 0u);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(router->resources().size(), 0u);
  EXPECT_EQ(plugin->gone, 1);
}

TEST_F(BridgeRouterTest, RepliesKeepTheirPlaceBehindEventsQueuedBeforeThem) {
  listen("before", 5);
  // The emit happens inside the handler, before the reply, so its script is queued ahead of the
  // reply.
  router->set_own_commands([&](bridge::Invocation inv) {
    (void)router->emit("before", "1");
    inv.reply.resolve("2");
    return true;
  });
  std::vector<std::string> order;
  PageCall c{"multi_list", std::string("{}"), "{}", kMainWindow,
             [&](bridge::Answer a) { order.push_back("reply " + *a); }};
  router->handle_call(std::move(c));
  (void)router->emit("before", "3");
  // The shell sends the scripts before a waiting reply without waiting for the page to run them.
  std::vector<bool> waiting;
  // Takes the ordered lane by hand so `holds_action` can be read before each take.
  while (true) {
    waiting.push_back(router->queue().holds_action());
    auto batch = router->queue().take(1 << 20);
    if (!batch) break;
    if (batch->action) {
      batch->action();
    } else {
      order.push_back("script " + std::to_string(batch->deliveries));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"script 1", "reply 2", "script 1"}));
  // Read before each of the four takes: the reply is waiting before the first script and before
  // itself, and no longer once it has been taken, including on the final empty take.
  EXPECT_EQ(waiting, (std::vector<bool>{true, true, false, false}));
}

TEST_F(BridgeRouterTest, TheQueueWakesTheMainThreadWhenItStopsBeingEmptyOrAReplyJoinsIt) {
  listen("e", 1);
  const int before = wakes;
  // The first emit finds the queue empty and wakes; the other 99 join a queue that is not empty
  // and do not.
  for (int i = 0; i < 100; ++i) (void)router->emit("e", "0");
  EXPECT_EQ(wakes, before + 1);
  page.drain(router->queue());
  (void)router->emit("e", "0");
  EXPECT_EQ(wakes, before + 2);
  // The page's scripts may all be under way, so nothing else would run the drain: a reply behind
  // queued events wakes it, once however many follow.
  router->queue().push_action([] {});
  EXPECT_EQ(wakes, before + 3);
  router->queue().push_action([] {});
  (void)router->emit("e", "0");
  // A second reply and another event join while a reply already waits: no wake.
  EXPECT_EQ(wakes, before + 3);
  page.drain(router->queue());
  (void)router->emit("e", "0");
  router->queue().push_action([] {});
  // The emit into the drained queue wakes once, and the reply behind it wakes again.
  EXPECT_EQ(wakes, before + 5);
  router->close();
  // Once closed, the queue refuses a callback for the current generation and returns false.
  EXPECT_FALSE(router->queue().push_callback(router->queue().generation(), 1, "0"));
  router->queue().push_action([] {});
  EXPECT_EQ(wakes, before + 5) << "a closed queue takes nothing and wakes no one";
}

// A download's chunks yield to everything else the page is sent: the picture's channel, other
// events and replies queued after them go first, while the chunks keep their own order.
TEST_F(BridgeRouterTest, DownloadChunksYieldToEverythingElseAndKeepTheirOrder) {
  // Events of this name go to the bulk lane, which `take` never returns from.
  constexpr std::string_view kChunk = "multi-file-transfer-chunk-event";
  listen(std::string(kChunk), 1);
  listen("multi-file-op-event", 2);
  const int before = wakes;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(router->emit(kChunk, R"({"offset":)" + std::to_string(i) + "}"));
  EXPECT_EQ(wakes, before + 1) << "chunks into an empty queue wake the drain once";
  (void)router->emit("multi-file-op-event", R"({"n":1})");
  // A channel message for channel 7 that belongs to the current page generation.
  DeliveryQueue::ChannelState video{7, router->queue().generation()};
  ASSERT_TRUE(router->queue().push_channel_message(video, R"("frame")"));
  std::vector<std::string> order;
  router->queue().push_action([&] { order.push_back("reply"); });
  EXPECT_EQ(wakes, before + 2) << "the reply wakes the drain even with chunks waiting";

  auto first = router->queue().take(1 << 20);
  ASSERT_TRUE(first);
  // Both go out in one script, ahead of the five chunks queued before them.
  EXPECT_EQ(first->deliveries, 2u) << "the op event and the frame, not the chunks queued before them";
  ASSERT_TRUE(router->queue().take(1 << 20)->action);
  EXPECT_FALSE(router->queue().take(1 << 20)) << "chunks never come out of the ordered lane";
  // A batch of chunks stops at its size (one chunk at least), and the next goes on from there.
  const std::size_t one_chunk =
      std::string_view(R"({"event":"multi-file-transfer-chunk-event","id":1,"payload":{"offset":0}})").size();
  const std::size_t two_chunks = 2 * (one_chunk + 40);
  std::vector<std::size_t> sizes;
  while (auto bulk = router->queue().take_bulk(two_chunks)) sizes.push_back(bulk->deliveries);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_TRUE(router->queue().empty());

  // In order, across batches; a page that goes takes its waiting chunks with it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(router->emit(kChunk, R"({"offset":)" + std::to_string(i) + "}"));
  // The small limit splits the chunks over several bulk batches; the offsets show their order
  // holds across them.
  page.drain(router->queue(), two_chunks);
  std::vector<std::uint64_t> offsets;
  for (const auto& d : page.to(1)) offsets.push_back(d.data.find("payload")->find("offset")->as_u64());
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(router->emit(kChunk, R"({"offset":5})"));
  // A new generation drops the chunk still waiting for the old page.
  router->queue().next_generation();
  EXPECT_FALSE(router->queue().take_bulk(1 << 20));
  EXPECT_TRUE(router->queue().empty());
}

// A bulk script goes to the page with each chunk's base64 text beside it: the function script
// reads the texts from its argument in the order they are given.
TEST(SplitBulkScript, TakesEachChunksTextOutOfTheScriptInOrder) {
  // Bulk scripts are built with `append_delivery` exactly as the queue builds them, then split.
  const std::string prologue(DeliveryQueue::script_prologue);
  const std::string epilogue(DeliveryQueue::script_epilogue);
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::optional<std::string> calls;  // the function's body between prologue and epilogue
    std::string texts;
    std::vector<std::uint64_t> lengths;
  };
  // Each `bytes_b64` string is replaced by `b[i]`, its text is appended to `texts`, and its length
  // goes to `lengths`; with "AAEC" and "Aw==" that gives "AAECAw==" and {4, 4}.
  const std::vector<Case> cases = {
      {"two chunks",
       {R"({"session_id":"s","offset":0,"bytes_b64":"AAEC","eof":false})",
        R"({"session_id":"s","offset":3,"bytes_b64":"Aw==","eof":true})"},
       R"(try{r(1,{"session_id":"s","offset":0,"bytes_b64":b[0],"eof":false})}catch(e){console.error(e)})"
       R"(try{r(1,{"session_id":"s","offset":3,"bytes_b64":b[1],"eof":true})}catch(e){console.error(e)})",
       "AAECAw==",
       {4, 4}},
      {"an empty chunk", {R"({"bytes_b64":"","eof":true})"},
       R"(try{r(1,{"bytes_b64":b[0],"eof":true})}catch(e){console.error(e)})", "", {0}},
      {"the key's text inside a string is not the key",
       {R"({"session_id":"\"bytes_b64\":\"x","bytes_b64":"QQ=="})"},
       R"(try{r(1,{"session_id":"\"bytes_b64\":\"x","bytes_b64":b[0]})}catch(e){console.error(e)})", "QQ==", {4}},
      {"no bytes at all", {R"({"level":3})"}, R"(try{r(1,{"level":3})}catch(e){console.error(e)})", "", {}},
      {"a text that is not plain base64 stays in the script", {R"({"bytes_b64":"QQ\u003d"})"}, std::nullopt, "", {}},
  };
  // A split that returns no value means the script is not turned into the function form; the last
  // case expects that.
  for (const auto& c : cases) {
    std::string script = prologue;
    for (const auto& p : c.payloads) DeliveryQueue::append_delivery(script, 1, p);
    script += epilogue;
    auto split = split_bulk_script(script);
    ASSERT_EQ(split.has_value(), c.calls.has_value()) << c.name;
    if (!split) continue;
    // The function form wraps the whole script, prologue and epilogue included, as
    // `(function(b){...})`, so `b` holds the texts.
    EXPECT_EQ(split->function_script, "(function(b){" + prologue + *c.calls + epilogue + "})") << c.name;
    EXPECT_EQ(split->texts, c.texts) << c.name;
    EXPECT_EQ(split->lengths, c.lengths) << c.name;
  }
}

TEST_F(BridgeRouterTest, AnAnswerIsDeliveredOnce) {
  router->add_plugin(std::make_shared<ScriptedPlugin>(
      "app", [](std::string_view, bridge::Invocation& inv, PluginContext&) {
        inv.reply.resolve(R"("0.7.1")");
        return false;  // answered and then claims not to know the command: the first answer stands
      }));
  int answers = 0;
  // The router would answer "not found" for the false return; the counter shows only the plugin's
  // own answer arrives.
  router->handle_call(PageCall{"plugin:app|version", std::string("{}"), "{}", kMainWindow, [&](bridge::Answer a) {
                                 ++answers;
                                 EXPECT_EQ(a, bridge::Answer(R"("0.7.1")"));
                               }});
  page.drain(router->queue());
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace pv::viewer_app::shell
