/*
 * Turns a video frame into one JSON object holding base64 bytes, the keyframe flag and the
 * presentation time.
 */
#include "pv/viewer_app/media/video_frame.h"

#include "pv/json/base64.h"
#include "pv/json/writer.h"

namespace pv::viewer_app {

std::string video_frame_json(const VideoFrame& frame) {
  std::string out;
  // Room for the base64 text plus the keys and numbers.
  out.reserve(base64::encoded_size(frame.data.size()) + 64);
  json::Writer w(out);
  w.begin_object();
  w.key("data_b64");
  w.base64(frame.data);
  w.key("keyframe");
  w.boolean(frame.keyframe);
  w.key("pts_us");
  w.u64(frame.pts_us);
  w.end_object();
  return out;
}

}  // namespace pv::viewer_app
