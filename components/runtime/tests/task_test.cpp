/*
 * Tests tasks made by rt::spawn and their handles. join yields the result, or an error that tells
 * a failure from an abort. A child task runs in parallel with its parent. Aborts are tried before
 * the start, while suspended in each kind of wait, after the end and from plain threads. Releasing
 * a Task handle detaches the task, while an AbortOnDrop guard aborts it. Destroying an io_context
 * destroys tasks still waiting. UnwindProbe flags show that a task's frame was destroyed.
 */
#include "pv/runtime/task.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/channel.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/select.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rt = pv::rt;
using boost::asio::awaitable;
using rt::testing::eventually;
using rt::testing::run_on_pool;

// Sets a flag when destroyed: shows that a task's frame was unwound.
struct UnwindProbe {
  // Shared, so the test can still read the flag after the frame that held the probe is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~UnwindProbe() { flag->store(true); }
};

TEST(Task, JoinYieldsTheResultOrTheFailure) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto ok = rt::spawn(ex, []() -> awaitable<std::string> {
      co_await rt::sleep(1ms);
      co_return "done";
    });
    auto fails = rt::spawn(ex, []() -> awaitable<int> {
      co_await rt::sleep(1ms);
      throw std::runtime_error("boom");
    });
    auto nothing = rt::spawn(ex, []() -> awaitable<void> { co_return; });

    auto a = co_await ok.join();
    EXPECT_TRUE(a.has_value() && *a == "done");
    auto b = co_await fails.join();
    // A thrown exception becomes a join error that is not an abort and carries the exception's
    // message.
    EXPECT_TRUE(!b && !b.error().aborted() && b.error().what == "boom");
    EXPECT_EQ(b.error().to_string(), "task failed: boom");
    auto c = co_await nothing.join();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(ok.is_finished());
    co_return true;
  });
  EXPECT_TRUE(r);
}

TEST(Task, ChildTaskRunsInParallelWithItsParent) {
  // The parent holds its thread without suspending until the child has run: a child serialised with its parent
  // would never get to run.
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    // The parent is itself spawned, so the child is spawned from inside a task on the pool.
    auto parent = rt::spawn(ex, []() -> awaitable<bool> {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      // (The executor is fetched first: GCC 12 mishandles temporaries in an argument list holding a co_await.)
      auto own = co_await boost::asio::this_coro::executor;
      auto child = rt::spawn(own, [ran]() -> awaitable<void> {
        ran->store(true);
        co_return;
      });
      // eventually blocks this thread with sleeps instead of suspending. It can only see true if
      // another pool thread runs the child meanwhile.
      const bool seen = eventually([&] { return ran->load(); }, 2s);
      co_await child.join();
      co_return seen;
    });
    auto seen = co_await parent.join();
    co_return seen.value_or(false);
  });
  EXPECT_EQ(r, true);
}

// One way for a task to be suspended indefinitely; whatever it needs stays alive in `keep`.
struct Suspension {
  const char* name;
  // keep lives in the aborted task's frame, so channel ends stored there stay alive for the whole
  // wait. Without it the wait could end because its channel closed.
  std::function<awaitable<void>(rt::Executor, std::vector<std::shared_ptr<void>>& keep)> wait;
};

// Type-erases any value into a shared_ptr<void>, so channel ends of different types can sit in one
// vector.
template <class T>
std::shared_ptr<void> keep_alive(T value) {
  return std::make_shared<T>(std::move(value));
}

const Suspension kSuspensions[] = {
    {"timer", [](rt::Executor, auto&) -> awaitable<void> { co_await rt::sleep(1h); }},
    {"channel recv",
     [](rt::Executor, auto& keep) -> awaitable<void> {
       auto [tx, rx] = rt::unbounded_channel<int>();
       keep.push_back(keep_alive(std::move(tx)));
       co_await rx.recv();
     }},
    {"one-shot recv",
     [](rt::Executor, auto& keep) -> awaitable<void> {
       auto [tx, rx] = rt::oneshot_channel<int>();
       keep.push_back(keep_alive(std::move(tx)));
       co_await rx.recv();
     }},
    {"bounded send on a full channel",
     [](rt::Executor, auto& keep) -> awaitable<void> {
       auto [tx, rx] = rt::bounded_channel<int>(1);
       keep.push_back(keep_alive(std::move(rx)));
       // With capacity 1, the first send fills the channel. The second waits for room that never
       // comes, because rx is kept but never read.
       co_await tx.send(1);
       co_await tx.send(2);
     }},
    {"join of an endless task",
     [](rt::Executor ex, auto&) -> awaitable<void> {
       // The endless task is guarded, so it is aborted when this wait's frame unwinds instead of
       // sleeping on.
       auto endless = rt::spawn(ex, rt::sleep(1h));
       rt::AbortOnDrop stop(endless.abort_handle());
       co_await endless.join();
     }},
    {"select",
     [](rt::Executor ex, auto& keep) -> awaitable<void> {
       auto [tx, rx] = rt::unbounded_channel<int>();
       keep.push_back(keep_alive(std::move(tx)));
       rt::Interval hourly(ex, 1h);
       // The immediate first tick is spent, so the interval stays pending for an hour. With rx
       // empty, the select can only wait.
       co_await hourly.tick();
       co_await rt::select(rx, hourly);
     }},
};

