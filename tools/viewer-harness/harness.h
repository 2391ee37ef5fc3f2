#pragma once
// viewer-harness: the application core without a window, driven over standard input and output
// with one JSON object per line. A transport over the same command dispatcher as the window
// shell: requests become invocations, answers become `ok`/`err` lines, front-end events and data
// channel messages become lines of their own.
//
// Lines in:  {"id":N,"cmd":"<command>","args":{...}}    ("args" may be left out: no arguments)
//            {"id":N,"cmd":"harness.quit"}              (or end of input)
// Lines out: {"ready":true}  first
//            {"id":N,"ok":<result>} | {"id":N,"err":"<text>"}
//            {"event":"<name>","payload":<payload>}
//            {"channel":"<name>","message":<message>}    for an argument {"__channel":"<name>"}
// A line that is not such a request is answered with an `err` line (with "id":null when no id
// could be read); blank lines are skipped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pv/json/value.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/event_emitter.h"
#include "pv/viewer_app/bridge/invocation.h"

namespace pv::harness {

// Writes whole lines to a file descriptor: one write per line under a lock, so lines from the
// main thread and from runtime workers never interleave. Failed writes (a closed pipe) are dropped.
class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  // `line` without its line break.
  void write_line(std::string line);

 private:
  std::mutex mu_;  // serialises writes from every thread
  int fd_;
};

// The compact JSON of a request id (a number or a text, echoed as received).
std::string id_json(const json::Value& id);
std::string ok_line(const json::Value& id, std::string_view result_json);
std::string err_line(const json::Value& id, std::string_view text);
std::string event_line(std::string_view event, std::string_view payload_json);
std::string channel_line(std::string_view channel, std::string_view message_json);

// One request line read.
struct Request {
  json::Value id;
  std::string cmd;
  json::Value args;  // an empty object when the line had none
};
// A line that is not a request: what to answer.
struct BadRequest {
  json::Value id;  // null when no usable id was found
  std::string error;
};
struct BlankLine {};
std::variant<Request, BadRequest, BlankLine> parse_request(std::string_view line);

inline constexpr std::string_view quit_command = "harness.quit";

class HarnessEmitter final : public viewer_app::bridge::EventEmitter {
 public:
  explicit HarnessEmitter(LineOutput& out) : out_(out) {}
  Result<void> emit(std::string_view event, std::string payload_json) override;

 private:
  LineOutput& out_;
};

// A data channel argument {"__channel":"<name>"}; each message becomes a `channel` line.
class HarnessChannel final : public viewer_app::bridge::DataChannel {
 public:
  HarnessChannel(LineOutput& out, std::string name) : out_(out), name_(std::move(name)) {}
  Result<void> send(std::string json) override;

 private:
  LineOutput& out_;
  const std::string name_;
};

// Reads {"__channel":"<name>"} into a channel writing to `out`.
viewer_app::bridge::ChannelResolver channel_resolver(LineOutput& out);

// Runs requests from `in` through the dispatcher until end of input or harness.quit. Lives on the
// thread that calls run() (the main thread: synchronous commands run there).
class Session {
 public:
  Session(LineOutput& out, viewer_app::bridge::CommandDispatcher& dispatcher) : out_(out), dispatcher_(dispatcher) {}

  // What ended the input: end of input, or the quit request (with its id, to answer once the core
  // has shut down).
  struct Ended {
    std::optional<json::Value> quit_id;
  };
  Ended run(std::istream& in);

  // Waits until every dispatched command has answered; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  [[nodiscard]] std::size_t pending() const;

 private:
  void dispatch(Request request);

  LineOutput& out_;
  viewer_app::bridge::CommandDispatcher& dispatcher_;
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;  // guarded by mu: dispatched and not yet answered
  };
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();  // shared with the reply sinks
};

}  // namespace pv::harness
