#pragma once
// Runs a network test body on a real io_context (loopback sockets), bounded in time: the body
// races a deadline, and afterwards every endpoint must wind down by itself (no connection or
// socket left behind) within a second bound.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pv::transport::testing {

namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The body's value, or nullopt when `limit` passed first (the body is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> body) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(body) || sleep_for(limit));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// True when the body finished before `limit`.
inline asio::awaitable<bool> within(std::chrono::milliseconds limit, asio::awaitable<void> body) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(body) || sleep_for(limit));
  co_return r.index() == 0;
}

// Runs `body` on `threads` threads. Fails the test when it does not finish within `limit`, or
// when the io_context still has work (an open socket, a live connection) 10 s after the limit.
inline void run_network_test(asio::awaitable<void> body, std::chrono::milliseconds limit = std::chrono::seconds(30),
                             int threads = 1) {
  asio::io_context io(threads);
  bool finished = false;
  bool timed_out = false;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (std::move(body) || sleep_for(limit));
        timed_out = r.index() == 1;
        finished = true;
      },
      [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(limit + std::chrono::seconds(10)); });
  io.run_for(limit + std::chrono::seconds(10));
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(finished) << "test body did not finish";
  EXPECT_FALSE(timed_out) << "test body hit its time limit";
  EXPECT_TRUE(io.stopped()) << "endpoints still had work after the test body ended (leaked connection or socket?)";
}

// Sets environment variables for the scope, restoring the previous values after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pv::transport::testing
