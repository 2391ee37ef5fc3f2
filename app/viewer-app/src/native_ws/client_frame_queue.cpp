/*
 * A bounded per-client queue of frames. A producer first reserves a slot, then either fills it or
 * lets the FrameSlot's destructor give it back; reserved slots count toward capacity. After close,
 * queued frames and the notifier are dropped and later fills are discarded.
 */
#include "pv/viewer_app/native_ws/client_frame_queue.h"

namespace pv::viewer_app {

FrameSlot::~FrameSlot() {
  if (queue_) queue_->give_back();
}

void FrameSlot::fill(NativeWsFrame frame) && {
  // Moving the queue pointer out means the destructor then sees null and does not also give the
  // slot back.
  auto queue = std::move(queue_);
  if (queue) queue->fill(std::move(frame));
}

std::optional<FrameSlot> ClientFrameQueue::try_reserve() {
  std::lock_guard lock(mu_);
  // Example: capacity 4 with 3 queued and 1 reserved refuses another reservation.
  if (closed_ || frames_.size() + reserved_ >= capacity_) return std::nullopt;
  ++reserved_;
  return FrameSlot(shared_from_this());
}

void ClientFrameQueue::fill(NativeWsFrame frame) {
  std::lock_guard lock(mu_);
  --reserved_;
  if (closed_) return;  // the client went away: the frame is dropped (after the lock, with `frame`)
  frames_.push_back(std::move(frame));
  if (notify_) notify_();
}

void ClientFrameQueue::give_back() {
  std::lock_guard lock(mu_);
  --reserved_;
}

std::optional<NativeWsFrame> ClientFrameQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  NativeWsFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void ClientFrameQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_.swap(notify);
}

void ClientFrameQueue::close() {
  std::deque<NativeWsFrame> dropped;
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(frames_);
    notify.swap(notify_);
  }
}

bool ClientFrameQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ClientFrameQueue::queued() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

}  // namespace pv::viewer_app
