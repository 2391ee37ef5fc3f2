/*
 * Provides the fakes the session tests run against. ScriptedAttempt hands out an AttemptFn: each
 * call takes the next queued step, or the fallback, and records the call. It then runs that step
 * as a coroutine over a Shared block. Every frame and every test-side method uses that block under
 * one mutex and condition variable. WaitingEmitter records emitted events so a test can wait on
 * them, and status_events and lifecycle_events parse those payloads back. SessionsFixture builds
 * managed state, a runtime and a dispatcher with the session commands installed over these fakes,
 * and tears them down runtime first.
 */
#include "sessions_test_support.h"

#include <thread>

#include "pv/json/parse.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app::sessions::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// Every attempt frame and every test-side method lock mu here. Each change a waiter checks is
// followed by notify_all on cv.
struct ScriptedAttempt::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<AttemptStep> steps;             // guarded by mu
  std::vector<AttemptCall> calls;            // guarded by mu
  // Frames between a LiveGuard's construction and its destruction.
  int live = 0;                              // guarded by mu
  // Attempts that have stored their taken input and files.
  std::size_t started = 0;                   // guarded by mu
  // One sender per attempt still waiting in its hold; release() empties it.
  std::vector<rt::OneshotSender<bool>> holds;  // guarded by mu
};

namespace {

// Counts the attempt frames that exist.
class LiveGuard {
 public:
  // Notifies so wait_for_live sees the new count.
  explicit LiveGuard(std::shared_ptr<ScriptedAttempt::Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->live;
    shared_->cv.notify_all();
  }
  // Runs when the coroutine frame is destroyed, whether the step ended or the task was aborted
  // mid-hold, so live always falls back.
  ~LiveGuard() {
    std::lock_guard lock(shared_->mu);
    --shared_->live;
    shared_->cv.notify_all();
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  std::shared_ptr<ScriptedAttempt::Shared> shared_;
};

// Plays one step in the order AttemptStep describes. Every event goes through the sink the runner
// gave, so the runner's own reporting of each event is what tests observe.
asio::awaitable<Result<void>> play(std::shared_ptr<ScriptedAttempt::Shared> shared,
                                   std::shared_ptr<ManualSessionClock> clock, AttemptStep step, std::size_t index,
                                   viewer_core::EventSinkPtr events, SessionInputReceiver& input,
                                   SessionFileReceiver& files) {
  // Made first, so the frame counts as live for its whole run, including any hold.
  LiveGuard live(shared);
  events->on_event(viewer_core::SessionEvent::Connecting{});
  if (step.pair) events->on_event(viewer_core::SessionEvent::Paired{});
  for (auto& event : step.host_events) events->on_event(std::move(event));
  std::vector<proto::InputEvent> taken_input;
  while (auto e = input.try_recv()) taken_input.push_back(std::move(*e));
  std::vector<proto::FileStreamClient> taken_files;
  while (auto m = files.try_recv()) taken_files.push_back(std::move(*m));
  std::optional<rt::OneshotReceiver<bool>> hold;
  {
    std::lock_guard lock(shared->mu);
    // fn() reserved this index when it recorded the call, so the slot exists.
    shared->calls[index].input_taken = std::move(taken_input);
    shared->calls[index].files_taken = std::move(taken_files);
    // Registered together with the start, so a release() that follows wait_for_started() finds it.
    if (step.hold) {
      auto [tx, rx] = rt::oneshot_channel<bool>();
      shared->holds.push_back(std::move(tx));
      hold.emplace(std::move(rx));
    }
    // Raised only after input, files and the hold are stored. A test that waited for started can
    // read input_taken and call release().
    ++shared->started;
    shared->cv.notify_all();
  }
  // The clock moves before any hold, so a holding attempt has already used its run time.
  if (step.runs_for.count() > 0) clock->advance(step.runs_for);
  // The value sent is ignored; the step goes on once release() sends. Without a release, it waits
  // until its task is aborted.
  if (hold) (void)co_await hold->recv();
  if (step.error) co_return fail(std::move(*step.error));
  co_return Result<void>();
}

}  // namespace

// Each ScriptedAttempt owns a fresh Shared block; the functions it hands out share it.
ScriptedAttempt::ScriptedAttempt(std::shared_ptr<ManualSessionClock> clock, AttemptStep fallback)
    : clock_(std::move(clock)), fallback_(std::move(fallback)), shared_(std::make_shared<Shared>()) {}

void ScriptedAttempt::push(AttemptStep step) {
  std::lock_guard lock(shared_->mu);
  shared_->steps.push_back(std::move(step));
}

// The lambda captures the block, clock and fallback by value, so the returned function keeps
// working after this object is gone.
AttemptFn ScriptedAttempt::fn() {
  return [shared = shared_, clock = clock_, fallback = fallback_](
             viewer_core::EventSinkPtr events, viewer_core::VideoSinkPtr, SessionInputReceiver& input,
             SessionFileReceiver& files, conductor::JoinData join, udp::endpoint relay_addr,
             std::optional<viewer_core::RelayFingerprint> fingerprint) {
    // A copy for each call, so the fallback can be played any number of times.
    AttemptStep step = fallback;
    std::size_t index = 0;
    {
      std::lock_guard lock(shared->mu);
      if (!shared->steps.empty()) {
        step = std::move(shared->steps.front());
        shared->steps.pop_front();
      }
      // Taken under the same lock as the push, so concurrent attempts get distinct slots; e.g. the
      // third call gets index 2.
      index = shared->calls.size();
      // input_taken and files_taken stay empty until play fills them.
      shared->calls.push_back(AttemptCall{std::move(join), relay_addr, fingerprint, {}, {}});
      shared->cv.notify_all();
    }
    // The coroutine runs when the runner awaits it; the call is already recorded by then.
    return play(shared, clock, std::move(step), index, std::move(events), input, files);
  };
}

std::vector<AttemptCall> ScriptedAttempt::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}

