#pragma once
// DecodeQueue: the bounded hand-off of video frames from the video sink (the network reader's
// task) to the "native-decode" thread. A send never waits: it stores the frame, or reports the
// queue full or closed (the receiver is gone). The receiver blocks on a condition variable until a
// frame arrives or every sender is gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pv/viewer_app/media/video_frame.h"

namespace pv::viewer_app {

enum class TrySend { stored, full, closed };

namespace detail {
struct DecodeQueueState {
  explicit DecodeQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // signalled on a new frame and when the last sender goes
  const std::size_t capacity;
  std::deque<VideoFrame> frames;  // guarded by mu
  bool sender_alive = true;       // guarded by mu; one sender per queue
  bool receiver_alive = true;     // guarded by mu
};
}  // namespace detail

// Sending end; one per queue, move-only. Releasing it closes the queue for the receiver.
class DecodeSender {
 public:
  DecodeSender() = default;
  explicit DecodeSender(std::shared_ptr<detail::DecodeQueueState> state) : state_(std::move(state)) {}
  DecodeSender(DecodeSender&&) noexcept = default;
  DecodeSender& operator=(DecodeSender&& other) noexcept;
  DecodeSender(const DecodeSender&) = delete;
  DecodeSender& operator=(const DecodeSender&) = delete;
  ~DecodeSender() { close(); }

  // Stores `frame` without waiting; a frame that is not stored is dropped.
  TrySend try_send(VideoFrame&& frame);
  void close();

 private:
  std::shared_ptr<detail::DecodeQueueState> state_;
};

// Receiving end; move-only. Releasing it closes the queue for the sender and drops what waits.
class DecodeReceiver {
 public:
  DecodeReceiver() = default;
  explicit DecodeReceiver(std::shared_ptr<detail::DecodeQueueState> state) : state_(std::move(state)) {}
  DecodeReceiver(DecodeReceiver&&) noexcept = default;
  DecodeReceiver& operator=(DecodeReceiver&& other) noexcept;
  DecodeReceiver(const DecodeReceiver&) = delete;
  DecodeReceiver& operator=(const DecodeReceiver&) = delete;
  ~DecodeReceiver() { close(); }

  // The next frame, waiting without a time limit; nullopt once the sender is gone and the queue
  // is empty.
  std::optional<VideoFrame> recv();
  // The next frame if one waits now.
  std::optional<VideoFrame> try_recv();
  void close();

 private:
  std::shared_ptr<detail::DecodeQueueState> state_;
};

inline constexpr std::size_t kDecodeQueueSlots = 8;

std::pair<DecodeSender, DecodeReceiver> make_decode_queue(std::size_t capacity = kDecodeQueueSlots);

}  // namespace pv::viewer_app
