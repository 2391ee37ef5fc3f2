#pragma once
// Pieces shared by the supervisor's tests: a scripted stand-in for the connection attempt, an
// event emitter that can be waited on, the status events read back from their payloads, and a
// fixture holding the application's managed state with the session commands installed over fake
// services.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_test_support.h"
#include "pv/viewer_app/sessions/session_clock_manual.h"
#include "pv/viewer_app/sessions/session_commands.h"
#include "pv/viewer_app/sessions/session_registry.h"
#include "pv/viewer_app/sessions/session_runner.h"
#include "pv/viewer_app/sessions/session_services.h"

namespace pv::viewer_app::sessions::testing {

using namespace std::chrono_literals;

// The test name of a parameter record with a `name` field.
template <class P>
std::string param_name(const ::testing::TestParamInfo<P>& param) {
  return param.param.name;
}

// What one scripted attempt does, in this order: reports Connecting (as every real attempt
// does first), reports Paired when asked and then the host's events it is given, takes whatever
// input and file messages are queued, lets the manual clock run on, waits until released when
// asked, and ends.
struct AttemptStep {
  bool pair = false;
  std::chrono::seconds runs_for{0};  // manual clock time the attempt takes
  bool hold = false;                 // wait until ScriptedAttempt::release(); an unreleased hold waits until aborted
  std::optional<Error> error;        // the attempt's error; none: a clean end
  std::vector<viewer_core::SessionEvent> host_events{};  // reported after Paired

  static AttemptStep fails(std::string text) { return AttemptStep{false, {}, false, Error(std::move(text))}; }
  static AttemptStep fails(Error error) { return AttemptStep{false, {}, false, std::move(error)}; }
  static AttemptStep pairs_then_fails(std::string text, std::chrono::seconds runs_for = {}) {
    return AttemptStep{true, runs_for, false, Error(std::move(text))};
  }
  static AttemptStep holds_then_fails(std::string text) { return AttemptStep{false, {}, true, Error(std::move(text))}; }
  static AttemptStep holds() { return AttemptStep{true, {}, true, std::nullopt}; }
  static AttemptStep ends_cleanly(bool paired = true) { return AttemptStep{paired, {}, false, std::nullopt}; }
};

// One attempt as the runner started it.
struct AttemptCall {
  conductor::JoinData join;
  boost::asio::ip::udp::endpoint relay_addr;
  std::optional<viewer_core::RelayFingerprint> fingerprint;
  std::vector<proto::InputEvent> input_taken;       // queued when the attempt started
  std::vector<proto::FileStreamClient> files_taken;  // likewise
};

// Plays one step per attempt, in order; once the steps are used up, every attempt plays
// `fallback`. Any thread may call its methods.
class ScriptedAttempt : public std::enable_shared_from_this<ScriptedAttempt> {
 public:
  explicit ScriptedAttempt(std::shared_ptr<ManualSessionClock> clock, AttemptStep fallback = AttemptStep::holds());

  void push(AttemptStep step);
  AttemptFn fn();

  [[nodiscard]] std::vector<AttemptCall> calls() const;
  [[nodiscard]] bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Attempts whose coroutine frame still exists: the runner (or the abort of its task) has not
  // released them yet.
  [[nodiscard]] int live() const;
  [[nodiscard]] bool wait_for_live(int count, std::chrono::milliseconds timeout = 10s) const;
  // Waits until `count` attempts have taken their queued input (and so are running their step).
  [[nodiscard]] bool wait_for_started(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Lets every holding attempt go on.
  void release();

  struct Shared;  // what the attempts' frames hold

 private:
  std::shared_ptr<ManualSessionClock> clock_;
  AttemptStep fallback_;
  std::shared_ptr<Shared> shared_;
};

// One front-end event.
struct Emitted {
  std::string name;
  std::string payload;
};

// Records every event; tests wait for the ones they expect.
class WaitingEmitter final : public bridge::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string payload_json) override;
  [[nodiscard]] std::vector<Emitted> events() const;
  // Waits until `done(events)` holds; false on timeout.
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                  std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Emitted> events_;  // guarded by mu_
};

