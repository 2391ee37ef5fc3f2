#pragma once
// A transport for the bridge tests: replies whose answers are captured and counted, an event
// emitter that records, a data channel that records, and a fixture with the application's managed
// state in a private folder over the fake credential store.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/state/app_data.h"
#include "state_test_support.h"

namespace pv::viewer_app::bridge::testing {

using namespace std::chrono_literals;

// Collects the answers of one reply; any thread may answer.
class AnswerBox {
 public:
  Reply reply() {
    return Reply([self = shared()](Answer a) {
      std::lock_guard lock(self->mu);
      self->answers.push_back(std::move(a));
      self->cv.notify_all();
    });
  }
  // The first answer, waiting up to `timeout`.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->answers.empty(); })) return std::nullopt;
    return state_->answers.front();
  }
  std::size_t count() const {
    std::lock_guard lock(state_->mu);
    return state_->answers.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;  // guarded by mu
  };
  std::shared_ptr<State> shared() { return state_; }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RecordingEmitter final : public EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
};

class RecordingChannel final : public DataChannel {
 public:
  explicit RecordingChannel(std::string channel_name) : name(std::move(channel_name)) {}
  Result<void> send(std::string json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(json));
    return {};
  }
  const std::string name;

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// The answer of one call and whether the dispatcher knew the command.
struct CallOutcome {
  bool handled = false;
  std::optional<Answer> answer;  // nothing when unanswered within the wait
};

inline std::string ok_text(const CallOutcome& c) {
  if (!c.answer) return "<no answer>";
  return *c.answer ? "ok " + **c.answer : "err " + c.answer->error();
}

struct BridgeFixture : viewer_app::testing::StateFixture {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  std::shared_ptr<AppData> app_data;
  std::unique_ptr<AsyncRuntime> runtime;
  std::unique_ptr<CommandDispatcher> dispatcher;

  void SetUp() override { start(); }
  void TearDown() override {
    if (runtime) runtime->shutdown();
  }

  void start() {
    app_data = load_app_data(context);
    managed->manage(app_data);
    runtime = std::make_unique<AsyncRuntime>(RuntimeOptions{2, 2});
    dispatcher = std::make_unique<CommandDispatcher>(AppHandle{emitter, context}, managed, *runtime);
  }

  CallOutcome call_body(const std::string& command, CommandBody body, std::chrono::milliseconds wait = 20s) {
    AnswerBox box;
    Invocation inv;
    inv.command = command;
    inv.body = std::move(body);
    inv.channels = [](const json::Value& v) -> Result<std::shared_ptr<DataChannel>> {
      const json::Value* name = v.is_object() ? v.find("__channel") : nullptr;
      if (name == nullptr || !name->is_string()) return fail("not a channel reference");
      return std::make_shared<RecordingChannel>(name->as_string());
    };
    inv.reply = box.reply();
    CallOutcome out;
    out.handled = dispatcher->dispatch_command(std::move(inv));
    if (out.handled) out.answer = box.wait(wait);
    EXPECT_LE(box.count(), 1u) << command << " answered more than once";
    return out;
  }

  CallOutcome call(const std::string& command, const std::string& args_json, std::chrono::milliseconds wait = 20s) {
    auto args = json::parse(args_json, json::DuplicateKeys::last_wins);
    EXPECT_TRUE(args) << args_json;
    return call_body(command, args ? *args : json::Value(), wait);
  }
};

}  // namespace pv::viewer_app::bridge::testing
