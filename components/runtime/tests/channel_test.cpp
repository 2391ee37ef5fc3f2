/*
 * Tests the unbounded and bounded channels across plain threads and tasks. It checks per-sender
 * ordering, and that the end is seen only after every sender copy is released. It checks that a
 * send fails and queued items are released once the receiver goes, and that try_recv tells empty
 * from closed. It also checks that nothing is lost or duplicated when a waiting receive or send is
 * aborted. Most tests run a coroutine on a pool through run_on_pool and check its returned value
 * outside.
 */
#include "pv/runtime/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pv/runtime/interval.h"
#include "pv/runtime/task.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rt = pv::rt;
using boost::asio::awaitable;
using rt::testing::eventually;
using rt::testing::run_on_pool;

// producer indexes the receiver's per-producer counter; seq is that producer's running count, used
// to check each sender's order.
struct Item {
  int producer;
  int seq;
};

TEST(UnboundedChannel, DeliversEveryItemInEachSendersOrderThenTheEnd) {
  // Producers on plain threads and on tasks, each with its own copy of the sender; the receiver sees the end only
  // after the last copy is gone.
  constexpr int kThreads = 4, kTasks = 4, kItems = 2000;
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::unbounded_channel<Item>();
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
      threads.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(tx.send({p, i}));
      });
    }
    for (int p = kThreads; p < kThreads + kTasks; ++p) {
      rt::spawn(ex, [p, tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          EXPECT_TRUE(tx.send({p, i}));
          // At i = 0, 100, …, 1900 the task suspends on a zero-length timer, 20 times in all, so
          // the other producers and the receiver interleave with it.
          if (i % 100 == 0) co_await rt::sleep(0ms);
        }
      });
    }
    { auto last = std::move(tx); }  // only the producers' copies remain

    std::vector<int> next(kThreads + kTasks, 0);
    int received = 0;
    // recv yields nullopt only once the queue is drained and all eight producer copies are gone,
    // which ends the loop.
    while (auto item = co_await rx.recv()) {
      // Each producer's items must arrive as 0, 1, 2, …; a gap or swap shows up as a mismatch with
      // the expected next seq.
      EXPECT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
      next[item->producer] = item->seq + 1;
      ++received;
    }
    for (auto& t : threads) t.join();
    // 8 producers × 2000 items = 16000 items expected.
    co_return received == (kThreads + kTasks) * kItems;
  });
  EXPECT_EQ(r, true);
}

TEST(UnboundedChannel, WaitingReceiverSeesTheEndOnlyWhenTheLastSenderGoes) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto copy = tx;
    EXPECT_TRUE(tx.send(1));
    auto outcome = std::make_shared<std::atomic<int>>(0);  // 0: waiting, 1: ended, 2: wrong
    auto receiver = rt::spawn(ex, [&rx, outcome]() -> awaitable<void> {
      auto first = co_await rx.recv();
      auto end = co_await rx.recv();
      outcome->store(first == 1 && !end ? 1 : 2);
    });
    { auto gone = std::move(tx); }
    // Gives the receiver time to take 1 and block on its second recv while `copy` still keeps the
    // channel open.
    co_await rt::sleep(20ms);
    EXPECT_EQ(outcome->load(), 0) << "ended while a sender remained";
    // The last copy is released on a plain thread, so the end must reach a receiver suspended in a
    // task on the pool.
    std::thread([c = std::move(copy)]() mutable { auto gone = std::move(c); }).join();
    co_await receiver.join();
    co_return outcome->load() == 1;
  });
  EXPECT_EQ(r, true);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGoneAndQueuedItemsAreReleased) {
  auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(5);
  ASSERT_TRUE(tx.send(tracked));
  ASSERT_TRUE(tx.send(tracked));
  // The local plus the two queued copies give a count of 3.
  EXPECT_EQ(tracked.use_count(), 3);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Releasing the receiver destroys both queued items, so only the local reference is left.
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(tracked);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "channel closed");
  // The failed send drops the copy it was given, so the count is unchanged.
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(UnboundedChannel, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv(), tl::unexpected(rt::TryRecvError::kEmpty));
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 3);  // queued items outlive the senders
  EXPECT_EQ(rx.try_recv(), tl::unexpected(rt::TryRecvError::kClosed));
}

