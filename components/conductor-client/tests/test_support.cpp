/*
 * Helpers for the conductor client tests. The process-wide logger is installed once, on first use,
 * with an in-memory output and standard error; each LogCapture records how many lines that output
 * already held and returns only the lines that came after. ScopedEnv saves a variable's value the
 * first time it is touched and restores every saved value when it is destroyed. ClosedPort holds a
 * loopback port that is bound but never listened on, and StubFixture unsets the proxy variables
 * before it starts a stub conductor for each test.
 */
#include "test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "pv/base/log.h"

namespace pv::conductor::testing {
namespace {

// The static is initialised on the first call only, so the first LogCapture installs the logger
// and later calls share the same output.
std::shared_ptr<log::MemoryOutput> memory_output() {
  static std::shared_ptr<log::MemoryOutput> output = [] {
    auto out = std::make_shared<log::MemoryOutput>();
    auto installed = log::install(std::make_unique<log::Logger>(
        log::Filter(), std::vector<std::shared_ptr<log::Output>>{out, log::FdOutput::standard_error(false)}));
    // If installing fails, the process ends, because no capture could see any lines otherwise.
    if (!installed) std::abort();
    return out;
  }();
  return output;
}

}  // namespace

// Variables are restored in name order. One that did not exist before is unset again rather than
// set to an empty value.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept. For example, set("X","1") followed by set("X","2") still
  // restores the value X had before the first call.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

const std::vector<std::string>& proxy_variables() {
  static const std::vector<std::string> names = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                 "https_proxy", "ALL_PROXY",  "all_proxy",
                                                 "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};
  return names;
}

// The mark is the number of lines already held, so lines() leaves out everything written before
// this capture was made.
LogCapture::LogCapture() : mark_(memory_output()->lines().size()) {}

std::vector<std::string> LogCapture::lines() const {
  auto all = memory_output()->lines();
  // The mark is clamped to the current count so that the start iterator never goes past end.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
}

// Port 0 lets the kernel pick a free port, and getsockname reads back the one it chose. Any failed
// step aborts the process.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Without SO_REUSEADDR: while it is bound, nobody else can bind the port, whatever their options.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  // The port comes back in network byte order.
  port_ = ntohs(addr.sin_port);
}

// Closing the socket frees the port for others.
ClosedPort::~ClosedPort() { ::close(fd_); }

// The proxy variables are unset through env_, so they are restored when the fixture goes. If the
// stub fails to start, the ASSERT stops the test before its body runs.
void StubFixture::SetUp() {
  for (const auto& name : proxy_variables()) env_.unset(name);
  auto stub = pv::test::StubConductor::start();
  ASSERT_TRUE(stub) << stub.error().to_string();
  stub_ = std::move(*stub);
}

}  // namespace pv::conductor::testing
