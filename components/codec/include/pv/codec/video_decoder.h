#pragma once
// The video decoder interface of the native decode fallback. A decoder starts unusable:
// initialize() opens it and, on failure, says why ("h264 decoder not found", "failed to open H.264
// decoder"), so the caller can log the reason and give up or try another backend. decode() on a
// decoder that is not initialised fails instead of crashing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "pv/base/error.h"
#include "pv/codec/picture.h"

namespace pv::codec {

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  virtual Result<void> initialize() = 0;
  // Decodes one access unit. The newest picture it completed, nothing when it completed none yet,
  // or the decoder's error when it refused the input (the decoder stays usable).
  virtual Result<std::optional<Picture>> decode(std::span<const std::uint8_t> access_unit) = 0;
};

// Makes a decoder that is not initialised yet.
using VideoDecoderFactory = std::function<std::unique_ptr<VideoDecoder>()>;

}  // namespace pv::codec