TEST(Task, AbortWhileSuspendedUnwindsTheTaskAndJoinReportsIt) {
  for (const auto& s : kSuspensions) {
    SCOPED_TRACE(s.name);
    auto r = run_on_pool([&s](rt::Executor ex) -> awaitable<bool> {
      auto unwound = std::make_shared<std::atomic<bool>>(false);
      auto [ready_tx, ready_rx] = rt::oneshot_channel<bool>();
      // The body reports on ready_tx once its probe and keep exist. Waiting for that report keeps
      // the abort from landing before the body starts.
      auto task = rt::spawn(ex, [&s, ex, unwound, tx = std::move(ready_tx)]() mutable -> awaitable<void> {
        UnwindProbe probe{unwound};
        std::vector<std::shared_ptr<void>> keep;
        (void)std::move(tx).send(true);
        co_await s.wait(ex, keep);
        ADD_FAILURE() << "the wait ended without the abort";
      });
      co_await ready_rx.recv();
      co_await rt::sleep(2ms);  // let it reach the wait
      task.abort();
      auto joined = co_await task.join();
      EXPECT_FALSE(joined.has_value());
      if (!joined) {
        EXPECT_TRUE(joined.error().aborted()) << joined.error().to_string();
      }
      // The probe's flag shows that the body's frame was destroyed, together with keep and the
      // wait's locals.
      EXPECT_TRUE(unwound->load());
      co_return true;
    });
    EXPECT_TRUE(r);
  }
}

TEST(Task, AbortBeforeStartNeverRunsTheBody) {
  // One thread: the spawned task cannot get its first turn before the spawner suspends.
  auto r = run_on_pool(
      [](rt::Executor ex) -> awaitable<bool> {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto task = rt::spawn(ex, [ran]() -> awaitable<int> {
          ran->store(true);
          co_return 1;
        });
        // The abort comes before the join's co_await, which is the first point where the single
        // thread could start the task. So the body must never run.
        task.abort();
        auto joined = co_await task.join();
        EXPECT_TRUE(!joined && joined.error().aborted());
        // The abort's error text is compared only when join failed; otherwise the empty string
        // makes the check fail.
        EXPECT_EQ(joined ? "" : joined.error().to_string(), "task was aborted");
        co_return !ran->load();
      },
      1);
  EXPECT_EQ(r, true);
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<int> {
    auto task = rt::spawn(ex, []() -> awaitable<int> { co_return 7; });
    while (!task.is_finished()) co_await rt::sleep(1ms);
    // Both abort paths are tried after the task ends: the task's own abort and a separate handle.
    // Neither may replace the result 7.
    task.abort();
    task.abort_handle().abort();
    auto joined = co_await task.join();
    co_return joined.value_or(-1);
  });
  EXPECT_EQ(r, 7);
}

