#pragma once
// A decoded picture: one owned AVFrame whose pixel buffers belong to it alone (a deep copy, never a
// reference into a decoder's pool), so it can be handed between threads and kept while the decoder
// goes on. Move-only; released with av_frame_free.

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "pv/base/error.h"

namespace pv::codec {

class Picture {
 public:
  Picture() = default;
  // Takes ownership of `frame` (may be null: an empty picture).
  explicit Picture(AVFrame* frame) : frame_(frame) {}
  Picture(Picture&& other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }
  Picture& operator=(Picture&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = other.frame_;
      other.frame_ = nullptr;
    }
    return *this;
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { reset(); }

  // A new picture with its own buffers (alignment 32) of the given format and size. The pixels
  // are left as allocated.
  static Result<Picture> allocate(AVPixelFormat format, int width, int height);
  // A deep copy of `source`: same format and size, its own buffers, pixels and properties copied.
  static Result<Picture> copy_of(const AVFrame& source);

  [[nodiscard]] bool empty() const { return frame_ == nullptr; }
  [[nodiscard]] int width() const { return frame_->width; }
  [[nodiscard]] int height() const { return frame_->height; }
  [[nodiscard]] AVPixelFormat format() const { return static_cast<AVPixelFormat>(frame_->format); }
  [[nodiscard]] const AVFrame* frame() const { return frame_; }
  [[nodiscard]] AVFrame* frame() { return frame_; }

 private:
  void reset() {
    if (frame_) av_frame_free(&frame_);
  }

  AVFrame* frame_ = nullptr;
};

// FFmpeg's description of an error code (what av_strerror gives).
std::string av_error_text(int code);
// A codec error made from FFmpeg's code alone: its text is FFmpeg's description.
Error av_error(int code);
// A codec error with a context text over FFmpeg's code: its text (outermost) is the context.
Error av_error(int code, std::string context);

}  // namespace pv::codec
