/*
 * Converts between in-memory PNG bytes and 8-bit RGBA pixel buffers using libpng. Decoding first
 * checks the size in the raw IHDR bytes against the side and byte limits. It then reads the header
 * through libpng with expansion, 16-bit stripping and interlace handling, checks the limits again,
 * reads all rows into one buffer and widens RGB to RGBA. Encoding validates the buffer length and
 * dimensions, then writes an RGBA PNG with the sub filter and fastest compression into a vector.
 * Both directions send libpng errors to on_png_error, which stores the message in a CodecState and
 * longjmps back to the setjmp of the phase function that made the call.
 */
#include "pv/viewer_app/clipboard/png_convert.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace pv::viewer_app::clipboard {

namespace {

// libpng reports errors by longjmp. Each phase below is a small function with its own setjmp that
// touches only plain values between the setjmp and libpng's calls, so the jump never skips a
// destructor; libpng's message lands in `message` for the caller to wrap.
struct CodecState {
  // Filled by on_png_error. An empty message means no text was recorded, and codec_error then uses
  // a generic one.
  char message[256] = {};
};

// Installed as libpng's error callback. It must not return, so it longjmps to whichever phase
// function last set the jump buffer.
[[noreturn]] void on_png_error(png_structp png, png_const_charp text) {
  auto* state = static_cast<CodecState*>(png_get_error_ptr(png));
  // snprintf cuts a long message to 255 characters plus the terminator.
  std::snprintf(state->message, sizeof state->message, "%s", text != nullptr ? text : "libpng error");
  png_longjmp(png, 1);
}
// Warnings are discarded, so they neither print nor stop the decode or encode.
void on_png_warning(png_structp, png_const_charp) {}

Error codec_error(const CodecState& state, const char* context) {
  return Error(state.message[0] != '\0' ? std::string(state.message) : std::string("libpng error")).context(context);
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // The test compares against the remaining bytes, so offset plus length is never formed and
  // cannot overflow. A short input raises a libpng error that returns false from the current
  // phase.
  if (length > reader->size - reader->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // A failed allocation leaves a null handle, and both pointers are checked before any use.
  ReadHandles() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  // png_destroy_read_struct takes a null info pointer, so the struct is still freed when creating
  // info failed.
  ~ReadHandles() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
  // Copies are deleted because two copies would free the same libpng structs.
  ReadHandles(const ReadHandles&) = delete;
  ReadHandles& operator=(const ReadHandles&) = delete;
};

struct HeaderFacts {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int color_type_after = 0;  // after the transformations
  png_size_t rowbytes = 0;   // after the transformations
};

// Signature, IHDR and the chunks up to the image data, then the transformations.
bool read_header(png_structp png, png_infop info, HeaderFacts* facts) {
  // setjmp returns nonzero when on_png_error jumps back here. Only plain values are live in this
  // frame, so returning false skips no destructor.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_info(png, info);
  // expand turns palette images into RGB, low-bit grayscale into 8 bits and transparency chunks
  // into alpha. strip_16 reduces 16-bit samples to 8, so every channel ends up as one byte.
  png_set_expand(png);
  png_set_strip_16(png);
  // Needed so that png_read_image returns full deinterlaced rows for interlaced files.
  png_set_interlace_handling(png);
  // The width, height, colour type and row bytes read next reflect the transformations set above.
  png_read_update_info(png, info);
  facts->width = png_get_image_width(png, info);
  facts->height = png_get_image_height(png, info);
  facts->color_type_after = png_get_color_type(png, info);
  facts->rowbytes = png_get_rowbytes(png, info);
  return true;
}

bool read_pixels(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_image(png, rows);
  return true;
}

// Used only for the unsupported-type error text. Any type not listed, including ones that never
// reach it, is named Rgba.
const char* color_type_name(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return "Grayscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GrayscaleAlpha";
    case PNG_COLOR_TYPE_RGB:
      return "Rgb";
    case PNG_COLOR_TYPE_PALETTE:
      return "Indexed";
    default:
      return "Rgba";
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the output vector given to png_set_write_fn, and each chunk libpng produces
  // is appended to it.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// An in-memory vector has nothing to flush, but libpng takes a flush callback.
void flush_nothing(png_structp) {}

struct WriteHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  WriteHandles() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~WriteHandles() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
  WriteHandles(const WriteHandles&) = delete;
  WriteHandles& operator=(const WriteHandles&) = delete;
};

bool write_header(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  // The output is always 8-bit RGBA and non-interlaced, matching the packed buffer layout that
  // encode_rgba_png checks.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Only the sub filter is tried, which together with compression level 1 favours speed over size.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);  // zlib's fastest
  png_write_info(png, info);
  return true;
}

bool write_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_write_image(png, rows);
  return true;
}

bool write_end(png_structp png) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

namespace {

// The picture's size from its IHDR, read before libpng sees anything so that a picture too large
// to hold is refused without inflating a byte of it. Nothing when the bytes do not start like a
// PNG (libpng then says why).
std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // 24 bytes reach the end of IHDR's width and height. The chunk type must sit at offset 12,
  // directly after the signature and the chunk length.
  if (png.size() < 24 || std::memcmp(png.data(), signature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  // Width is read at offset 16 and height at 20, both big-endian: bytes 00 00 01 00 give 256.
  return std::make_pair(be32(16), be32(20));
}

}  // namespace

Result<DecodedPng> decode_png_rgba(std::span<const std::uint8_t> png) {
  // Input that is too short or not PNG skips this early check, and libpng then rejects it with its
  // own message.
  if (auto size = header_size(png)) {
    const std::uint64_t w = size->first;
    const std::uint64_t h = size->second;
    // The products are 64-bit, so sides up to 2^32-1 cannot overflow. For example, 4000x3000 needs
    // 48,000,000 bytes, which is compared against kMaxPngRgbaBytes.
    if (w > kMaxPngSide || h > kMaxPngSide || w * h * 4 > kMaxPngRgbaBytes) {
      return fail(fmt::format("png picture too large: {}x{}", w, h));
    }
  }
  CodecState state;
  ReadHandles handles;
  // Allocation failure is reported before any setjmp, because the jump buffer lives inside the png
  // struct.
  if (handles.png == nullptr || handles.info == nullptr) return fail(Error("out of memory").context("png read_info"));
  // Must precede every read so that errors reach on_png_error and its longjmp rather than libpng's
  // default handler.
  png_set_error_fn(handles.png, &state, on_png_error, on_png_warning);
  MemoryReader reader{png.data(), png.size(), 0};
  // reader stays on this frame for the whole decode, and libpng reads through its pointer.
  png_set_read_fn(handles.png, &reader, read_from_memory);

  HeaderFacts facts;
  if (!read_header(handles.png, handles.info, &facts)) return fail(codec_error(state, "png read_info"));
  const std::uint64_t w = facts.width;
  const std::uint64_t h = facts.height;
  // libpng read the same IHDR; checked again in case it differs from what was seen above.
  if (w > kMaxPngSide || h > kMaxPngSide || w * h * 4 > kMaxPngRgbaBytes) {
    return fail(fmt::format("png picture too large: {}x{}", w, h));
  }

  // One contiguous buffer where row y begins at y*rowbytes. rowbytes already reflects the
  // transformations, for example width*3 for RGB.
  std::vector<std::uint8_t> buffer(facts.rowbytes * facts.height, 0);
  std::vector<png_bytep> rows(facts.height);
  for (png_uint_32 y = 0; y < facts.height; ++y) rows[y] = buffer.data() + y * facts.rowbytes;
  // png_read_image fills every row, running all interlace passes when the file is interlaced.
  if (!read_pixels(handles.png, rows.data())) return fail(codec_error(state, "png next_frame"));

  // After expand and strip_16, only 8-bit RGB and RGBA are accepted. Grayscale types fall to the
  // default case and fail.
  switch (facts.color_type_after) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
      break;
    case PNG_COLOR_TYPE_RGB: {
      std::vector<std::uint8_t> rgba;
      rgba.reserve(buffer.size() / 3 * 4);
      // Each RGB triple gains an opaque alpha byte, so a 2x1 RGB image's 6 bytes become 8.
      for (std::size_t i = 0; i + 3 <= buffer.size(); i += 3) {
        rgba.insert(rgba.end(), buffer.begin() + static_cast<std::ptrdiff_t>(i),
                    buffer.begin() + static_cast<std::ptrdiff_t>(i + 3));
        rgba.push_back(255);
      }
      buffer = std::move(rgba);
      break;
    }
    default:
      return fail(fmt::format("unsupported PNG color type after expand: {}", color_type_name(facts.color_type_after)));
  }

