#include "pv/viewer_app/sessions/session_sinks.h"

#include <utility>

namespace pv::viewer_app::sessions {

void SessionEventSink::on_event(viewer_core::SessionEvent event) {
  reporter_->unless_silenced([&] { bridge::dispatch_session_event(context_, std::move(event)); });
}

namespace {

VideoChannel channel_of(const std::shared_ptr<bridge::DataChannel>& on_video) {
  if (!on_video) return {};
  return [on_video](std::string json) { return on_video->send(std::move(json)); };
}

}  // namespace

SessionVideoSink::SessionVideoSink(std::string session_id, const SessionMedia& media)
    : sink_(std::move(session_id), media.native_decode, media.native_ws, channel_of(media.on_video)) {}

void SessionVideoSink::on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) {
  sink_.forward_video_frame(VideoFrame{std::move(payload), pts_us, keyframe});
}

}  // namespace pv::viewer_app::sessions
