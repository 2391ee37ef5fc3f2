#pragma once
// The asynchronous runtime of the application: one io_context run by a small pool of threads, on
// which every task command, session task and the frame server run, plus a separate pool for
// blocking work (conductor requests, the credential store, file writes) so no runtime thread waits.
//
// One per process, owned by whoever starts the core (the window shell's setup, the harness) and
// outliving every object a task refers to. Its executors may be used from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/detail/event.h"

namespace pv::viewer_app::bridge {

struct RuntimeOptions {
  unsigned worker_threads = 0;    // threads running the io_context; 0: 2 to 4 after the machine's cores
  unsigned blocking_threads = 4;  // threads of the blocking pool
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(RuntimeOptions options = {});
  // Shuts down if shutdown() was not called.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  [[nodiscard]] rt::Executor executor() { return io_.get_executor(); }
  [[nodiscard]] boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Fires when shutdown begins; blocking work checks it to give up early (a conductor request is
  // abandoned within about a second).
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  // Requests the stop, stops the io_context and joins its threads, then lets the blocking job under
  // way finish (queued ones are dropped) and joins that pool. Tasks still suspended are destroyed
  // with the runtime, unwinding their frames. Call once, from a thread that is not the runtime's.
  void shutdown();

 private:
  std::stop_source stop_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;   // run io_; joined by shutdown()
  boost::asio::thread_pool blocking_;  // declared after io_: destroyed first, its dropped jobs may hold io_ work
  std::atomic<bool> shut_down_{false};
};

// Runs `f()` on the blocking pool and resumes the awaiting task with its result on the task's own
// executor. When the awaiting task is aborted, the job still runs to its end and its result is
// dropped; the abort takes effect at the task's next suspension. The job is never handed the
// task's cancellation: a job coroutine told to stop would throw on the pool's thread, outside any
// task, and end the process.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(AsyncRuntime& runtime, F f) {
  using R = std::invoke_result_t<F&>;
  // Named rather than a temporary inside the co_await expression: GCC 12 may destroy such a
  // temporary twice.
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  auto done = boost::asio::co_spawn(
      runtime.blocking_executor(), std::move(job),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return co_await std::move(done);
}

}  // namespace pv::viewer_app::bridge
