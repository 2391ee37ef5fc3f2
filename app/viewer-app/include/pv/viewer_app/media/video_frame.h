#pragma once
// One H.264 video frame as the session engine hands it to the video sink.

#include <cstdint>
#include <string>
#include <vector>

namespace pv::viewer_app {

struct VideoFrame {
  std::vector<std::uint8_t> data;  // one access unit: the host frame without its 16-byte header
  std::uint64_t pts_us = 0;        // the frame header's 64-bit value, passed through unchanged
  bool keyframe = false;           // bit 0x1 of the frame header's flag word
};

// The JSON message of the plain road on `onVideo`: {"data_b64":"...","keyframe":b,"pts_us":n}.
std::string video_frame_json(const VideoFrame& frame);

}  // namespace pv::viewer_app
