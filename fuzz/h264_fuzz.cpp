// H.264 from the host, through the native decode fallback's decoder (FFmpeg's software decoder).
// The input is an Annex B stream as the host sends it; it is cut into access units where an
// access unit delimiter starts (as the host's encoder marks them), and each unit is one call.
// Properties:
//   - every picture the decoder hands back has a size, a known pixel format and the planes that
//     format needs, and is a deep copy that can be copied again whole (its buffers are its own);
//   - a unit the decoder refuses is an error and the decoder goes on with the next;
//   - nothing crashes, hangs or allocates without bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "fuzz_check.h"
#include "pv/codec/h264_decoder.h"

namespace {

using pv::fuzzing::check;

// Where each access unit delimiter (00 00 00 01, NAL type 9) starts; the stream's start is always one.
std::vector<std::span<const std::uint8_t>> access_units(std::span<const std::uint8_t> stream) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
    units.push_back(stream.subspan(starts[n], end - starts[n]));
  }
  return units;
}

void check_picture(const pv::codec::Picture& picture) {
  check(!picture.empty() && picture.width() > 0 && picture.height() > 0, "a picture has a size");
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(picture.format());
  check(format != nullptr, "a picture has a known pixel format");
  const AVFrame* frame = picture.frame();
  const int planes = av_pix_fmt_count_planes(picture.format());
  for (int p = 0; p < planes; ++p) {
    check(frame->data[p] != nullptr && frame->linesize[p] > 0, "a picture has every plane of its format");
  }
  // A deep copy reads every byte of every plane: the sanitizer sees any plane shorter than it says.
  auto copy = pv::codec::Picture::copy_of(*frame);
  check(copy.has_value() && copy->width() == picture.width() && copy->height() == picture.height() &&
            copy->format() == picture.format(),
        "a picture copies whole");
  const int rows = picture.height();
  const int bytes = av_image_get_linesize(picture.format(), picture.width(), 0);
  check(bytes > 0, "the first plane has a row length");
  for (int y = 0; y < rows; ++y) {
    check(std::memcmp(copy->frame()->data[0] + static_cast<std::ptrdiff_t>(y) * copy->frame()->linesize[0],
                      frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                      static_cast<std::size_t>(bytes)) == 0,
          "a copied picture has the same pixels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoder = pv::codec::H264Decoder::create();
  check(decoder.has_value(), "the decoder opens");
  for (const auto unit : access_units(std::span<const std::uint8_t>(data, size))) {
    auto picture = (*decoder)->decode(unit);
    if (picture && *picture) check_picture(**picture);
  }
  return 0;
}
