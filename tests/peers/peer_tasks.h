#pragma once
// How the peers run their tasks. A peer task is never aborted: with Boost 1.81, cancelling a
// coroutine suspended in a transport operation races the operation's completion inside
// co_spawn's cancellation handler (a use-after-free). The peers instead end every task by
// closing what it waits on (its connection, its endpoint) or by telling it to stop, and count
// their live tasks so that shutdown can wait until all have ended before stopping the thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pv/runtime/task.h"

namespace pv::test {

class TaskCount {
 public:
  void enter() { live_.fetch_add(1, std::memory_order_relaxed); }
  void leave() { live_.fetch_sub(1, std::memory_order_acq_rel); }
  [[nodiscard]] int live() const { return live_.load(std::memory_order_acquire); }
  // True once no task is left; false after `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (live() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::atomic<int> live_{0};
};

namespace detail {
template <class Owner>
boost::asio::awaitable<void> run_counted(std::shared_ptr<TaskCount> count, std::shared_ptr<Owner> owner,
                                         boost::asio::awaitable<void> work) {
  struct Leave {
    TaskCount* c;
    ~Leave() { c->leave(); }
  } leave{count.get()};
  co_await std::move(work);
  owner.reset();
}
}  // namespace detail

// Runs `work` (a member coroutine of `owner`, which it keeps alive) as a counted task.
template <class Owner>
rt::Task<void> spawn_counted(const boost::asio::any_io_executor& ex, const std::shared_ptr<TaskCount>& count,
                             std::shared_ptr<Owner> owner, boost::asio::awaitable<void> work) {
  count->enter();
  return rt::spawn(ex, detail::run_counted(count, std::move(owner), std::move(work)));
}

}  // namespace pv::test
