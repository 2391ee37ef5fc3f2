#pragma once
// A session clock that moves only when told to, for tests of the reconnection schedule.
//
//   auto clock = std::make_shared<ManualSessionClock>();               // every wait passes at once
//   auto clock = std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::until_advanced);
//   clock->wait_for_sleeps(1, 5s);   // the runner is now waiting
//   clock->advance(1s);              // ... and goes on
//
// Every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "pv/runtime/oneshot.h"
#include "pv/viewer_app/sessions/session_clock.h"

namespace pv::viewer_app::sessions {

class ManualSessionClock final : public SessionClock {
 public:
  enum class Sleeps {
    pass_at_once,    // a wait moves the clock forward by its duration and returns (after one turn of the executor)
    until_advanced,  // a wait suspends until advance() has moved the clock past its end
  };

  explicit ManualSessionClock(Sleeps mode = Sleeps::pass_at_once);

  [[nodiscard]] Clock::time_point now() const override;
  boost::asio::awaitable<void> sleep(Clock::duration duration) override;

  // Moves the clock forward and releases the waits that have come due.
  void advance(Clock::duration by);

  // Every wait requested so far, in order, including those still suspended.
  [[nodiscard]] std::vector<Clock::duration> sleeps() const;
  // Waits (in real time) until at least `count` waits have been requested; false on timeout.
  [[nodiscard]] bool wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits now suspended whose task is still there to be woken.
  [[nodiscard]] std::size_t suspended() const;

 private:
  struct Sleeper {
    Clock::time_point due;
    rt::OneshotSender<bool> wake;
  };

  const Sleeps mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable requested_;  // signalled with each new wait
  Clock::time_point now_;                      // guarded by mu_
  std::vector<Clock::duration> sleeps_;        // guarded by mu_
  std::vector<Sleeper> sleepers_;              // guarded by mu_; until_advanced waits not yet due
};

}  // namespace pv::viewer_app::sessions
