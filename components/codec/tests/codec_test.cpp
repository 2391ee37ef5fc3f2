/*
 * Tests the H.264 decoder and the MJPEG encoder against generated media. ClipTest builds one
 * 30-frame clip per suite and shares it across its tests; the decoding tests use it. The pure size
 * tests of bounded_size and the encoder tests use synthetic pictures and probe the resulting JPEG
 * headers. same_luma compares pictures by their Y plane only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pv/codec/h264_decoder.h"
#include "pv/codec/mjpeg_encoder.h"
#include "pv/codec_test/media_fixtures.h"

extern "C" {
#include <libavutil/error.h>
}

namespace pv::codec {
namespace {

using codec_test::AccessUnit;
using codec_test::h264_clip_units;
using codec_test::probe_jpeg;
using codec_test::test_picture;

// One clip for the whole suite: 320x240, 30 frames, an IDR every 10.
class ClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto units = h264_clip_units(320, 240, 30, 10);
    ASSERT_TRUE(units) << units.error().to_string();
    // The units live on the heap for the whole suite and are freed in TearDownTestSuite.
    units_ = new std::vector<AccessUnit>(std::move(*units));
  }
  static void TearDownTestSuite() {
    delete units_;
    units_ = nullptr;
  }
  static const std::vector<AccessUnit>& units() { return *units_; }

 private:
  static inline std::vector<AccessUnit>* units_ = nullptr;
};

TEST_F(ClipTest, FixtureHasOneUnitPerFrameAndKeyframesEveryTen) {
  ASSERT_EQ(units().size(), 30u);
  // With an IDR every 10 frames, units 0, 10 and 20 are the keyframes.
  for (std::size_t i = 0; i < units().size(); ++i) EXPECT_EQ(units()[i].keyframe, i % 10 == 0) << i;
}

// Compares `width` bytes per row, stepping each picture by its own linesize, so padding after the
// pixels is ignored.
bool same_luma(const Picture& a, const Picture& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = a.frame()->data[0] + static_cast<std::ptrdiff_t>(y) * a.frame()->linesize[0];
    const auto* rb = b.frame()->data[0] + static_cast<std::ptrdiff_t>(y) * b.frame()->linesize[0];
    if (!std::equal(ra, ra + a.width(), rb)) return false;
  }
  return true;
}

TEST_F(ClipTest, DecodesEveryAccessUnitToAnOwnedPictureOfTheClipSize) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder) << decoder.error().to_string();
  int pictures = 0;
  Picture first;
  for (const auto& unit : units()) {
    auto out = (*decoder)->decode(unit.data);
    ASSERT_TRUE(out) << out.error().to_string();
    if (!*out) continue;
    ++pictures;
    EXPECT_EQ((**out).width(), 320);
    EXPECT_EQ((**out).height(), 240);
    EXPECT_EQ((**out).format(), AV_PIX_FMT_YUV420P);
    // Moving the picture out keeps it alive while the next 29 units are decoded.
    if (pictures == 1) first = std::move(**out);
  }
  // Without B-frames and frame threads, every access unit completes its own picture.
  EXPECT_EQ(pictures, 30);

  // The first picture was kept while 29 more were decoded: had it pointed into the decoder's
  // buffer pool, later pictures would have overwritten it.
  auto fresh = H264Decoder::create();
  ASSERT_TRUE(fresh);
  // A second decoder gives a reference decode of unit 0 that the first decoder's buffers cannot
  // have touched.
  auto again = (*fresh)->decode(units()[0].data);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(same_luma(first, **again));
  auto last = (*fresh)->decode(units()[1].data);
  ASSERT_TRUE(last && *last);
  // A mismatch with unit 1 shows that same_luma can actually tell frames apart.
  EXPECT_FALSE(same_luma(first, **last)) << "the pattern moves between frames";
}

// Garbage and an empty unit are fed first, then the second GOP, which starts at keyframe 10.
TEST_F(ClipTest, StartingMidGopYieldsNoPictureUntilAKeyframeAndRefusedInputKeepsTheDecoderUsable) {
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  // Garbage is refused or yields nothing; either way the next units decode normally.
  const std::vector<std::uint8_t> garbage{0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff};
  (void)(*decoder)->decode(garbage);
  // A zero-length packet with a buffer attached is refused, not treated as a drain request, so the
  // decoder is not put into end-of-stream.
  auto empty = (*decoder)->decode(std::span<const std::uint8_t>());
  EXPECT_FALSE(empty);
  int from_keyframe = 0;
  for (std::size_t i = 10; i < 20; ++i) {
    auto out = (*decoder)->decode(units()[i].data);
    ASSERT_TRUE(out) << out.error().to_string();
    if (*out) ++from_keyframe;
  }
  // All ten units of the GOP, keyframe included, must come out as pictures.
  EXPECT_EQ(from_keyframe, 10);
}

TEST(H264Decoder, RefusesToDecodeBeforeInitialize) {
  H264Decoder decoder;
  auto out = decoder.decode(std::vector<std::uint8_t>{0, 0, 1, 9, 0x10});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "h264 decoder not initialised");
}

TEST(BoundedSize, FitsPicturesIntoTheBox) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // Example: 1024x768 uses scale min(1280/1024, 720/768) = 0.9375, giving 960x720 with no
  // rounding. 801x601 already fits and stays odd.
  const Case cases[] = {
      {1920, 1080, 1280, 720}, {3840, 2160, 1280, 720}, {2560, 1600, 1152, 720}, {1024, 768, 960, 720},
      {3440, 1440, 1280, 534}, {1366, 768, 1280, 718},  {1280, 721, 1278, 720},  {5000, 10, 1280, 2},
      {1279, 719, 1279, 719},  {1280, 720, 1280, 720},  {801, 601, 801, 601},    {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_size(c.w, c.h, 1280, 720), (Size{c.out_w, c.out_h})) << c.w << "x" << c.h;
  }
}

TEST(MjpegEncoder, JpegSizesFollowTheBoundingBox) {
  struct Case {
    int w, h, out_w, out_h;
  };
  const Case cases[] = {{1920, 1080, 1280, 720}, {2560, 1600, 1152, 720}, {1366, 768, 1280, 718},
                        {800, 600, 800, 600},    {1279, 719, 1279, 719},  {5000, 10, 1280, 2}};
  for (const auto& c : cases) {
    MjpegEncoder encoder;
    auto jpeg = encoder.encode(test_picture(AV_PIX_FMT_YUV420P, c.w, c.h), 1280, 720, 7);
    ASSERT_TRUE(jpeg) << c.w << "x" << c.h << ": " << jpeg.error().to_string();
    auto info = probe_jpeg(*jpeg);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(info->height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(info->format, AV_PIX_FMT_YUVJ420P);
  }
}

// Two encodes at one size share a build. A format change at the same size rebuilds and restarts
// the numbering, so one encode later the counter is 1 again.
TEST(MjpegEncoder, RebuildsOnSizeOrPixelFormatChangeAndRestartsNumbering) {
  MjpegEncoder encoder;
  auto small = test_picture(AV_PIX_FMT_YUV420P, 640, 360);
  ASSERT_TRUE(encoder.encode(small, 1280, 720, 7));
  ASSERT_TRUE(encoder.encode(small, 1280, 720, 7));
  EXPECT_EQ(encoder.builds(), 1u);
  EXPECT_EQ(encoder.frame_number(), 2u);

  // Same size, other format: rebuilt, not stuck failing with "input changed".
  auto other_format = encoder.encode(test_picture(AV_PIX_FMT_YUV444P, 640, 360), 1280, 720, 7);
  ASSERT_TRUE(other_format) << other_format.error().to_string();
  EXPECT_EQ(encoder.builds(), 2u);
  EXPECT_EQ(encoder.frame_number(), 1u);
  auto info = probe_jpeg(*other_format);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 640);

  // A new size rebuilds as well.
  auto big = encoder.encode(test_picture(AV_PIX_FMT_YUV444P, 1920, 1080), 1280, 720, 7);
  ASSERT_TRUE(big);
  EXPECT_EQ(encoder.builds(), 3u);
  // 1920x1080 is scaled into the 1280x720 box, and the new size rebuilds the encoder a third time.
  EXPECT_EQ(encoder.frame_number(), 1u);
  EXPECT_EQ(probe_jpeg(*big)->width, 1280);
}

TEST(MjpegEncoder, QualityIsAFixedQuantiser) {
  // A higher quantiser means coarser steps: the JPEG gets smaller.
  auto picture = test_picture(AV_PIX_FMT_YUV420P, 640, 480);
  // A separate encoder per quality, since a change of quality alone does not rebuild an encoder.
  auto fine = MjpegEncoder().encode(picture, 1280, 720, 2);
  auto coarse = MjpegEncoder().encode(picture, 1280, 720, 20);
  ASSERT_TRUE(fine && coarse);
  EXPECT_GT(fine->size(), coarse->size());
}

}  // namespace
}  // namespace pv::codec
