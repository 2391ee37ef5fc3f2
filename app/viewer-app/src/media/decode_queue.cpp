/*
 * A bounded channel of video frames between one sender and one receiver, which share a
 * DecodeQueueState under one mutex. The sender never blocks: it either stores the frame or reports
 * full or closed. The receiver can wait. Closing either end wakes or stops the other, and the
 * state lives until both ends have let go.
 */
#include "pv/viewer_app/media/decode_queue.h"

namespace pv::viewer_app {

DecodeSender& DecodeSender::operator=(DecodeSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TrySend DecodeSender::try_send(VideoFrame&& frame) {
  if (!state_) return TrySend::closed;
  std::unique_lock lock(state_->mu);
  if (!state_->receiver_alive) return TrySend::closed;
  // A full queue keeps what it already holds, and the offered frame stays with the caller.
  if (state_->frames.size() >= state_->capacity) return TrySend::full;
  state_->frames.push_back(std::move(frame));
  lock.unlock();
  state_->readable.notify_one();
  return TrySend::stored;
}

void DecodeSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
  }
  state_->readable.notify_all();
  state_.reset();
}

DecodeReceiver& DecodeReceiver::operator=(DecodeReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<VideoFrame> DecodeReceiver::recv() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  // Wakes on a new frame or a closed sender. Frames queued before the sender closed are still
  // handed out, and nullopt comes only once the queue is empty.
  state_->readable.wait(lock, [&] { return !state_->frames.empty() || !state_->sender_alive; });
  if (state_->frames.empty()) return std::nullopt;
  VideoFrame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

std::optional<VideoFrame> DecodeReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->frames.empty()) return std::nullopt;
  VideoFrame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

void DecodeReceiver::close() {
  if (!state_) return;
  // Frames are moved out under the lock and destroyed after it is released. Later try_send calls
  // see receiver_alive false and report closed.
  std::deque<VideoFrame> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->frames);
  }
  state_.reset();
}

std::pair<DecodeSender, DecodeReceiver> make_decode_queue(std::size_t capacity) {
  // A capacity of zero becomes 1, so at least one frame can always be stored.
  auto state = std::make_shared<detail::DecodeQueueState>(capacity == 0 ? 1 : capacity);
  return {DecodeSender(state), DecodeReceiver(state)};
}

}  // namespace pv::viewer_app
