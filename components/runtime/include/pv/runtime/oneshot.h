#pragma once
// One-shot channel: one value, sent at most once.
//
//   auto [tx, rx] = pv::rt::oneshot_channel<RecvStream>();
//   std::move(tx).send(std::move(stream));         // fails if the receiver is gone
//   std::optional<RecvStream> s = co_await rx.recv();  // nullopt: the sender was released without sending
//
// Both ends are move-only and may live on any thread; each is used by one task at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/runtime/detail/event.h"
#include "pv/runtime/select.h"

namespace pv::rt {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;      // guarded by mu; sent and not yet taken
  bool sender_alive = true;    // guarded by mu; false once sent or released
  bool receiver_alive = true;  // guarded by mu
  WatchList receiver_watch;    // guarded by mu
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Hands `value` over and spends the sender. Fails once the receiver is gone (the value is dropped).
  pv::Result<void> send(T value) && {
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mu);
    state->sender_alive = false;
    if (!state->receiver_alive) return pv::fail("channel closed");
    state->value.emplace(std::move(value));
    state->receiver_watch.notify_all();
    return {};
  }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->receiver_watch.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was released without sending (or the value was already taken).
  boost::asio::awaitable<std::optional<T>> recv() { co_return std::get<0>(co_await select(*this)); }

  // Select protocol.
  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(state_->mu);
    if (state_->value) return std::optional<T>(std::exchange(state_->value, std::nullopt));
    if (!state_->sender_alive) return std::optional<T>();
    return std::nullopt;
  }
  detail::Watch watch(const std::shared_ptr<detail::Event>& ev) {
    return detail::watch_state(state_, &detail::OneshotState<T>::receiver_watch, ev);
  }

 private:
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace pv::rt
