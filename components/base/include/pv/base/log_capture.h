#pragma once
// For tests: the log lines written since a CapturedLog was made. The first use installs a
// process-wide logger that keeps every line in memory (debug level and above), so a test binary
// that uses it logs nowhere else.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/log.h"

namespace pv::log {

class CapturedLog {
 public:
  CapturedLog() : start_(output()->lines().size()) {}

  [[nodiscard]] std::vector<std::string> lines() const {
    auto all = output()->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
  }
  // The lines that hold every one of `parts`.
  [[nodiscard]] std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::initializer_list<std::string_view> parts) const {
    return matching(parts).size();
  }

 private:
  static std::shared_ptr<MemoryOutput> output() {
    static std::shared_ptr<MemoryOutput> out = [] {
      auto o = std::make_shared<MemoryOutput>();
      auto installed =
          install(std::make_unique<Logger>(*Filter::parse("debug"), std::vector<std::shared_ptr<Output>>{o}));
      if (!installed) throw std::runtime_error(installed.error().to_string());
      return o;
    }();
    return out;
  }
  std::size_t start_;
};

}  // namespace pv::log
