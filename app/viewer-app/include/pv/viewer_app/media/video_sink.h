#pragma once
// The video sink of one connection attempt: every H.264 frame of the session either goes to the
// web front end as JSON on the `onVideo` channel (the page decodes it) or, while the session's
// native-decode flag is on, to the attempt's native decode pipeline (the page gets JPEG pictures
// over the frame server). Shared by the session runner, the attempt and its video reader task.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pv/base/error.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/media/video_frame.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace pv::viewer_app {

// Sends one JSON message on the front end's per-call data channel.
using VideoChannel = std::function<Result<void>(std::string json)>;

enum class NativeRoute {
  handled,      // native decoding is on: the frame was taken (queued, or dropped as the queue decided)
  not_handled,  // native decoding is off: the frame is untouched; send it on the plain JSON road
};

class VideoSink {
 public:
  VideoSink(std::string session_id, std::shared_ptr<std::atomic<bool>> native_decode,
            std::shared_ptr<NativeWsState> ws_state, VideoChannel on_video, NativeDecodeConfig config = {});
  // Closes the decode queue and joins the attempt's decode and encode threads.
  ~VideoSink() = default;
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  // The native road alone. Starts the pipeline on the first frame that finds native decoding on;
  // never waits for the decoder. A pipeline whose decode thread has ended is released, and the
  // next frame starts a new one.
  NativeRoute try_forward_native(VideoFrame&& frame);

  // The whole sink: the native road, or the JSON message on `onVideo` (a failed send logs
  // "video channel send failed" and the frame is lost).
  void forward_video_frame(VideoFrame frame);

  // Whether a pipeline (and so a decode thread) exists now.
  [[nodiscard]] bool has_pipeline() const;

 private:
  const std::string session_id_;                            // empty when the runner has none
  const std::shared_ptr<std::atomic<bool>> native_decode_;  // written by set_native_decode, read per frame
  const std::shared_ptr<NativeWsState> ws_state_;
  const VideoChannel on_video_;
  const NativeDecodeConfig config_;
  mutable std::mutex decode_link_mu_;                  // held for the native road's steps, which never wait
  std::unique_ptr<NativeDecodePipeline> decode_link_;  // guarded by decode_link_mu_
};

}  // namespace pv::viewer_app
