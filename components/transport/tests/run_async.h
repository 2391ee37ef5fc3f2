#pragma once
// Drives coroutines on a test's io_context without wall-clock timeouts: everything in memory is
// ready at once, so a task that has not completed once no handler is ready is waiting for bytes
// that will never come.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pv::transport::testing {

// Starts the task; its result appears in the returned slot once it completes.
template <class T>
std::shared_ptr<std::optional<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    slot->emplace(std::move(value));
  });
  return slot;
}

// Runs every handler that is ready, and those they make ready, then returns.
inline void run_ready(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// The task's result, or nullopt when it is still waiting once nothing else can run.
template <class T>
std::optional<T> run_until_blocked(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto slot = spawn(io, std::move(task));
  run_ready(io);
  return *slot;
}

}  // namespace pv::transport::testing
