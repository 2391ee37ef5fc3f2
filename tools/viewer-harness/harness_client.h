#pragma once
// A client of the viewer-harness binary for end-to-end tests and benchmarks: starts the binary as
// a child process with a changed environment, writes request lines to its standard input and
// collects every output line on a reader thread, parsed, in arrival order. Tests look for lines
// with predicates and deadlines; nothing here waits without a bound.
//
//   auto h = HarnessClient::start({.binary = PV_HARNESS_BINARY, .env = {{"PV_CONDUCTOR_URL", url}}}).value();
//   h->wait_ready(10s);
//   auto answer = h->call("multi_list");                   // {"id":N,"ok":...} or {"id":N,"err":...}
//   h->wait_for(is_event("multi-session-event", "s1"), 20s);
//
// Threads: one reader thread per client appends lines; every public method may be called from any
// thread. The destructor ends the child (end of input, then SIGKILL after a grace period) and
// joins the reader. Starting a client makes the process ignore SIGPIPE.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pv/base/error.h"
#include "pv/json/value.h"

namespace pv::harness {

// One output line of the harness.
struct OutputLine {
  std::string text;   // as written, without its line break
  json::Value value;  // the parsed object; null when the line is not JSON
  bool parsed = false;

  // {"event":name,...}: the event's name, or nothing.
  [[nodiscard]] std::optional<std::string_view> event() const;
  // The event's payload (or the channel's message), or null.
  [[nodiscard]] const json::Value* payload() const;
  // {"channel":name,...}: the channel's name, or nothing.
  [[nodiscard]] std::optional<std::string_view> channel() const;
  // {"id":n,...}: the answered id when it is an unsigned number, or nothing.
  [[nodiscard]] std::optional<std::uint64_t> answer_id() const;
  // The `session_id` member of the payload, or nothing.
  [[nodiscard]] std::optional<std::string_view> session_id() const;
};

using LinePredicate = std::function<bool(const OutputLine&)>;

// An event named `name`; with `session_id`, only that session's.
LinePredicate is_event(std::string name, std::optional<std::string> session_id = std::nullopt);
// The answer to request `id`.
LinePredicate is_answer(std::uint64_t id);
// A message on the channel `name`.
LinePredicate is_channel(std::string name);
// Exactly this text.
LinePredicate is_line(std::string text);

// The answer to one request: its value on success, its error text otherwise.
struct Answer {
  bool ok = false;
  json::Value value;   // the `ok` member
  std::string result;  // the `ok` member as written
  std::string error;   // the `err` member
  std::string line;    // the whole line, for messages
};

class HarnessClient {
 public:
  struct Options {
    std::string binary;
    // Changes to the inherited environment; a nullopt value removes the variable.
    std::map<std::string, std::optional<std::string>> env{};
    // Where the child's standard error goes; empty: /dev/null.
    std::filesystem::path stderr_path{};
    // Called on the reader thread for every line before it is kept; a false answer drops the line.
    // Lets a benchmark count a flood of large lines without keeping them.
    std::function<bool(std::string_view)> tap{};
  };

  static Result<std::unique_ptr<HarnessClient>> start(Options options);
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // Waits for the first line, which must be {"ready":true}.
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout);

  // Writes {"id":<fresh>,"cmd":cmd,"args":args} and returns the id.
  std::uint64_t send(std::string_view cmd, std::string_view args_json = "{}");
  // Writes one line as it is.
  void send_line(std::string_view line);
  // send() and wait for its answer; nothing when none came within `timeout`.
  std::optional<Answer> call(std::string_view cmd, std::string_view args_json = "{}",
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The index of the first kept line at or after `from` that satisfies `pred`, waiting up to
  // `timeout` for it; nothing when it did not come or the output ended first.
  std::optional<std::size_t> wait_for(const LinePredicate& pred, std::chrono::milliseconds timeout,
                                      std::size_t from = 0);
  // The line at `index` (which must exist).
  [[nodiscard]] std::shared_ptr<const OutputLine> line(std::size_t index) const;
  // Every kept line from `from` on.
  [[nodiscard]] std::vector<std::shared_ptr<const OutputLine>> lines(std::size_t from = 0) const;
  [[nodiscard]] std::size_t line_count() const;
  // Every kept line from `from` on that satisfies `pred`.
  [[nodiscard]] std::vector<std::shared_ptr<const OutputLine>> matching(const LinePredicate& pred,
                                                                        std::size_t from = 0) const;

  // Closes the child's input (its end of input) and waits for its exit code.
  std::optional<int> close_and_wait(std::chrono::milliseconds timeout);
  // The last `max_bytes` of the child's standard error, when it goes to a file.
  [[nodiscard]] std::string stderr_tail(std::size_t max_bytes = 8192) const;
  // Every kept line, one per row, each cut to `max_chars` (for failure messages).
  [[nodiscard]] std::string transcript(std::size_t max_chars = 300) const;

 private:
  explicit HarnessClient(Options options) : options_(std::move(options)) {}
  void read_loop();
  void close_input();

  const Options options_;
  pid_t pid_ = -1;
  int to_child_ = -1;    // written under write_mu_
  int from_child_ = -1;  // read by the reader thread only
  std::mutex write_mu_;
  std::uint64_t next_id_ = 1;  // guarded by write_mu_
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const OutputLine>> lines_;  // guarded by mu_
  bool ended_ = false;                                    // guarded by mu_: the output closed
  std::optional<int> exit_code_;                          // guarded by mu_
};

}  // namespace pv::harness
