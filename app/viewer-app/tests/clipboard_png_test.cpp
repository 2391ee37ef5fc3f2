/*
 * Exercises the PNG converter for clipboard pictures in both directions. PngFixture describes a
 * picture of any colour type and write_png turns it into bytes with libpng, so decode_png_rgba is
 * checked against files it did not produce: palette, transparency, 16-bit and interlaced ones.
 * chunks splits a file so tests can inspect or cut it, header_only forges a header of any size to
 * reach the size limits without pixel data, and random_rgba gives repeatable pixels from a seed.
 * Encoding tests inflate the IDAT data with zlib to check row filters, then decode the result
 * back.
 */
#include "pv/viewer_app/clipboard/png_convert.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pv::viewer_app::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A PNG of any kind, written with libpng: `rows` hold the samples as the colour type and depth lay
// them out (16-bit samples big-endian).
struct PngFixture {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  // The defaults describe a 1x1, 8-bit RGBA picture.
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  Bytes trns;                              // palette alphas
  std::optional<png_color_16> trns_color;  // grey or RGB transparent colour
  std::vector<Bytes> rows;
};

// libpng write callback: appends each block to the Bytes vector set as the io pointer.
void append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

Bytes write_png(PngFixture fixture) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back here; the structs are freed and an empty buffer is
  // returned, so the failure is recorded and the decode that follows fails too.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "the fixture PNG could not be written";
    return {};
  }
  // No flush callback is given; the output goes to an in-memory vector.
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bit_depth, fixture.color_type,
               fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!fixture.palette.empty())
    png_set_PLTE(png, info, fixture.palette.data(), static_cast<int>(fixture.palette.size()));
  // The two tRNS forms are separate: palette alphas for indexed pictures, one transparent colour
  // for grey or RGB.
  if (!fixture.trns.empty())
    png_set_tRNS(png, info, fixture.trns.data(), static_cast<int>(fixture.trns.size()), nullptr);
  if (fixture.trns_color) png_set_tRNS(png, info, nullptr, 0, &*fixture.trns_color);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // The row pointers refer into fixture.rows, which lives until the function returns, past
  // png_write_image.
  for (auto& r : fixture.rows) rows.push_back(r.data());
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Reads a big-endian 32-bit value, the way PNG stores chunk lengths.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

struct Chunk {
  std::string type;
  Bytes data;
};
// Chunks start after the 8-byte signature; each is a 4-byte length, a 4-byte type, the data and a
// 4-byte CRC, hence the step of 12 plus the length. CRCs are not checked.
std::vector<Chunk> chunks(const Bytes& png) {
  std::vector<Chunk> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(png, at);
    out.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                   Bytes(png.begin() + at + 8, png.begin() + at + 8 + len)});
    at += 12 + len;
  }
  return out;
}

