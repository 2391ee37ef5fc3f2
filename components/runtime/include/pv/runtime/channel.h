#pragma once
// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = pv::rt::unbounded_channel<InputEvent>();   // tx.send(v) never waits
//   auto [qtx, qrx] = pv::rt::bounded_channel<FileMsg>(128);    // co_await qtx.send(v) waits for room
//   while (auto v = co_await rx.recv()) { ... }                 // nullopt: every sender is gone, queue drained
//
// Senders are copyable and counted; the receiver sees the end once the last copy is released and the queued items
// are taken. Sending fails ("channel closed") once the receiver is released; releasing it drops the queued items.
// Every handle may live on any thread, but each one is used by one task at a time. A receiver is borrowed by
// reference (e.g. lent to one connection attempt after another): a recv that is cancelled consumes nothing.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "pv/base/error.h"
#include "pv/runtime/detail/event.h"
#include "pv/runtime/select.h"

namespace pv::rt {

// Why try_recv() yields nothing.
enum class TryRecvError {
  kEmpty,   // nothing queued, senders remain
  kClosed,  // nothing queued and every sender is gone
};

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
inline constexpr const char* kChannelClosed = "channel closed";

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;  // most items queued at once; kUnbounded for an unbounded channel
  std::deque<T> queue;         // guarded by mu
  std::size_t senders = 1;     // guarded by mu; live sender handles
  bool receiver_alive = true;  // guarded by mu
  WatchList receiver_watch;    // guarded by mu; the receiving task, waiting for an item or the end
  WatchList sender_watch;      // guarded by mu; bounded senders, waiting for room or the receiver's end
};

// The counting shared by both sender kinds.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->receiver_watch.notify_all();
  }

  // True once the receiver is gone: every later send fails.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 protected:
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

// Sending end of an unbounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues `value` without waiting. Fails once the receiver is gone (the value is dropped).
  pv::Result<void> send(T value) {
    {
      std::lock_guard lock(this->state_->mu);
      if (this->state_->receiver_alive) {
        this->state_->queue.push_back(std::move(value));
        this->state_->receiver_watch.notify_all();
        return {};
      }
    }
    return pv::fail(detail::kChannelClosed);  // `value` is destroyed outside the lock
  }
};

// Sending end of a bounded channel.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues `value`, waiting while the channel is full. Fails once the receiver is gone. If the wait is cancelled,
  // the value is dropped and nothing is queued.
  boost::asio::awaitable<pv::Result<void>> send(T value) {
    auto& st = *this->state_;
    std::shared_ptr<detail::Event> event;
    detail::Watch watch;
    for (;;) {
      {
        std::lock_guard lock(st.mu);
        if (!st.receiver_alive) break;
        if (st.queue.size() < st.capacity) {
          st.queue.push_back(std::move(value));
          st.receiver_watch.notify_all();
          co_return pv::Result<void>();
        }
      }
      if (!event) {
        // Subscribe, then look again before sleeping, so room made in between is not missed.
        auto ex = co_await boost::asio::this_coro::executor;
        event = detail::Event::create(ex);
        watch = detail::watch_state(this->state_, &detail::ChannelState<T>::sender_watch, event);
        continue;
      }
      co_await event->async_wait(boost::asio::use_awaitable);
    }
    co_return pv::Result<void>(pv::fail(detail::kChannelClosed));
  }
};

// Receiving end of either channel kind. Move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, or nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() { co_return std::get<0>(co_await select(*this)); }

  // The next item if one is queued, without waiting.
  tl::expected<T, TryRecvError> try_recv() {
    auto taken = try_take();
    if (!taken) return tl::unexpected(TryRecvError::kEmpty);
    if (!*taken) return tl::unexpected(TryRecvError::kClosed);
    return std::move(**taken);
  }

  // Select protocol: ready with an item, or with nullopt once the channel has ended.
  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(state_->mu);
    if (!state_->queue.empty()) {
      std::optional<T> item(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->sender_watch.notify_all();  // room for a waiting bounded sender
      return item;
    }
    if (state_->senders == 0) return std::optional<T>();
    return std::nullopt;
  }
  detail::Watch watch(const std::shared_ptr<detail::Event>& ev) {
    return detail::watch_state(state_, &detail::ChannelState<T>::receiver_watch, ev);
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->sender_watch.notify_all();
    }
    state_.reset();
    // `dropped` is destroyed here, outside the lock: an item may itself hold a sender of this channel.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(detail::kUnbounded);
  return {Sender<T>(state), Receiver<T>(state)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace pv::rt
