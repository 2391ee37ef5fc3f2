#pragma once
// Clipboard pictures between the desktop clipboard's raw 8-bit RGBA pixels and the PNG files that
// travel to and from the host. Pure functions of their input (libpng underneath); any thread.
//
// Pixels are 4 bytes each (red, green, blue, alpha), rows top to bottom without gaps, so a picture
// of w by h pixels is exactly w * h * 4 bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::clipboard {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // always width * height * 4 bytes
};

// The largest host picture we decode: wider or taller pictures, or ones whose RGBA form would pass
// 256 MiB, are refused from their header, before any pixel is inflated.
inline constexpr std::uint32_t kMaxPngSide = 16'384;
inline constexpr std::uint64_t kMaxPngRgbaBytes = 256ull * 1024 * 1024;

// Palette pictures and low-depth grey are expanded, transparency chunks become alpha, 16-bit
// samples keep their high byte; RGB gains an opaque alpha. Grey results are refused.
// Errors: "png read_info" / "png next_frame" over libpng's text, "png picture too large: {w}x{h}",
// "unsupported PNG color type after expand: {Grayscale|GrayscaleAlpha}", "dimensions overflow",
// "decoded byte length {} != width*height*4 ({}x{}*4={})".
Result<DecodedPng> decode_png_rgba(std::span<const std::uint8_t> png);

// An 8-bit RGBA PNG with nothing but IHDR, IDAT and IEND: no interlacing, the Sub filter on every
// row and the fastest zlib level. Errors, checked in this order: "rgba dimensions overflow",
// "rgba length {} != width*height*4 ({}x{}*4={})", "refusing to encode a zero-dimension image
// ({}x{})", then "png write_header" / "png write_image_data" / "png finish" over libpng's text.
Result<std::vector<std::uint8_t>> encode_rgba_png(std::size_t width, std::size_t height,
                                                  std::span<const std::uint8_t> rgba);

}  // namespace pv::viewer_app::clipboard
