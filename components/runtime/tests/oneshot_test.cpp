/*
 * Tests a single-value channel. The receiver gets the sent value, or nullopt once the sender is
 * released without sending. A second recv reads as ended. A send to a receiver that is gone fails
 * and keeps no copy of the value. Releasing the receiver releases a value it never took. Each
 * table case runs on a pool through run_on_pool, with the receive spawned as its own task, so the
 * sender can act before the wait or from a plain thread during it.
 */
#include "pv/runtime/oneshot.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pv/runtime/interval.h"
#include "pv/runtime/task.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace rt = pv::rt;
using boost::asio::awaitable;
using rt::testing::run_on_pool;

enum class SenderAction { kSend, kRelease };

struct OneshotCase {
  const char* name;
  SenderAction action;
  bool before_recv;  // acts before the receiver waits, else from another thread while it waits
  std::optional<int> expected;
};

TEST(Oneshot, ReceiverSeesTheValueOrTheReleasedSender) {
  const OneshotCase cases[] = {
      {"sent before the wait", SenderAction::kSend, true, 42},
      {"sent while waiting", SenderAction::kSend, false, 42},
      {"released before the wait", SenderAction::kRelease, true, std::nullopt},
      {"released while waiting", SenderAction::kRelease, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_on_pool([&c](rt::Executor ex) -> awaitable<std::optional<int>> {
      auto [tx, rx] = rt::oneshot_channel<int>();
      // The sender is taken by value. In the kRelease case it is destroyed at the end of the call
      // without sending, and that is what ends the receiver's wait with nullopt.
      auto act = [&c](rt::OneshotSender<int> sender) {
        if (c.action == SenderAction::kSend) {
          EXPECT_TRUE(std::move(sender).send(42));
        }
      };
      if (c.before_recv) act(std::move(tx));
      auto receiver = rt::spawn(ex, [&rx]() -> awaitable<std::optional<int>> { co_return co_await rx.recv(); });
      if (!c.before_recv) {
        // The 5 ms sleep gives the spawned receiver time to reach its wait before the plain thread
        // acts. The join makes sure the action has finished before the receiver is joined.
        co_await rt::sleep(5ms);
        std::thread(act, std::move(tx)).join();
      }
      auto joined = co_await receiver.join();
      EXPECT_TRUE(joined.has_value());
      // Taken once: afterwards it reads as ended.
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      co_return joined.value_or(-1);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGoneAndDropsTheValue) {
  auto [tx, rx] = rt::oneshot_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(1);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = std::move(tx).send(tracked);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "channel closed");
  // A use count of 1 shows that no other copy of the refused value exists after the failed send.
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(Oneshot, ReleasingTheReceiverReleasesAnUntakenValue) {
  auto [tx, rx] = rt::oneshot_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(1);
  ASSERT_TRUE(std::move(tx).send(tracked));
  // A count of 2 shows the channel holds its own copy of the sent value until the receiver takes
  // it or is released.
  EXPECT_EQ(tracked.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tracked.use_count(), 1);
}

}  // namespace
