/*
 * Sends each video frame down one of two routes. While the shared native-decode flag is set, the
 * frame goes into a native decode pipeline built on first use; otherwise it goes as JSON through
 * the video channel, if one is set. The pipeline sits behind a mutex, and when it reports itself
 * closed it is taken out, so the next frame builds a fresh one.
 */
#include "pv/viewer_app/media/video_sink.h"

#include <utility>

#include "pv/base/log.h"

namespace pv::viewer_app {

VideoSink::VideoSink(std::string session_id, std::shared_ptr<std::atomic<bool>> native_decode,
                     std::shared_ptr<NativeWsState> ws_state, VideoChannel on_video, NativeDecodeConfig config)
    : session_id_(std::move(session_id)),
      native_decode_(std::move(native_decode)),
      ws_state_(std::move(ws_state)),
      on_video_(std::move(on_video)),
      config_(std::move(config)) {}

NativeRoute VideoSink::try_forward_native(VideoFrame&& frame) {
  if (!native_decode_ || !native_decode_->load()) return NativeRoute::not_handled;
  std::unique_ptr<NativeDecodePipeline> ended;  // joined after the lock is released
  {
    std::lock_guard lock(decode_link_mu_);
    if (!decode_link_) decode_link_ = std::make_unique<NativeDecodePipeline>(session_id_, ws_state_, config_);
    // A full queue drops the frame and marks the drop; no log, the decoder resynchronises.
    if (decode_link_->offer(std::move(frame)) == TrySend::closed) ended = std::move(decode_link_);
  }
  return NativeRoute::handled;
}

void VideoSink::forward_video_frame(VideoFrame frame) {
  // On not_handled, try_forward_native returned before offering the frame, so `frame` is still
  // intact for the JSON path below.
  if (try_forward_native(std::move(frame)) == NativeRoute::handled) return;
  if (!on_video_) return;
  if (auto sent = on_video_(video_frame_json(frame)); !sent) {
    log::warn(log::target::app, "video channel send failed", {log::field("error", sent.error())});
  }
}

bool VideoSink::has_pipeline() const {
  std::lock_guard lock(decode_link_mu_);
  return decode_link_ != nullptr;
}

}  // namespace pv::viewer_app
