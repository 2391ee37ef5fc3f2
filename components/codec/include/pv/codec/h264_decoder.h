#pragma once
// Software H.264 decoding through FFmpeg's decoder with no options of our own: the stream must
// carry its parameter sets in band (Annex B). Used by one thread at a time.

#include <memory>

#include "pv/codec/video_decoder.h"

struct AVCodecContext;

namespace pv::codec {

class H264Decoder final : public VideoDecoder {
 public:
  H264Decoder() = default;
  ~H264Decoder() override;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // A decoder that is already initialised, or why it could not be.
  static Result<std::unique_ptr<H264Decoder>> create();
  // The factory for the decode thread.
  static std::unique_ptr<VideoDecoder> make() { return std::make_unique<H264Decoder>(); }

  Result<void> initialize() override;
  // Only the newest picture of an access unit is returned; each is a deep copy, so the decoder can
  // reuse its buffers at once. Receive errors end the receive loop and are never reported.
  Result<std::optional<Picture>> decode(std::span<const std::uint8_t> access_unit) override;

 private:
  AVCodecContext* context_ = nullptr;  // null until initialize() succeeds
};

}  // namespace pv::codec
