#pragma once
// Test fixtures for media code: clips made at test time with the ffmpeg command, an Annex B
// access-unit splitter, and a JPEG probe that decodes a picture with FFmpeg's own decoder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/error.h"
#include "pv/codec/picture.h"

namespace pv::codec_test {

using codec::av_error;
using codec::Picture;

struct AccessUnit {
  std::vector<std::uint8_t> data;
  bool keyframe = false;  // holds an IDR slice
};

// A fresh directory under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the ffmpeg command with `arguments` (quiet, overwriting); fails with its exit status.
Result<void> run_ffmpeg(const std::string& arguments);

// An H.264 Annex B clip of the test pattern with access-unit delimiters and an IDR every `gop`
// frames, written to `path`.
Result<void> make_h264_clip(const std::filesystem::path& path, int width, int height, int frames, int gop);

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// Splits an Annex B stream into access units at its access-unit delimiters (NAL type 9).
std::vector<AccessUnit> split_access_units(const std::vector<std::uint8_t>& stream);

// The clip's access units, made and split in one step.
Result<std::vector<AccessUnit>> h264_clip_units(int width, int height, int frames, int gop);

struct JpegInfo {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
};
// Decodes one JPEG image; fails when FFmpeg's MJPEG decoder does not yield a picture.
Result<JpegInfo> probe_jpeg(const std::vector<std::uint8_t>& jpeg);

// A picture of the given format and size filled with a gradient.
Picture test_picture(AVPixelFormat format, int width, int height);

}  // namespace pv::codec_test