TEST(Task, AbortFromForeignThreadsWhileTasksRun) {
  // Tasks that never stop switching between running and short waits, aborted from plain threads (twice each, from
  // two threads at once): every one ends aborted and nothing is touched after it ended.
  constexpr int kTasks = 64;
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<int> {
    std::vector<rt::Task<void>> tasks;
    std::vector<rt::AbortHandle> handles;
    // Each task mixes sleeps of 0 to 150 µs with plain reschedules. For i = 1 and n = 2, (2 + 1) %
    // 3 is 0, so that turn sleeps 50 µs; the other turns post to the task's own executor. No task
    // ever finishes on its own.
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(rt::spawn(ex, [i]() -> awaitable<void> {
        for (int n = 0;; ++n) {
          if ((n + i) % 3 == 0) {
            co_await rt::sleep(std::chrono::microseconds(50 * (i % 4)));
          } else {
            co_await boost::asio::post(boost::asio::use_awaitable);
          }
        }
      }));
      // The handles are taken before the threads start, so the threads only call abort and never
      // touch the tasks vector.
      handles.push_back(tasks.back().abort_handle());
    }
    // The two threads walk the handles in opposite orders, so every task is aborted twice, in
    // whatever interleaving occurs.
    std::thread a([&] {
      for (int i = 0; i < kTasks; ++i) handles[i].abort();
    });
    std::thread b([&] {
      for (int i = kTasks - 1; i >= 0; --i) handles[i].abort();
    });
    a.join();
    b.join();
    int aborted = 0;
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      // A task counts only if join reports an abort, and the test expects kTasks of them.
      if (!joined && joined.error().aborted()) ++aborted;
    }
    co_return aborted;
  });
  EXPECT_EQ(r, kTasks);
}

TEST(Task, ReleasingTheHandleDetachesButAbortOnDropAborts) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [done_tx, done_rx] = rt::oneshot_channel<int>();
    {
      // The Task handle is destroyed at the end of this block. The body still runs and sends 1,
      // which shows that releasing the handle detaches the task instead of aborting it.
      auto detached = rt::spawn(ex, [tx = std::move(done_tx)]() mutable -> awaitable<void> {
        co_await rt::sleep(5ms);
        (void)std::move(tx).send(1);
      });
    }
    auto finished = co_await done_rx.recv();
    EXPECT_EQ(finished, 1);

    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto [started_tx, started_rx] = rt::oneshot_channel<bool>();
    auto guarded = rt::spawn(ex, [unwound, tx = std::move(started_tx)]() mutable -> awaitable<void> {
      UnwindProbe probe{unwound};
      (void)std::move(tx).send(true);
      co_await rt::sleep(1h);
    });
    // Waiting for the start message means the guard aborts a body that has started, so the probe
    // exists to be unwound.
    co_await started_rx.recv();
    { rt::AbortOnDrop guard(guarded.abort_handle()); }
    auto joined = co_await guarded.join();
    EXPECT_TRUE(!joined && joined.error().aborted());
    co_return unwound->load();
  });
  EXPECT_EQ(r, true);
}

TEST(Task, ContextShutdownDestroysTasksStillWaiting) {
  // Two tasks wait on each other's channel and hold the other's sender: destroying one frame at shutdown wakes the
  // other's wait, which must no longer resume anything. Both frames must still be destroyed (no leak).
  auto a_unwound = std::make_shared<std::atomic<bool>>(false);
  auto b_unwound = std::make_shared<std::atomic<bool>>(false);
  {
    boost::asio::io_context io;
    // Each waiter receives on one channel and holds the other channel's sender. So neither channel
    // closes while the other frame lives.
    auto [tx1, rx1] = rt::unbounded_channel<int>();
    auto [tx2, rx2] = rt::unbounded_channel<int>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto waiter = [](std::shared_ptr<std::atomic<bool>> flag, rt::Receiver<int> rx, rt::Sender<int> other,
                     std::shared_ptr<std::atomic<int>> started_count) -> awaitable<void> {
      UnwindProbe probe{std::move(flag)};
      ++*started_count;
      co_await rx.recv();
      ADD_FAILURE() << "woken during shutdown";
      (void)other;
    };
    // The returned handles are discarded, so both tasks run detached on the io_context.
    rt::spawn(io.get_executor(), waiter(a_unwound, std::move(rx1), std::move(tx2), started));
    rt::spawn(io.get_executor(), waiter(b_unwound, std::move(rx2), std::move(tx1), started));
    // Both bodies must be suspended in their receive before shutdown; a loaded machine may need
    // more than one turn to get there.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started->load() < 2 && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    // The extra run time lets both bodies settle into their receive before the checks.
    io.run_for(20ms);
    ASSERT_EQ(started->load(), 2);
    // Nothing may unwind while the context is still alive.
    EXPECT_FALSE(a_unwound->load());
  }
  // io is destroyed at the end of the block above, and both probes must have fired by then.
  EXPECT_TRUE(a_unwound->load());
  EXPECT_TRUE(b_unwound->load());
}

}  // namespace
