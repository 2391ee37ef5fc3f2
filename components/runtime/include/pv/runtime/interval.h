#pragma once
// Periodic interval and sleep.
//
//   pv::rt::Interval stats(ex, std::chrono::seconds(1));
//   co_await stats.tick();   // the first tick is immediate
//
// Ticks are due at start, start + period, start + 2 * period, ... A tick that is late (its task was busy) fires at
// once, but the ticks missed meanwhile are skipped rather than fired in a burst: the next one is the next multiple of
// the period after now. An Interval belongs to one task and must not move while that task waits on it.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pv/runtime/detail/event.h"

namespace pv::rt {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  Interval(const Executor& ex, Clock::duration period);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // Waits for the next due tick and yields the instant it was scheduled for.
  boost::asio::awaitable<Clock::time_point> tick();

  [[nodiscard]] Clock::duration period() const { return period_; }

  // Select protocol.
  std::optional<Clock::time_point> try_take();
  detail::Watch watch(const std::shared_ptr<detail::Event>& ev);

 private:
  const Clock::duration period_;
  Clock::time_point next_;           // owner task only; the next tick's scheduled instant
  boost::asio::steady_timer timer_;  // owner task only; armed while a wait watches this interval
};

// Suspends the calling task for `duration`.
boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

}  // namespace pv::rt