TEST(UnboundedChannel, BorrowedReceiverLosesNothingWhenABorrowerIsAborted) {
  // A receiver lent to one task after another, the first aborted while items stream in from another thread: every
  // item is counted exactly once by one of the two.
  constexpr int kItems = 5000;
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto drain = [&rx](std::shared_ptr<std::atomic<int>> count) -> awaitable<void> {
      while (auto v = co_await rx.recv()) count->fetch_add(1);
    };
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    auto borrower = rt::spawn(ex, drain(first));
    std::thread producer([tx = tx]() mutable {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(tx.send(i));
        if (i % 10 == 0) std::this_thread::sleep_for(20us);
      }
    });
    // Aborts only after the first borrower has taken an item, so the abort interrupts a drain that
    // is in progress.
    EXPECT_TRUE(eventually([&] { return first->load() > 0; }));
    borrower.abort();
    auto joined = co_await borrower.join();
    EXPECT_TRUE(!joined && joined.error().aborted());
    { auto gone = std::move(tx); }                 // held until now so that the first borrower cannot see the end
    co_await rt::spawn(ex, drain(second)).join();  // ends once the producer's sender is gone
    producer.join();
    EXPECT_GT(first->load(), 0);
    // Every one of the 5000 items must be counted exactly once across the two borrowers.
    co_return first->load() + second->load() == kItems;
  });
  EXPECT_EQ(r, true);
}

TEST(BoundedChannel, SenderWaitsForRoomAndOrderIsKept) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::bounded_channel<int>(2);
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto sender = rt::spawn(ex, [tx = std::move(tx), sent]() mutable -> awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        sent->fetch_add(1);
      }
    });
    // Capacity 2 lets the first two sends complete with no receive.
    EXPECT_TRUE(eventually([&] { return sent->load() == 2; }));
    co_await rt::sleep(20ms);
    EXPECT_EQ(sent->load(), 2) << "sent past the capacity";
    EXPECT_EQ(co_await rx.recv(), 0);
    // One receive frees one slot, so exactly the third send can complete.
    EXPECT_TRUE(eventually([&] { return sent->load() == 3; }));
    std::vector<int> rest;
    while (auto v = co_await rx.recv()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4}));
    co_await sender.join();
    co_return true;
  });
  EXPECT_TRUE(r);
}

TEST(BoundedChannel, WaitingSenderFailsWhenTheReceiverGoes) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    // The task borrows tx by reference; tx outlives the task because it is joined below.
    auto sender = rt::spawn(ex, [&tx]() -> awaitable<pv::Result<void>> { co_return co_await tx.send(2); });
    co_await rt::sleep(10ms);
    // The channel is full at capacity 1, so send(2) is still waiting.
    EXPECT_FALSE(sender.is_finished());
    std::thread([r = std::move(rx)]() mutable { auto gone = std::move(r); }).join();
    auto joined = co_await sender.join();
    // The join itself succeeds; the task's own result must be the "channel closed" failure.
    co_return joined.has_value() && !joined->has_value() && joined->error().to_string() == "channel closed";
  });
  EXPECT_EQ(r, true);
}

TEST(BoundedChannel, AbortedWaitingSenderQueuesNothing) {
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<bool> {
    auto [tx, rx] = rt::bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto sender = rt::spawn(ex, [&tx]() -> awaitable<void> { co_await tx.send(2); });
    co_await rt::sleep(10ms);
    sender.abort();
    auto joined = co_await sender.join();
    EXPECT_TRUE(!joined && joined.error().aborted());
    // The aborted send added nothing, so only the first item is queued.
    EXPECT_EQ(rx.try_recv(), 1);
    co_return rx.try_recv() == tl::unexpected(rt::TryRecvError::kEmpty);
  });
  EXPECT_EQ(r, true);
}

TEST(BoundedChannel, ManyWaitingSendersAllGetThrough) {
  constexpr int kSenders = 8, kItems = 500;
  auto r = run_on_pool([](rt::Executor ex) -> awaitable<int> {
    auto [tx, rx] = rt::bounded_channel<int>(1);
    for (int s = 0; s < kSenders; ++s) {
      rt::spawn(ex, [tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send(i));
      });
    }
    { auto last = std::move(tx); }
    int received = 0;
    while (co_await rx.recv()) ++received;
    co_return received;
  });
  // 8 senders × 500 items = 4000 items must pass through the single slot.
  EXPECT_EQ(r, kSenders * kItems);
}

}  // namespace
