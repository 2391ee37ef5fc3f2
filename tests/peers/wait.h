#pragma once
// Bounded waits on what the peers record. The peers run on their own thread, so a test polls their
// getters: from a plain test body with `eventually`, from a coroutine that shares its thread with
// the viewer with `eventually_async`, which sleeps on the caller's executor between polls instead
// of blocking it.

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pv::test {

inline constexpr std::chrono::milliseconds kPollInterval{2};

// True as soon as `pred` holds; false when it still does not after `timeout`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

inline boost::asio::awaitable<bool> eventually_async(std::function<bool()> pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace pv::test