// mt19937 with a fixed seed gives the same bytes on every run, so a failure repeats.
Bytes random_rgba(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(w * h * 4);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding: each colour type, as expanded

struct DecodeCase {
  std::string name;
  PngFixture fixture;
  Bytes rgba;  // expected; empty when `error` is set
  std::string error;
};

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;
  cases.push_back({"rgba8",
                   {2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, {}, {{1, 2, 3, 4, 250, 251, 252, 0}}},
                   {1, 2, 3, 4, 250, 251, 252, 0},
                   ""});
  // A missing alpha is filled with 255.
  cases.push_back({"rgb8_gains_opaque_alpha",
                   {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {}, {{9, 8, 7, 6, 5, 4}}},
                   {9, 8, 7, 255, 6, 5, 4, 255},
                   ""});
  // 16-bit samples keep only their high byte: 0x1234 becomes 0x12, 0x00ff becomes 0, 0x0100
  // becomes 1.
  cases.push_back(
      {"rgb16_keeps_high_bytes",
       {2, 1, PNG_COLOR_TYPE_RGB, 16, false, {}, {}, {}, {{0x12, 0x34, 0xab, 0xcd, 0xff, 0x01, 0, 0xff, 1, 0, 2, 0}}},
       {0x12, 0xab, 0xff, 255, 0, 1, 2, 255},
       ""});
  cases.push_back({"rgba16_keeps_high_bytes",
                   {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, {}, {}, {}, {{0xa0, 1, 0xb0, 2, 0xc0, 3, 0x80, 0xff}}},
                   {0xa0, 0xb0, 0xc0, 0x80},
                   ""});
  // Indices 1, 0, 1 pick palette entries, and each comes out opaque.
  cases.push_back({"palette_without_transparency",
                   {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{10, 20, 30}, {40, 50, 60}}, {}, {}, {{1, 0, 1}}},
                   {40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255},
                   ""});
  // trns gives entry 0 alpha 0 and entry 1 alpha 77.
  cases.push_back({"palette_with_transparency",
                   {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{10, 20, 30}, {40, 50, 60}}, {0, 77}, {}, {{0, 1}}},
                   {10, 20, 30, 0, 40, 50, 60, 77},
                   ""});
  // At 4 bits the byte 0x10 holds two pixels, high nibble first: index 1, then index 0.
  cases.push_back({"palette_4bit",
                   {2, 1, PNG_COLOR_TYPE_PALETTE, 4, false, {{1, 1, 1}, {2, 2, 2}}, {}, {}, {{0x10}}},
                   {2, 2, 2, 255, 1, 1, 1, 255},
                   ""});
  // png_color_16 holds index, red, green, blue and grey; the transparent colour 5,6,7 gives the
  // first pixel alpha 0, while 5,6,8 differs in blue and stays opaque.
  cases.push_back({"rgb_with_transparent_colour",
                   {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, png_color_16{0, 5, 6, 7, 0}, {{5, 6, 7, 5, 6, 8}}},
                   {5, 6, 7, 0, 5, 6, 8, 255},
                   ""});
  // Grey pictures are refused, not expanded to RGB, whatever their depth.
  cases.push_back({"grey8",
                   {1, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, {}, {{7}}},
                   {},
                   "unsupported PNG color type after expand: Grayscale"});
  cases.push_back({"grey1",
                   {8, 1, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, {}, {{0xa5}}},
                   {},
                   "unsupported PNG color type after expand: Grayscale"});
  cases.push_back({"grey16",
                   {1, 1, PNG_COLOR_TYPE_GRAY, 16, false, {}, {}, {}, {{7, 7}}},
                   {},
                   "unsupported PNG color type after expand: Grayscale"});
  cases.push_back({"grey_alpha",
                   {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, {}, {}, {{7, 9}}},
                   {},
                   "unsupported PNG color type after expand: GrayscaleAlpha"});
  // A transparent grey level turns the picture into grey with alpha, and it is refused under that
  // name.
  cases.push_back({"grey_with_transparent_level",
                   {1, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, png_color_16{0, 0, 0, 0, 7}, {{7}}},
                   {},
                   "unsupported PNG color type after expand: GrayscaleAlpha"});
  // Interlaced: the seven passes come back as one picture.
  PngFixture interlaced{3, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, {}, {}, {}, {}};
  Bytes all;
  // Pixel (x, y) is (x, y, x·y, 200), so every position differs and a pass put in the wrong place
  // shows.
  for (std::uint8_t y = 0; y < 3; ++y) {
    Bytes row;
    for (std::uint8_t x = 0; x < 3; ++x) row.insert(row.end(), {x, y, static_cast<std::uint8_t>(x * y), 200});
    all.insert(all.end(), row.begin(), row.end());
    interlaced.rows.push_back(row);
  }
  cases.push_back({"interlaced", interlaced, all, ""});
  return cases;
}

TEST(PngDecode, EachColourTypeExpandsToRgbaOrIsRefused) {
  for (auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes png = write_png(c.fixture);
    auto decoded = decode_png_rgba(png);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->width, c.fixture.width);
    EXPECT_EQ(decoded->height, c.fixture.height);
    EXPECT_EQ(decoded->rgba, c.rgba);
  }
}

TEST(PngDecode, BrokenDataNamesTheStepThatFailed) {
  auto not_png = decode_png_rgba(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  ASSERT_FALSE(not_png);
  EXPECT_EQ(not_png.error().message(), "png read_info");
  // The error holds two links: the step name, with libpng's own message as its cause.
  EXPECT_EQ(not_png.error().chain().size(), 2u) << "libpng's own text is the cause";

  // An empty buffer fails at the same step.
  EXPECT_EQ(decode_png_rgba(Bytes{}).error().message(), "png read_info");

  // A good header whose image data is cut short.
  Bytes png =
      write_png({4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, {}, std::vector<Bytes>(4, random_rgba(4, 1, 3))});
  const auto list = chunks(png);
  ASSERT_EQ(list[1].type, "IDAT");
  // Keeps the signature (8), the IHDR chunk (4+4+13+4 = 25), the IDAT length and type (8) and half
  // the IDAT data, so the header reads and the pixels run out.
  png.resize(8 + 25 + 8 + list[1].data.size() / 2);
  auto cut = decode_png_rgba(png);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "png next_frame");
}

