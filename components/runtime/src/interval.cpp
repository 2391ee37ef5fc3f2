#include "pv/runtime/interval.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/select.h"

namespace pv::rt {

Interval::Interval(const Executor& ex, Clock::duration period)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), next_(Clock::now()), timer_(ex) {}

boost::asio::awaitable<Interval::Clock::time_point> Interval::tick() { co_return std::get<0>(co_await select(*this)); }

std::optional<Interval::Clock::time_point> Interval::try_take() {
  const auto now = Clock::now();
  if (now < next_) return std::nullopt;
  const auto due = next_;
  // Whole periods missed since the tick was due are skipped, keeping the schedule's phase.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return due;
}

detail::Watch Interval::watch(const std::shared_ptr<detail::Event>& ev) {
  timer_.expires_at(next_);
  // The handler may run on any thread of the context: it touches the event only, never this interval.
  timer_.async_wait([weak = std::weak_ptr<detail::Event>(ev)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto e = weak.lock()) e->set();
  });
  return detail::Watch([this] { timer_.cancel(); });
}

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace pv::rt
