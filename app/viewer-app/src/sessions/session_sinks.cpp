#include "pv/viewer_app/sessions/session_sinks.h"

#include <utility>
#include <variant>

#include "pv/base/log.h"

namespace pv::viewer_app::sessions {

void SessionEventSink::on_event(viewer_core::SessionEvent event) {
  using SE = viewer_core::SessionEvent;
  if (!clipboard_allowed_ && (std::holds_alternative<SE::ClipboardText>(event.value) ||
                              std::holds_alternative<SE::ClipboardImage>(event.value) ||
                              std::holds_alternative<SE::ClipboardFiles>(event.value))) {
    log::debug(log::target::app, "host clipboard dropped; clipboard not allowed by policy",
               {log::field("session_id", context_.session_id.value_or(""))});
    return;
  }
  reporter_->unless_silenced([&] { bridge::dispatch_session_event(context_, std::move(event)); });
}

namespace {

// The reader may be sending a frame at the moment the session closes (aborting its task is only a
// request); through the reporter's gate that frame either goes out before `disconnected` or not at all.
VideoChannel channel_of(const std::shared_ptr<bridge::DataChannel>& on_video,
                        const std::shared_ptr<SessionReporter>& reporter) {
  if (!on_video) return {};
  return [on_video, reporter](std::string json) -> Result<void> {
    if (!reporter) return on_video->send(std::move(json));
    Result<void> sent;
    reporter->unless_silenced([&] { sent = on_video->send(std::move(json)); });
    return sent;
  };
}

}  // namespace

SessionVideoSink::SessionVideoSink(std::string session_id, const SessionMedia& media,
                                   std::shared_ptr<SessionReporter> reporter)
    : sink_(std::move(session_id), media.native_decode, media.native_ws, channel_of(media.on_video, reporter)) {}

void SessionVideoSink::on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t pts_us, bool keyframe) {
  sink_.forward_video_frame(VideoFrame{std::move(payload), pts_us, keyframe});
}

}  // namespace pv::viewer_app::sessions
