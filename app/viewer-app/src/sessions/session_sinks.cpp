#include "pv/viewer_app/sessions/session_sinks.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "pv/base/log.h"

namespace pv::viewer_app::sessions {

namespace {

// Why the policy keeps a host's event from the desktop and the page, as the debug line says it,
// or nothing.
std::optional<std::string_view> policy_drop(const PolicyAllowances& allowed, const viewer_core::SessionEvent& event) {
  using SE = viewer_core::SessionEvent;
  const auto& v = event.value;
  if (std::holds_alternative<SE::ClipboardText>(v) || std::holds_alternative<SE::ClipboardImage>(v) ||
      std::holds_alternative<SE::ClipboardFiles>(v)) {
    if (!allowed.clipboard) return "host clipboard dropped; clipboard not allowed by policy";
  }
  if (std::holds_alternative<SE::FileOpResponse>(v) || std::holds_alternative<SE::UploadAck>(v) ||
      std::holds_alternative<SE::DownloadChunk>(v) || std::holds_alternative<SE::Pressure>(v)) {
    if (!allowed.file_transfer) return "host file-stream record dropped; file transfer not allowed by policy";
  }
  return std::nullopt;
}

}  // namespace

void SessionEventSink::on_event(viewer_core::SessionEvent event) {
  if (auto dropped = policy_drop(allowed_, event)) {
    log::debug(log::target::app, *dropped,
               {log::field("session_id", context_.session_id.value_or("")),
                log::field("kind", viewer_core::variant_name(event))});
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
