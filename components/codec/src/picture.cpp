/*
 * Owning wrappers for FFmpeg frames and conversion of FFmpeg error codes into Error values.
 * allocate() and copy_of() build pictures with their own buffers. On a failure path the destructor
 * of the partly built Picture frees its frame.
 */
#include "pv/codec/picture.h"

#include <array>

extern "C" {
#include <libavutil/error.h>
}

namespace pv::codec {

std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  // av_strerror fails for codes it has no text for; the number itself is then kept in the message.
  if (av_strerror(code, text.data(), text.size()) < 0) return "unknown FFmpeg error " + std::to_string(code);
  return text.data();
}

Error av_error(int code) { return Error(av_error_text(code)); }

// FFmpeg's description becomes the inner cause, and `context` wraps it as the outer text.
Error av_error(int code, std::string context) { return av_error(code).context(std::move(context)); }

Result<Picture> Picture::allocate(AVPixelFormat format, int width, int height) {
  Picture picture(av_frame_alloc());
  if (picture.empty()) return fail(av_error(AVERROR(ENOMEM)));
  picture.frame_->format = format;
  picture.frame_->width = width;
  picture.frame_->height = height;
  // Only the frame is freed on failure here, when `picture` is destroyed.
  if (int rc = av_frame_get_buffer(picture.frame_, 32); rc < 0) return fail(av_error(rc));
  return picture;
}

Result<Picture> Picture::copy_of(const AVFrame& source) {
  auto copy = allocate(static_cast<AVPixelFormat>(source.format), source.width, source.height);
  if (!copy) return copy;
  // Pixels first, then the properties (timestamps and side data) that av_frame_copy does not
  // carry.
  if (int rc = av_frame_copy(copy->frame_, &source); rc < 0) return fail(av_error(rc));
  if (int rc = av_frame_copy_props(copy->frame_, &source); rc < 0) return fail(av_error(rc));
  return copy;
}

}  // namespace pv::codec
