#pragma once
// The two ways out of a connection attempt. The session runner builds one of each per attempt and
// the attempt clones the handles into its tasks; the last holder releases the object.
//
// Both are called on the caller's task and run to completion before the caller goes on: a reader
// reads its next frame only after the call returns, so a slow sink slows its reader and nothing
// queues in between. Neither call can fail towards its caller.

#include <cstdint>
#include <memory>
#include <vector>

#include "pv/viewer_core/session_event.h"

namespace pv::viewer_core {

// Takes every session event. Called concurrently from the attempt's main loop and from each of
// its reader tasks (primary, relay audio, direct audio, file operations), possibly on different
// threads: implementations must accept concurrent calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_event(SessionEvent event) = 0;
};

// Takes every video frame: the payload after the 16-byte host frame header (owned by the callee),
// the header's 64-bit value and the keyframe flag. Called only by the primary-stream reader.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;
using VideoSinkPtr = std::shared_ptr<VideoSink>;

}  // namespace pv::viewer_core
