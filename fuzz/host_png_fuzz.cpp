// Host clipboard pictures: whatever the host sends as a PNG must decode to a picture of exactly
// width * height * 4 bytes within the size limits, or fail with an error; never crash, hang or
// allocate without bound. A picture that decodes survives our own encoding unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pv/viewer_app/clipboard/png_convert.h"

namespace clip = pv::viewer_app::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = clip::decode_png_rgba(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const std::uint64_t w = decoded->width;
  const std::uint64_t h = decoded->height;
  if (w > clip::kMaxPngSide || h > clip::kMaxPngSide || decoded->rgba.size() != w * h * 4) std::abort();
  // Re-encoding large pictures only slows the search down; small ones cover the same code.
  if (decoded->rgba.empty() || decoded->rgba.size() > (1u << 20)) return 0;
  auto png = clip::encode_rgba_png(decoded->width, decoded->height, decoded->rgba);
  if (!png) std::abort();
  auto again = clip::decode_png_rgba(*png);
  if (!again || again->rgba != decoded->rgba) std::abort();
  return 0;
}
