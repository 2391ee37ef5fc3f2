#include "pv/runtime/interval.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rt = pv::rt;
using boost::asio::awaitable;
using Clock = rt::Interval::Clock;
using rt::testing::run_on_pool;

TEST(Interval, FirstTickIsImmediateThenOnePerPeriod) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    // An hour-long period: only an immediate first tick can finish within the test's time limit.
    rt::Interval hourly(ex, 1h);
    const auto start = Clock::now();
    const auto first = co_await hourly.tick();
    EXPECT_LE(first, start);  // scheduled when the interval was made
    EXPECT_FALSE(hourly.try_take());

    rt::Interval fast(ex, 15ms);
    const auto t0 = co_await fast.tick();
    const auto t1 = co_await fast.tick();
    // One period later, or a later multiple when this task was held up past a tick (a busy machine).
    EXPECT_GE(t1 - t0, 15ms);
    EXPECT_EQ((t1 - t0) % 15ms, Clock::duration::zero());
    co_return Clock::now() >= t1;
  });
  EXPECT_EQ(r, true);
}

TEST(Interval, MissedTicksAreSkippedNotBursted) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    const auto period = 10ms;
    rt::Interval interval(ex, period);
    const auto t0 = co_await interval.tick();
    std::this_thread::sleep_for(6 * period);  // a handler that overran several periods

    // One late tick at once (the first one missed), then nothing until the schedule comes round again.
    const auto before_late = Clock::now();
    auto late = interval.try_take();
    EXPECT_TRUE(late);
    if (!late) co_return false;
    EXPECT_GT(*late, t0);
    EXPECT_LE(*late, before_late);
    EXPECT_EQ((*late - t0) % period, Clock::duration::zero());
    // A busy machine may let the next tick fall due between the two takes; only a tick from before
    // the late one was taken would be a missed tick made up.
    if (const auto again = interval.try_take()) {
      EXPECT_GT(*again, before_late) << "missed ticks were made up";
    }
    const auto next = co_await interval.tick();
    EXPECT_GT(next, before_late);
    EXPECT_EQ((next - t0) % period, Clock::duration::zero()) << "the schedule lost its phase";
    co_return Clock::now() >= next;
  });
  EXPECT_EQ(r, true);
}

}  // namespace
