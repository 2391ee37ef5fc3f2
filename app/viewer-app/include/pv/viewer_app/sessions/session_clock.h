#pragma once
// Time as the session runner sees it: the instants its reconnection budget is measured with and the
// back-off waits between attempts. The application uses the steady clock; tests drive a manual one
// (session_clock_manual.h) so the schedule can be checked without waiting.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace pv::viewer_app::sessions {

class SessionClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SessionClock() = default;
  // Any thread.
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // Suspends the calling task for `duration`. Aborting the task ends the wait.
  virtual boost::asio::awaitable<void> sleep(Clock::duration duration) = 0;
};

// std::chrono::steady_clock and a timer on the calling task's executor.
std::shared_ptr<SessionClock> steady_session_clock();

}  // namespace pv::viewer_app::sessions