// A data channel that keeps its messages.
class CollectingChannel final : public bridge::DataChannel {
 public:
  Result<void> send(std::string json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(json));
    return {};
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// A `multi-session-event` / `session-event` payload, read back.
struct StatusEvent {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> path;
  std::optional<std::string> relay_name;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> remaining;
};
// A `multi-session-lifecycle` payload, read back.
struct LifecycleEvent {
  std::string session_id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> target_device_id;
  std::string payload;  // as emitted
};

std::vector<StatusEvent> status_events(const std::vector<Emitted>& events);
std::vector<std::string> statuses(const std::vector<Emitted>& events);
std::vector<LifecycleEvent> lifecycle_events(const std::vector<Emitted>& events, const std::string& session_id);
std::vector<std::string> lifecycle_statuses(const std::vector<Emitted>& events, const std::string& session_id);

// The organisation and the device a ticket session is opened for.
inline constexpr const char* kOrg = "6f1a3c52-0b7e-4d2a-9c1e-2f5b8a7d4e01";
inline constexpr const char* kDevice = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

// Waits until `pred` holds, polling; false on timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// A host lookup that answers from a table and counts its calls.
struct FakeLookup {
  std::function<Result<std::vector<boost::asio::ip::udp::endpoint>>(std::string_view, int call)> answer;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  HostLookup fn() const;
};

// The application's managed state (AppData, NativeWsState, SessionRegistry) in a private folder,
// with the session commands installed over a scripted attempt and a manual clock.
struct SessionsFixture : viewer_app::testing::StateFixture {
  std::shared_ptr<WaitingEmitter> emitter = std::make_shared<WaitingEmitter>();
  std::shared_ptr<bridge::ManagedState> managed = std::make_shared<bridge::ManagedState>();
  std::shared_ptr<AppData> app_data;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::shared_ptr<ManualSessionClock> clock =
      std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::until_advanced);
  std::shared_ptr<ScriptedAttempt> attempts = std::make_shared<ScriptedAttempt>(clock);
  FakeLookup lookup;
  std::unique_ptr<bridge::AsyncRuntime> runtime;
  std::unique_ptr<bridge::CommandDispatcher> dispatcher;

  void SetUp() override;
  void TearDown() override;

  // What install_session_commands gets: the scripted attempt, the manual clock, the fake lookup.
  [[nodiscard]] virtual SessionServices services() const;
  // The answer of one command as "ok <json>" or "err <text>".
  std::string call(const std::string& command, const std::string& args_json);
  // Dispatches a command without waiting for its answer, as the page does; the box gets it.
  // Nothing when the dispatcher does not know the command.
  std::optional<bridge::testing::AnswerBox> send(const std::string& command, const std::string& args_json);
  // A box's answer as call() gives it, waiting up to `timeout`.
  static std::string answer_text(bridge::testing::AnswerBox& box, std::chrono::milliseconds timeout = 20s);
  // multi_open with a code-mode session (valid code, relay 127.0.0.1:7000) and the `onVideo` channel.
  std::string open_code_session(const std::string& session_id, const std::string& code = "123-456-789");
  [[nodiscard]] std::vector<Emitted> events() const { return emitter->events(); }
  // The registered session's driver handle (nothing when not registered).
  std::optional<rt::AbortHandle> driver_of(const std::string& session_id);
  // The data channel the page passed as {"__channel":"<name>"} (made on first use).
  std::shared_ptr<CollectingChannel> channel(const std::string& name);

 private:
  std::mutex channels_mu_;
  std::map<std::string, std::shared_ptr<CollectingChannel>> channels_;  // guarded by channels_mu_
};

}  // namespace pv::viewer_app::sessions::testing
