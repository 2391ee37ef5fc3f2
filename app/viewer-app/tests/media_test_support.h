#pragma once
// Shared helpers of the media tests: captured log lines and waiting for a condition.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::viewer_app::test {

// Every log line of the test process from the first call on (level debug and up).
class LogCapture {
 public:
  static LogCapture& get();
  // Lines written since `mark()` returned `from`.
  [[nodiscard]] std::size_t mark() const;
  [[nodiscard]] std::size_t count(std::string_view text, std::size_t from = 0) const;
  [[nodiscard]] std::vector<std::string> lines(std::size_t from = 0) const;
};

// Polls `done` every millisecond until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pv::viewer_app::test
