/*
 * Provides two session clocks: a steady one that reads the real clock and sleeps through
 * rt::sleep, and a manual one whose time moves only through its own sleeps or through advance. The
 * manual clock logs every requested sleep, and in its waiting mode parks each sleeper on a oneshot
 * channel until advance moves time to or past that sleeper's due point. One mutex guards the time,
 * the sleep log and the parked sleepers, and a condition variable lets wait_for_sleeps block until
 * a given number of sleeps has been requested.
 */
#include "pv/viewer_app/sessions/session_clock.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/interval.h"
#include "pv/viewer_app/sessions/session_clock_manual.h"

namespace pv::viewer_app::sessions {

namespace asio = boost::asio;

namespace {

class SteadySessionClock final : public SessionClock {
 public:
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> sleep(Clock::duration duration) override { co_await rt::sleep(duration); }
};

}  // namespace

std::shared_ptr<SessionClock> steady_session_clock() { return std::make_shared<SteadySessionClock>(); }

// Time starts one hour past the clock's epoch and stays there until a sleep in pass_at_once mode
// or a call to advance moves it.
ManualSessionClock::ManualSessionClock(Sleeps mode) : mode_(mode), now_(Clock::time_point() + std::chrono::hours(1)) {}

SessionClock::Clock::time_point ManualSessionClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> ManualSessionClock::sleep(Clock::duration duration) {
  // In pass_at_once mode the sleep does not wait: the clock itself jumps forward by the duration,
  // so now() after the sleep already shows it.
  if (mode_ == Sleeps::pass_at_once) {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(duration);
      now_ += duration;
    }
    requested_.notify_all();
    // One turn of the executor, so that a task aborted meanwhile stops here as it would in a real wait.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  // In the waiting mode the sleeper is parked with due time now_ + duration and resumes only when
  // advance sends on its channel.
  auto [tx, rx] = rt::oneshot_channel<bool>();
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
    sleepers_.push_back(Sleeper{now_ + duration, std::move(tx)});
  }
  requested_.notify_all();
  (void)co_await rx.recv();
}

void ManualSessionClock::advance(Clock::duration by) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mu_);
    now_ += by;
    // Sleepers still in the future stay at the front in their order; those due move to the back.
    // Example: now_ at T, sleepers due T+1s and T+3s, advance(2s): the first is woken, the second
    // stays.
    auto first_due = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [&](const Sleeper& s) { return s.due > now_; });
    std::move(first_due, sleepers_.end(), std::back_inserter(due));
    sleepers_.erase(first_due, sleepers_.end());
  }
  // A waiter that was aborted has released its end; the send then fails and nothing happens.
  for (auto& s : due) (void)std::move(s.wake).send(true);
}

std::vector<SessionClock::Clock::duration> ManualSessionClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool ManualSessionClock::wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every sleep ever requested, including finished ones; returns false if fewer than count
  // were logged before the timeout.
  return requested_.wait_for(lock, timeout, [&] { return sleeps_.size() >= count; });
}

std::size_t ManualSessionClock::suspended() const {
  std::lock_guard lock(mu_);
  // A sleeper whose receiving end is gone, such as an aborted one, is left out here even before
  // advance removes it.
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.wake.is_closed(); }));
}

}  // namespace pv::viewer_app::sessions