bool ScriptedAttempt::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // Returns the predicate's value, so false means fewer than count calls by the timeout.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->calls.size() >= count; });
}

int ScriptedAttempt::live() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

bool ScriptedAttempt::wait_for_live(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // Compares exactly, so a test can wait for the count to fall back to zero.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->live == count; });
}

bool ScriptedAttempt::wait_for_started(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->started >= count; });
}

// Senders are swapped out under the lock and sent outside it. Holds registered after this call
// wait for the next release().
void ScriptedAttempt::release() {
  std::vector<rt::OneshotSender<bool>> holds;
  {
    std::lock_guard lock(shared_->mu);
    holds.swap(shared_->holds);
  }
  for (auto& h : holds) (void)std::move(h).send(true);
}

// Notifies after unlocking, so woken waiters can take the lock at once.
Result<void> WaitingEmitter::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Emitted{std::string(event), std::move(payload_json)});
  }
  cv_.notify_all();
  return {};
}

std::vector<Emitted> WaitingEmitter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// done runs under the lock against the current events on every wakeup.
bool WaitingEmitter::wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(events_); });
}

namespace {

// Absent when the key is missing or not a string, so a number reads as absent.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

}  // namespace

// Reads both status event names in emission order. An unparseable payload adds a non-fatal failure
// and is skipped. A missing status reads as "?". relay_name is set only when "relay" is an object,
// and remaining only when the value is not null.
std::vector<StatusEvent> status_events(const std::vector<Emitted>& events) {
  std::vector<StatusEvent> out;
  for (const auto& e : events) {
    if (e.name != "multi-session-event" && e.name != "session-event") continue;
    auto v = json::parse(e.payload);
    if (!v) {
      ADD_FAILURE() << "unreadable payload " << e.payload;
      continue;
    }
    StatusEvent s;
    s.status = text_member(*v, "status").value_or("?");
    s.message = text_member(*v, "message");
    s.path = text_member(*v, "path");
    if (const json::Value* relay = v->find("relay"); relay != nullptr && relay->is_object()) {
      s.relay_name = text_member(*relay, "display_name");
    }
    s.session_id = text_member(*v, "session_id");
    if (const json::Value* r = v->find("reconnect_remaining_secs"); r != nullptr && !r->is_null()) {
      s.remaining = r->as_u64();
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> statuses(const std::vector<Emitted>& events) {
  std::vector<std::string> out;
  for (const auto& s : status_events(events)) out.push_back(s.status);
  return out;
}

// Keeps only lifecycle events whose session_id matches; a payload without one reads as "?" and is
// dropped unless "?" was asked for.
std::vector<LifecycleEvent> lifecycle_events(const std::vector<Emitted>& events, const std::string& session_id) {
  std::vector<LifecycleEvent> out;
  for (const auto& e : events) {
    if (e.name != "multi-session-lifecycle") continue;
    auto v = json::parse(e.payload);
    if (!v) {
      ADD_FAILURE() << "unreadable payload " << e.payload;
      continue;
    }
    LifecycleEvent l;
    l.session_id = text_member(*v, "session_id").value_or("?");
    if (l.session_id != session_id) continue;
    l.status = text_member(*v, "status").value_or("?");
    l.error = text_member(*v, "error");
    l.target_device_id = text_member(*v, "target_device_id");
    l.payload = e.payload;
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> lifecycle_statuses(const std::vector<Emitted>& events, const std::string& session_id) {
  std::vector<std::string> out;
  for (const auto& l : lifecycle_events(events, session_id)) out.push_back(l.status);
  return out;
}

// Polls every 2ms and checks pred before the deadline, so even a zero timeout evaluates it once.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The counter is a shared pointer, so copies of the function count together. n is the zero-based
// index of this lookup. With no answer scripted, each lookup fails but still counts.
HostLookup FakeLookup::fn() const {
  return [answer = answer, calls = calls](std::string_view addr) -> Result<std::vector<udp::endpoint>> {
    const int n = calls->fetch_add(1);
    if (!answer) return fail("no lookup scripted");
    return answer(addr, n);
  };
}

// app_data is loaded from the fixture's context before it is managed, and the commands are
// installed over services() once the dispatcher exists.
void SessionsFixture::SetUp() {
  app_data = load_app_data(context);
  managed->manage(app_data);
  managed->manage(std::make_shared<NativeWsState>(0, "test-token"));
  managed->manage(registry);
  runtime = std::make_unique<bridge::AsyncRuntime>(bridge::RuntimeOptions{2, 2});
  dispatcher =
      std::make_unique<bridge::CommandDispatcher>(bridge::AppHandle{emitter, context}, managed, *runtime);
  install_session_commands(*dispatcher, services());
}

void SessionsFixture::TearDown() {
  // SetUp did not reach the runtime, so there is nothing to tear down.
  if (!runtime) return;
  // The runtime stops before the registry is cleared and the dispatcher is destroyed, so no task
  // still runs against them.
  runtime->shutdown();
  registry->clear();
  dispatcher.reset();
  runtime.reset();
}

SessionServices SessionsFixture::services() const {
  // A new clipboard watcher each call. attempts->fn() shares the script, so steps pushed later
  // still apply.
  return SessionServices{attempts->fn(), clock, lookup.fn(), std::make_shared<IdleClipboardWatcher>()};
}

std::optional<bridge::testing::AnswerBox> SessionsFixture::send(const std::string& command,
                                                                 const std::string& args_json) {
  // Duplicate keys keep the last value. Unparseable args record a failure and send a null body.
  auto args = json::parse(args_json, json::DuplicateKeys::last_wins);
  EXPECT_TRUE(args) << args_json;
  bridge::testing::AnswerBox box;
  bridge::Invocation inv;
  inv.command = command;
  inv.body = args ? *args : json::Value();
  // Resolves {"__channel":"<name>"} to the fixture's collecting channel of that name, made on
  // first use; any other value fails.
  inv.channels = [this](const json::Value& v) -> Result<std::shared_ptr<bridge::DataChannel>> {
    const json::Value* name = v.is_object() ? v.find("__channel") : nullptr;
    if (name == nullptr || !name->is_string()) return fail("not a channel reference");
    return std::shared_ptr<bridge::DataChannel>(channel(name->as_string()));
  };
  inv.reply = box.reply();
  // false means the dispatcher did not take the command.
  if (!dispatcher->dispatch_command(std::move(inv))) return std::nullopt;
  return box;
}

std::string SessionsFixture::answer_text(bridge::testing::AnswerBox& box, std::chrono::milliseconds timeout) {
  auto answer = box.wait(timeout);
  if (!answer) return "<no answer>";
  // Three outcomes: "<no answer>" on timeout, "ok " with the JSON text, or "err " with the error
  // text.
  return *answer ? "ok " + **answer : "err " + answer->error();
}

std::string SessionsFixture::call(const std::string& command, const std::string& args_json) {
  auto box = send(command, args_json);
  if (!box) return "not handled";
  return answer_text(*box, 10s);
}

std::string SessionsFixture::open_code_session(const std::string& session_id, const std::string& code) {
  // The target device id is "dev-" followed by the session id, e.g. "dev-s1".
  return call("multi_open", R"({"sessionId":")" + session_id + R"(","targetDeviceId":"dev-)" + session_id +
                                R"(","args":{"mode":"code","relay_addr":"127.0.0.1:7000","code":")" + code +
                                R"("},"onVideo":{"__channel":"video"}})");
}

std::optional<rt::AbortHandle> SessionsFixture::driver_of(const std::string& session_id) {
  // Reads the entry under the registry's own access; a missing session gives nothing.
  return registry->with_session(session_id, [](SessionEntry* e) -> std::optional<rt::AbortHandle> {
    if (e == nullptr) return std::nullopt;
    return e->driver_task;
  });
}

std::shared_ptr<CollectingChannel> SessionsFixture::channel(const std::string& name) {
  std::lock_guard lock(channels_mu_);
  // operator[] inserts an empty pointer for a new name; it is filled once and reused after.
  auto& ch = channels_[name];
  if (!ch) ch = std::make_shared<CollectingChannel>();
  return ch;
}

}  // namespace pv::viewer_app::sessions::testing
