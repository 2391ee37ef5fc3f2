#pragma once
// ClientFrameQueue: the two-slot queue between a session's "native-encode" thread and the frame
// server's connection task of that session. The encode thread reserves a slot without waiting
// before it takes a picture, so a picture is only taken when it can be delivered; filling a
// reserved slot never fails and wakes the connection task. The connection task pops frames on its
// strand and closes the queue when it ends, after which reservations fail and a late fill is
// silently dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pv::viewer_app {

// One NativeWsFrame: the 4-byte little-endian count, then one JPEG image.
using NativeWsFrame = std::vector<std::uint8_t>;

class ClientFrameQueue;

// A reserved slot. Filling it queues the frame; releasing it unfilled gives the slot back.
class FrameSlot {
 public:
  FrameSlot(FrameSlot&& other) noexcept : queue_(std::move(other.queue_)) {}
  FrameSlot& operator=(FrameSlot&&) = delete;
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;
  ~FrameSlot();

  void fill(NativeWsFrame frame) &&;

 private:
  friend class ClientFrameQueue;
  explicit FrameSlot(std::shared_ptr<ClientFrameQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<ClientFrameQueue> queue_;
};

class ClientFrameQueue : public std::enable_shared_from_this<ClientFrameQueue> {
 public:
  static constexpr std::size_t kSlots = 2;

  explicit ClientFrameQueue(std::size_t capacity = kSlots) : capacity_(capacity) {}

  // Encode side, any thread: a slot, or nothing when the queue is full or closed.
  std::optional<FrameSlot> try_reserve();

  // Connection side: the oldest frame, if any.
  std::optional<NativeWsFrame> try_pop();
  // Called after every queued frame, with the queue's lock held, so that once set_notify({})
  // or close() returns no call is in flight. It must not wait and must not touch this queue.
  void set_notify(std::function<void()> notify);
  // Drops what waits, fails later reservations and clears the notification.
  void close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t queued() const;

 private:
  friend class FrameSlot;
  void fill(NativeWsFrame frame);
  void give_back();

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<NativeWsFrame> frames_;  // guarded by mu_
  std::size_t reserved_ = 0;          // guarded by mu_; slots handed out and not yet filled
  bool closed_ = false;               // guarded by mu_
  std::function<void()> notify_;      // guarded by mu_
};

}  // namespace pv::viewer_app
