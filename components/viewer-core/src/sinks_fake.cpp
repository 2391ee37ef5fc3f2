/*
 * Test sinks that record each event and video frame in arrival order, behind a mutex so that
 * session tasks on several threads can write while a test reads.
 */
#include "pv/viewer_core/sinks_fake.h"

#include <utility>

namespace pv::viewer_core {

void RecordingEventSink::on_event(SessionEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<SessionEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the snapshot stays fixed while recording goes on.
  return events_;
}

std::size_t RecordingEventSink::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void RecordingVideoSink::on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) {
  std::lock_guard lock(mu_);
  frames_.push_back(RecordedVideoFrame{std::move(payload), pts_us, keyframe});
}

std::vector<RecordedVideoFrame> RecordingVideoSink::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

}  // namespace pv::viewer_core
