/*
 * Applies clipboard content received from the host to the local clipboard without blocking the
 * caller. Each spawn function moves its clipboard pointer and payload into a job posted to the
 * runtime's blocking executor. The job runs the matching task under run_guarded, which logs an
 * exception as a warning instead of letting it escape. The tasks log failed writes and, for
 * images, a PNG that fails to decode; they return nothing, so the caller never learns the outcome.
 */
#include <boost/asio/post.hpp>

#include <exception>

#include "pv/base/log.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"
#include "pv/viewer_app/clipboard/png_convert.h"

namespace pv::viewer_app::clipboard {

namespace {

// A job on the blocking pool must not throw: nothing above it would catch the exception.
template <class F>
void run_guarded(const char* warning, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    log::warn(log::target::app, warning, {log::field("error", e.what())});
  }
}

}  // namespace

void set_local_clipboard_text_task(LocalClipboard& clipboard, std::string text) {
  if (auto written = clipboard.write_text(std::move(text)); !written) {
    log::warn(log::target::app, "viewer: set local clipboard from host failed", {log::field("error", written.error())});
  }
}

void set_local_clipboard_image_task(LocalClipboard& clipboard, std::span<const std::uint8_t> png) {
  // decode_png_rgba refuses pictures over its side and byte limits, so an oversized host picture
  // ends here with a warning and nothing is written.
  auto decoded = decode_png_rgba(png);
  if (!decoded) {
    log::warn(log::target::app, "viewer: decode host clipboard PNG failed", {log::field("error", decoded.error())});
    return;
  }
  // Pasted pictures must not come out see-through: the alpha the host sent is dropped.
  for (std::size_t i = 3; i < decoded->rgba.size(); i += 4) decoded->rgba[i] = 255;
  // After the alpha loop above, every fourth byte is 255. For example, a 2x1 picture has eight
  // bytes, and indices 3 and 7 are set opaque.
  RgbaImage image{decoded->width, decoded->height, std::move(decoded->rgba)};
  if (auto written = clipboard.write_image(std::move(image)); !written) {
    log::warn(log::target::app, "viewer: set local clipboard image from host failed",
              {log::field("error", written.error())});
  }
}

void spawn_set_local_clipboard_text(bridge::AsyncRuntime& runtime, std::shared_ptr<LocalClipboard> clipboard,
                                    std::string text) {
  // The lambda is mutable so the captured text can be moved into the write rather than copied a
  // second time.
  boost::asio::post(runtime.blocking_executor(), [clipboard = std::move(clipboard), text = std::move(text)]() mutable {
    run_guarded("viewer: set local clipboard from host failed",
                [&] { set_local_clipboard_text_task(*clipboard, std::move(text)); });
  });
}

void spawn_set_local_clipboard_image(bridge::AsyncRuntime& runtime, std::shared_ptr<LocalClipboard> clipboard,
                                     std::vector<std::uint8_t> png) {
  // Not mutable: the task only reads the PNG through a span, so the captured vector is lent to it
  // and stays owned by the job.
  boost::asio::post(runtime.blocking_executor(), [clipboard = std::move(clipboard), png = std::move(png)] {
    run_guarded("viewer: set local clipboard image from host failed",
                [&] { set_local_clipboard_image_task(*clipboard, png); });
  });
}

}  // namespace pv::viewer_app::clipboard