  // The header check above bounds both, so neither product can overflow here; kept as the last
  // word on what callers may rely on.
  if (w != 0 && h > SIZE_MAX / 4 / w) return fail("dimensions overflow");
  const std::size_t expected = static_cast<std::size_t>(w * h * 4);
  // Callers may rely on exactly width*height*4 bytes; for example, 3x2 gives 24.
  if (buffer.size() != expected) {
    return fail(fmt::format("decoded byte length {} != width*height*4 ({}x{}*4={})", buffer.size(), w, h, expected));
  }
  return DecodedPng{facts.width, facts.height, std::move(buffer)};
}

Result<std::vector<std::uint8_t>> encode_rgba_png(std::size_t width, std::size_t height,
                                                  std::span<const std::uint8_t> rgba) {
  std::size_t pixels = 0;
  std::size_t expected = 0;
  // The multiplications are checked, so dimensions whose pixel or byte count would wrap size_t
  // fail here instead of matching a wrapped length.
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::size_t{4}, &expected)) {
    return fail("rgba dimensions overflow");
  }
  // Length is compared before the zero check, so a 0x5 image with an empty buffer reaches the
  // zero-dimension error below.
  if (rgba.size() != expected) {
    return fail(fmt::format("rgba length {} != width*height*4 ({}x{}*4={})", rgba.size(), width, height, expected));
  }
  if (width == 0 || height == 0) {
    return fail(fmt::format("refusing to encode a zero-dimension image ({}x{})", width, height));
  }
  // PNG keeps each side in 31 bits.
  if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    return fail(Error("image width or height out of range").context("png write_header"));
  }

  CodecState state;
  WriteHandles handles;
  if (handles.png == nullptr || handles.info == nullptr)
    return fail(Error("out of memory").context("png write_header"));
  png_set_error_fn(handles.png, &state, on_png_error, on_png_warning);
  std::vector<std::uint8_t> out;
  // Reserves a guess at the compressed size: a quarter of the raw bytes plus room for the chunks.
  // The vector grows if more is written.
  out.reserve(expected / 4 + 1024);
  png_set_write_fn(handles.png, &out, write_to_vector, flush_nothing);

  // The casts keep every value, because both sides were checked against PNG_UINT_31_MAX above.
  if (!write_header(handles.png, handles.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height))) {
    return fail(codec_error(state, "png write_header"));
  }
  std::vector<png_bytep> rows(height);
  // libpng only reads the rows it is given to write.
  auto* base = const_cast<std::uint8_t*>(rgba.data());
  // Rows are packed with no padding, so row y starts y*width*4 bytes into the buffer.
  for (std::size_t y = 0; y < height; ++y) rows[y] = base + y * width * 4;
  if (!write_rows(handles.png, rows.data())) return fail(codec_error(state, "png write_image_data"));
  // png_write_end emits the closing chunk; without it the output is not a complete PNG.
  if (!write_end(handles.png)) return fail(codec_error(state, "png finish"));
  // The vector is returned only after every phase succeeded, so a partly written PNG never reaches
  // the caller.
  return out;
}

}  // namespace pv::viewer_app::clipboard