// A header alone is enough: an oversized picture is refused before any image data is read.
Bytes header_only(std::uint32_t width, std::uint32_t height) {
  // A valid 1x1 file supplies the signature, IHDR and IEND to patch.
  Bytes png = write_png({1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, {}, {{0, 0, 0, 0}}});
  // Keeps the signature and IHDR, 33 bytes.
  Bytes out(png.begin(), png.begin() + 8 + 25);
  // Width and height are the first eight IHDR data bytes, big-endian at offsets 16 and 20.
  for (int i = 0; i < 4; ++i) {
    out[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    out[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored at
  // 29, so the patched header passes libpng's CRC check and only the size rule decides.
  const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, out.data() + 12, 17));
  for (int i = 0; i < 4; ++i) out[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  // The last 12 bytes of the valid file are its IEND chunk, so the result holds no IDAT.
  out.insert(out.end(), png.end() - 12, png.end());  // IEND
  return out;
}

TEST(PngDecode, OversizedPicturesAreRefusedFromTheirHeader) {
  struct Case {
    std::uint32_t w, h;
    bool refused;
  };
  // The cases put the side limit at 16,384 and the area limit between 16,384×4,096 and
  // 16,384×4,097 pixels; 100,000 square breaks both.
  for (const Case c : {Case{16'385, 1, true}, Case{1, 16'385, true}, Case{16'384, 4'097, true},
                       Case{16'384, 4'096, false}, Case{100'000, 100'000, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto decoded = decode_png_rgba(header_only(c.w, c.h));
    ASSERT_FALSE(decoded);
    if (c.refused) {
      EXPECT_EQ(decoded.error().to_string(),
                "png picture too large: " + std::to_string(c.w) + "x" + std::to_string(c.h));
    } else {
      // A size within the limits gets past the size check and then fails for want of image data,
      // still reported as read_info.
      EXPECT_EQ(decoded.error().message(), "png read_info") << "within the limits libpng reads on and finds no data";
    }
  }
  // The largest side is accepted.
  const Bytes row = random_rgba(16'384, 1, 5);
  auto wide = decode_png_rgba(write_png({16'384, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {}, {}, {row}}));
  ASSERT_TRUE(wide) << wide.error().to_string();
  EXPECT_EQ(wide->rgba, row);
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(PngEncode, OnePixelMakesTheSmallestStandardRgbaPng) {
  const Bytes pixel = {10, 20, 30, 40};
  auto png = encode_rgba_png(1, 1, pixel);
  ASSERT_TRUE(png) << png.error().to_string();
  ASSERT_GE(png->size(), 8u + 25);
  // The eight-byte PNG signature comes first.
  EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{137, 80, 78, 71, 13, 10, 26, 10}));
  const auto list = chunks(*png);
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front().type, "IHDR");
  // Thirteen bytes of header data, exactly as expected for this picture.
  EXPECT_EQ(list.front().data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
  EXPECT_EQ(list.back().type, "IEND");
  // Only IDAT chunks may sit between IHDR and IEND.
  for (std::size_t i = 1; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].type, "IDAT") << "no ancillary chunks";
  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, pixel);
}

TEST(PngEncode, EveryRowCarriesTheSubFilterAndPicturesRoundTrip) {
  // Odd sizes, so row lengths are not powers of two.
  const std::size_t w = 37, h = 23;
  const Bytes rgba = random_rgba(w, h, 11);
  auto png = encode_rgba_png(w, h, rgba);
  ASSERT_TRUE(png) << png.error().to_string();

  Bytes zdata;
  for (const auto& c : chunks(*png)) {
    if (c.type == "IDAT") zdata.insert(zdata.end(), c.data.begin(), c.data.end());
  }
  // Each row is one filter byte plus four bytes per pixel: 1 + 37·4 = 149 bytes, and 23 rows make
  // 3,427.
  Bytes raw(h * (1 + w * 4));
  uLongf raw_len = raw.size();
  ASSERT_EQ(::uncompress(raw.data(), &raw_len, zdata.data(), zdata.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  // The first byte of each row is its filter type, which must be 1, Sub, in every row.
  for (std::size_t y = 0; y < h; ++y) EXPECT_EQ(raw[y * (1 + w * 4)], 1) << "row " << y;

  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->width, w);
  EXPECT_EQ(back->height, h);
  EXPECT_EQ(back->rgba, rgba);
}

TEST(PngEncode, BadInputIsRefusedInTheOrderOfTheChecks) {
  struct Case {
    std::size_t w, h, len;
    std::string error;
  };
  // The cases fix the order: overflow of width·height·4 first, then the length, then zero sides.
  // So 0x5 with four bytes reports the length, and 0x5 with none reports the zero side. SIZE_MAX/4
  // + 1 times 1 still fits, but times 4 overflows.
  const std::vector<Case> cases = {
      {2, 2, 15, "rgba length 15 != width*height*4 (2x2*4=16)"},
      {0, 5, 0, "refusing to encode a zero-dimension image (0x5)"},
      {3, 0, 0, "refusing to encode a zero-dimension image (3x0)"},
      {0, 5, 4, "rgba length 4 != width*height*4 (0x5*4=0)"},
      {SIZE_MAX, 2, 0, "rgba dimensions overflow"},
      {SIZE_MAX / 4 + 1, 1, 0, "rgba dimensions overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto png = encode_rgba_png(c.w, c.h, Bytes(c.len, 0));
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace pv::viewer_app::clipboard
