#pragma once
// The log lines a test produced. The first use installs a process-wide logger that keeps every
// line in memory (debug level and above); each CapturedLog sees only the lines written after it
// was made.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pv/base/log.h"

namespace pv::transport::testing {

class CapturedLog {
 public:
  CapturedLog() : start_(output()->lines().size()) {}

  [[nodiscard]] std::vector<std::string> lines() const {
    auto all = output()->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
  }
  // The lines holding every one of `parts`.
  [[nodiscard]] std::vector<std::string> matching(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  static std::shared_ptr<log::MemoryOutput> output() {
    static std::shared_ptr<log::MemoryOutput> out = [] {
      auto o = std::make_shared<log::MemoryOutput>();
      auto installed = log::install(
          std::make_unique<log::Logger>(*log::Filter::parse("debug"), std::vector<std::shared_ptr<log::Output>>{o}));
      if (!installed) throw std::runtime_error(installed.error().to_string());
      return o;
    }();
    return out;
  }
  std::size_t start_;
};

}  // namespace pv::transport::testing
