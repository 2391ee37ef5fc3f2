/*
 * Tests rt::select over unbounded channel receivers, a one-shot receiver, a task, an interval and
 * a closed channel. It checks four things. The first ready branch in argument order wins. Branches
 * not chosen keep their items for a later select. A closed channel resolves every time with
 * nullopt. Branches switched off with rt::when, or given as an empty optional, are skipped. A
 * stress case checks that no item is lost while producer threads race the wakeups. Most cases run
 * on run_on_pool's multi-threaded context, and one uses a single-threaded io_context so that two
 * branches turn ready within one handler.
 */
#include "pv/runtime/select.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pv/runtime/channel.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/task.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rt = pv::rt;
using boost::asio::awaitable;
using rt::testing::run_on_pool;

// Bits 0 to 4 of a ready mask match the five branches that can be switched off; the closed channel
// is an extra branch at index kBranches.
constexpr int kBranches = 5;

// One of each waitable, each made ready or left pending, plus a closed channel that is always ready.
struct Fixture {
  rt::Sender<int> a_tx, b_tx;
  rt::Receiver<int> a, b;
  rt::OneshotSender<int> one_tx;
  rt::OneshotReceiver<int> one;
  rt::OneshotSender<int> never_tx;  // keeps a pending task waiting
  rt::Task<int> task;
  // Aborts the pending task when the fixture is destroyed, so that task does not keep waiting on
  // never_tx.
  rt::AbortOnDrop task_guard;
  // Optional so the interval can be built inside prepare, which is where the executor is supplied.
  std::optional<rt::Interval> interval;
  rt::Receiver<int> closed;
};

// Bit i of ready makes branch i ready: 1 is a, 2 is b, 4 the one-shot, 8 the task and 16 the
// interval. For example, ready 5 sends 10 to a and 30 to the one-shot, leaves b empty, spawns a
// task that waits on never_tx, and spends the interval's first tick.
awaitable<void> prepare(Fixture& f, rt::Executor ex, unsigned ready) {
  std::tie(f.a_tx, f.a) = rt::unbounded_channel<int>();
  std::tie(f.b_tx, f.b) = rt::unbounded_channel<int>();
  std::tie(f.one_tx, f.one) = rt::oneshot_channel<int>();
  if (ready & 1u) {
    EXPECT_TRUE(f.a_tx.send(10));
  }
  if (ready & 2u) {
    EXPECT_TRUE(f.b_tx.send(20));
  }
  if (ready & 4u) {
    EXPECT_TRUE(std::move(f.one_tx).send(30));
  }
  if (ready & 8u) {
    // The spawner polls until the task has finished, so the task branch is already ready, with 40,
    // when select runs.
    f.task = rt::spawn(ex, []() -> awaitable<int> { co_return 40; });
    while (!f.task.is_finished()) co_await rt::sleep(1ms);
  } else {
    // The pending task waits on a one-shot whose sender is kept in f.never_tx, so it cannot finish
    // while the fixture lives.
    auto [tx, rx] = rt::oneshot_channel<int>();
    f.never_tx = std::move(tx);
    f.task =
        rt::spawn(ex, [rx = std::move(rx)]() mutable -> awaitable<int> { co_return (co_await rx.recv()).value_or(0); });
    f.task_guard = rt::AbortOnDrop(f.task.abort_handle());
  }
  f.interval.emplace(ex, 1h);
  if (!(ready & 16u)) co_await f.interval->tick();  // spend the immediate first tick
  // closed_tx is destroyed when prepare returns, so f.closed is a channel with no sender left, and
  // select finds it ready with nullopt.
  auto [closed_tx, closed_rx] = rt::unbounded_channel<int>();
  f.closed = std::move(closed_rx);
}

// Checks that the chosen branch yielded what that branch was given.
void expect_outcome(const auto& r) {
  // Index 4 is the interval, whose tick time is not checked. Index 5 is the closed channel, which
  // must yield nullopt.
  switch (r.index()) {
    case 0:
      EXPECT_EQ(std::get<0>(r), 10);
      break;
    case 1:
      EXPECT_EQ(std::get<1>(r), 20);
      break;
    case 2:
      EXPECT_EQ(std::get<2>(r), 30);
      break;
    case 3:
      EXPECT_EQ(std::get<3>(r), 40);
      break;
    case 4:
      break;
    case 5:
      EXPECT_EQ(std::get<5>(r), std::nullopt);
      break;
  }
}

