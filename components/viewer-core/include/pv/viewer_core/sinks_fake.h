#pragma once
// Sinks that keep what they are given, for tests and tools that drive the engine without an
// application behind it. Safe for concurrent calls, as the real sinks must be.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

class RecordingEventSink final : public EventSink {
 public:
  void on_event(SessionEvent event) override;
  // A copy of every event so far, in call order.
  [[nodiscard]] std::vector<SessionEvent> events() const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;             // callers are any task of the attempt
  std::vector<SessionEvent> events_;  // guarded by mu_
};

struct RecordedVideoFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t pts_us = 0;
  bool keyframe = false;
  friend bool operator==(const RecordedVideoFrame&, const RecordedVideoFrame&) = default;
};

class RecordingVideoSink final : public VideoSink {
 public:
  void on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) override;
  [[nodiscard]] std::vector<RecordedVideoFrame> frames() const;

 private:
  mutable std::mutex mu_;                   // the reader's task writes, the test reads
  std::vector<RecordedVideoFrame> frames_;  // guarded by mu_
};

}  // namespace pv::viewer_core
