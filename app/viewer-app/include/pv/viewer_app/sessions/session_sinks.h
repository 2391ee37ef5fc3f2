#pragma once
// The two ways out of a session's connection attempt, as the session runner builds them for each
// attempt: the event sink hands every session event to the bridge's dispatcher, the video sink
// every video frame to the media pipeline (JSON on `onVideo`, or the native decoder while the
// session's native-decode flag is on). The runner gives both to the attempt and keeps neither, so
// they go with the attempt and its tasks; the next attempt gets new ones.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pv/viewer_app/bridge/invocation.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/media/video_sink.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/sessions/session_reporter.h"
#include "pv/viewer_app/sessions/session_services.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_app::sessions {

// What every video sink of one session is built from; shared for the session's whole life.
struct SessionMedia {
  std::shared_ptr<bridge::DataChannel> on_video;       // the page's per-call channel from multi_open
  std::shared_ptr<std::atomic<bool>> native_decode;    // the registry entry's flag; set_native_decode writes it
  std::shared_ptr<NativeWsState> native_ws;            // the frame server's state
};

// Called concurrently by the attempt's main loop and reader tasks; each call runs the bridge's
// dispatcher on the caller's thread. Silent once the session is closed or replaced. What the
// session's policy forbids stops here (with a debug line): the host's clipboard text, pictures and
// file lists reach neither the local clipboard nor the page without the clipboard allowed, and the
// host's file-stream records (answers, acknowledgements, chunks, pressure) do not reach the page
// without file transfer allowed.
class SessionEventSink final : public viewer_core::EventSink {
 public:
  SessionEventSink(bridge::SessionEventContext context, std::shared_ptr<SessionReporter> reporter,
                   PolicyAllowances allowed = {})
      : context_(std::move(context)), reporter_(std::move(reporter)), allowed_(allowed) {}
  void on_event(viewer_core::SessionEvent event) override;

  [[nodiscard]] const bridge::SessionEventContext& context() const { return context_; }

 private:
  const bridge::SessionEventContext context_;
  const std::shared_ptr<SessionReporter> reporter_;
  const PolicyAllowances allowed_;
};

// Called by the primary-stream reader only. Never waits for the page or the decoder. With a
// reporter, nothing goes out on `onVideo` once the session is closed or replaced, like its events.
class SessionVideoSink final : public viewer_core::VideoSink {
 public:
  SessionVideoSink(std::string session_id, const SessionMedia& media,
                   std::shared_ptr<SessionReporter> reporter = nullptr);
  void on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) override;

 private:
  viewer_app::VideoSink sink_;  // the media pipeline's sink: both roads, the decoder hand-off made on demand
};

}  // namespace pv::viewer_app::sessions
