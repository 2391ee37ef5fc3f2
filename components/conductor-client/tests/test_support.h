#pragma once
// Helpers shared by the conductor client tests: a scoped environment, captured log lines and a
// stub conductor per test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/conductor/conductor_client.h"
#include "stub_conductor.h"

namespace pv::conductor::testing {

// Sets and unsets environment variables, restoring every one it touched when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every proxy variable the client reads, in both spellings, and REQUEST_METHOD.
const std::vector<std::string>& proxy_variables();

// The log lines written since this capture was made. The process-wide logger is installed once
// for the whole test binary with an in-memory output.
class LogCapture {
 public:
  LogCapture();
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::size_t mark_;
};

inline ClientOptions with_timeout(std::chrono::milliseconds timeout) {
  ClientOptions options;
  options.timeout = timeout;
  return options;
}
inline ClientOptions with_stop(std::stop_token stop) {
  ClientOptions options;
  options.stop = std::move(stop);
  return options;
}

// A TCP port on 127.0.0.1 where nothing listens: a socket is bound to it and never listens, so a
// connection to it is refused, and it is held for the object's life, so that no other test running
// meanwhile can take the port and answer there.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A fixture with a running stub conductor and no proxy variable set.
class StubFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<pv::test::StubConductor> stub_;
  ScopedEnv env_;
};

}  // namespace pv::conductor::testing
