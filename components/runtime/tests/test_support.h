#pragma once
// Runs a test body as a coroutine on a real multi-threaded io_context, bounded in time.

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pv/runtime/detail/event.h"

namespace pv::rt::testing {

// Waits (bounded) until `pred` holds; for observing effects of other threads.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body(executor)` (returning awaitable<R>, R not void) on `threads` threads and returns its result, or
// nullopt with a test failure when it does not finish within `limit`. Tasks still suspended afterwards are
// destroyed with the io_context.
template <class F>
auto run_on_pool(F body, int threads = 4, std::chrono::milliseconds limit = std::chrono::seconds(60))
    -> std::optional<typename std::invoke_result_t<F&, Executor>::value_type> {
  using R = typename std::invoke_result_t<F&, Executor>::value_type;
  std::promise<R> done;
  auto result = done.get_future();
  boost::asio::io_context io(threads);
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io,
      [&body, &done, ex = Executor(io.get_executor())]() -> boost::asio::awaitable<void> {
        done.set_value(co_await body(ex));
      },
      [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
      });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  const bool finished = result.wait_for(limit) == std::future_status::ready;
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  if (!finished) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " ms";
    return std::nullopt;
  }
  return result.get();
}

}  // namespace pv::rt::testing
