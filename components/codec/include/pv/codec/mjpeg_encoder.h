#pragma once
// JPEG pictures of decoded frames: FFmpeg's MJPEG encoder at a fixed quantiser, after a bilinear
// conversion (and down-scaling into a bounding box) to YUVJ420P. The scaler and the encoder are
// kept across pictures and rebuilt when the source size, the source pixel format or the output
// size changes. Used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pv/base/error.h"
#include "pv/codec/picture.h"

struct AVCodecContext;
struct SwsContext;

namespace pv::codec {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The JPEG size of a `width` x `height` picture bounded by `max_width` x `max_height`: unchanged
// when it fits, otherwise scaled by the smaller ratio, truncated, made even and at least 2.
Size bounded_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height);

// The interface the encode thread uses, so a test can stand in for the codec.
class JpegEncoder {
 public:
  virtual ~JpegEncoder() = default;
  // One complete JPEG image of `picture` (lent), bounded by max_width x max_height, at quantiser
  // `quality`; or the codec error.
  virtual Result<std::vector<std::uint8_t>> encode(const Picture& picture, std::uint32_t max_width,
                                                   std::uint32_t max_height, int quality) = 0;
};

// Makes an empty encoder for the encode thread.
using JpegEncoderFactory = std::function<std::unique_ptr<JpegEncoder>()>;

class MjpegEncoder final : public JpegEncoder {
 public:
  MjpegEncoder() = default;
  ~MjpegEncoder() override;
  MjpegEncoder(const MjpegEncoder&) = delete;
  MjpegEncoder& operator=(const MjpegEncoder&) = delete;

  static std::unique_ptr<JpegEncoder> make() { return std::make_unique<MjpegEncoder>(); }

  Result<std::vector<std::uint8_t>> encode(const Picture& picture, std::uint32_t max_width, std::uint32_t max_height,
                                           int quality) override;

  // Presentation number of the next picture; 0 after every rebuild.
  [[nodiscard]] std::uint64_t frame_number() const { return frame_number_; }
  // How many times the scaler and encoder were (re)built successfully.
  [[nodiscard]] std::uint64_t builds() const { return builds_; }

 private:
  Result<void> rebuild(const Picture& picture, Size destination, int quality);

  AVCodecContext* encoder_ = nullptr;  // absent until the first successful build
  SwsContext* scaler_ = nullptr;       // absent until the first build; destination always YUVJ420P
  int scaler_source_width_ = 0;        // what `scaler_` was made for
  int scaler_source_height_ = 0;
  int scaler_source_format_ = -1;
  Size source_{};           // the picture size the current encoder was built for
  int source_format_ = -1;  // the picture format the current encoder was built for
  Size destination_{};      // the JPEG size the current encoder was built for
  std::uint64_t frame_number_ = 0;
  std::uint64_t builds_ = 0;
};

}  // namespace pv::codec