TEST(Select, EarliestReadyBranchWinsAndLosersKeepTheirItems) {
  // Every combination of ready branches: repeated selects (disabling each branch once it has fired) must yield the
  // ready branches in argument order, each with its own item, then only the always-ready last branch.
  for (unsigned ready = 1; ready < (1u << kBranches); ++ready) {
    SCOPED_TRACE(::testing::Message() << "ready mask " << ready);
    auto r = run_on_pool([ready](rt::Executor ex) -> awaitable<std::vector<std::size_t>> {
      Fixture f;
      co_await prepare(f, ex, ready);
      std::array<bool, kBranches> on{};
      on.fill(true);
      std::vector<std::size_t> order;
      // Each pass switches off the branch that just fired. Losing branches keep their items, so
      // each ready branch fires exactly once, in turn. The closed channel's index, kBranches, ends
      // the loop.
      for (;;) {
        auto got = co_await rt::select(rt::when(on[0], f.a), rt::when(on[1], f.b), rt::when(on[2], f.one),
                                       rt::when(on[3], f.task), rt::when(on[4], *f.interval), f.closed);
        expect_outcome(got);
        order.push_back(got.index());
        if (got.index() == kBranches) break;
        on[got.index()] = false;
      }
      co_return order;
    });
    // For ready 10 (bits 1 and 3) the expected order is {1, 3, 5}: b, then the task, then the
    // closed channel.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < kBranches; ++i) {
      if (ready & (1u << i)) expected.push_back(i);
    }
    expected.push_back(kBranches);
    EXPECT_EQ(r, expected);
  }
}

TEST(Select, BranchesReadiedTogetherWhileWaitingResolveByOrder) {
  // One thread: both branches turn ready in one handler, before the suspended select can run again.
  boost::asio::io_context io;
  auto [a_tx, a] = rt::unbounded_channel<int>();
  auto [b_tx, b] = rt::unbounded_channel<int>();
  std::vector<std::size_t> chosen;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Two selects run in a row. The first must take a's item, and the second b's item, which
        // must still be queued.
        for (int i = 0; i < 2; ++i) chosen.push_back((co_await rt::select(a, b)).index());
      },
      boost::asio::detached);
  // poll runs the coroutine until it suspends in its first select, with neither channel ready yet.
  io.poll();
  ASSERT_TRUE(chosen.empty());
  // b is sent before a, so the order of sending cannot explain the result. Argument order puts a
  // first, and the expected {0, 1} checks that.
  boost::asio::post(io, [&] {
    EXPECT_TRUE(b_tx.send(2));
    EXPECT_TRUE(a_tx.send(1));
  });
  io.run_for(2s);
  EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1}));
}

TEST(Select, ClosedChannelStaysReadyAndDisabledBranchesAreSkipped) {
  auto r = run_on_pool([](rt::Executor) -> awaitable<bool> {
    auto [a_tx, a] = rt::unbounded_channel<int>();
    auto [b_tx, b] = rt::unbounded_channel<int>();
    EXPECT_TRUE(b_tx.send(20));
    { auto gone = std::move(a_tx); }
    // A closed channel stays ready: both passes choose a, ahead of b's queued item, and each
    // yields nullopt.
    for (int pass = 0; pass < 2; ++pass) {
      auto got = co_await rt::select(a, b);
      EXPECT_EQ(got.index(), 0u);
      EXPECT_EQ(std::get<0>(got), std::nullopt);
    }
    std::optional<rt::Receiver<int>> none;
    // a is switched off and none is an empty optional, so both are skipped and b's item 20 is
    // taken.
    auto got = co_await rt::select(rt::when(false, a), none, b);
    EXPECT_EQ(got.index(), 2u);
    co_return std::get<2>(got) == 20;
  });
  EXPECT_EQ(r, true);
}

TEST(Select, NothingIsLostWhileProducersRaceTheWakeups) {
  // Two channels fed from plain threads and a fast interval competing for the same wakeups: each channel's items
  // all arrive, in order, and both ends are seen.
  constexpr int kItems = 20000;
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [a_tx, a] = rt::unbounded_channel<int>();
    auto [b_tx, b] = rt::unbounded_channel<int>();
    auto produce = [](rt::Sender<int> tx) {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(tx.send(i));
        // The occasional sleeps let the consumer drain the channel and suspend, so some sends also
        // arrive while select is waiting.
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);
      }
    };
    std::thread pa(produce, std::move(a_tx));
    std::thread pb(produce, std::move(b_tx));
    rt::Interval ticks(ex, 1ms);
    std::array<int, 2> next{0, 0};
    std::array<bool, 2> open{true, true};
    while (open[0] || open[1]) {
      auto got = co_await rt::select(rt::when(open[0], a), rt::when(open[1], b), ticks);
      // Ticks carry nothing to check; the interval is there only to compete for the same wakeups.
      if (got.index() == 2) continue;
      const auto& item = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
      // nullopt means this producer's sender has been destroyed after its last item, so its branch
      // is switched off. The loop ends once both channels are closed.
      if (!item) {
        open[got.index()] = false;
        continue;
      }
      // Each channel's items must arrive as 0, 1, 2 and so on with no gap, so next ends at kItems
      // only if every item arrived.
      EXPECT_EQ(*item, next[got.index()]);
      next[got.index()] = *item + 1;
    }
    pa.join();
    pb.join();
    co_return next[0] == kItems&& next[1] == kItems;
  });
  EXPECT_EQ(r, true);
}

}  // namespace
