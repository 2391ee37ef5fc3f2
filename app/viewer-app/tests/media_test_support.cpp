/*
 * LogCapture installs a debug-level logger once per process, and every line it writes goes into
 * one shared in-memory output. mark, lines and count read that output by position, so a test takes
 * a mark and counts only what was logged after it. wait_until polls a condition every millisecond
 * until a deadline.
 */
#include "media_test_support.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "pv/base/log.h"

namespace pv::viewer_app::test {

namespace {
std::shared_ptr<log::MemoryOutput> g_output;
}

LogCapture& LogCapture::get() {
  // A static local is initialised once, even with concurrent first calls. If the filter fails to
  // parse or install fails, the binary aborts.
  static LogCapture capture = [] {
    g_output = std::make_shared<log::MemoryOutput>();
    auto filter = log::Filter::parse("debug");
    if (!filter ||
        !log::install(std::make_unique<log::Logger>(*filter, std::vector<std::shared_ptr<log::Output>>{g_output}))) {
      std::abort();
    }
    return LogCapture();
  }();
  return capture;
}

std::size_t LogCapture::mark() const { return g_output->lines().size(); }

std::vector<std::string> LogCapture::lines(std::size_t from) const {
  auto all = g_output->lines();
  // A mark at or past the end gives no lines.
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::size_t LogCapture::count(std::string_view text, std::size_t from) const {
  std::size_t n = 0;
  for (const auto& line : lines(from)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pv::viewer_app::test
