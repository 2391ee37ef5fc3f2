#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>

#include "pv/base/log.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"
#include "pv/viewer_app/clipboard/image_hash.h"
#include "pv/viewer_app/clipboard/png_convert.h"

namespace pv::viewer_app::clipboard {

namespace asio = boost::asio;
using sessions::SessionPolicyGate;

namespace {

bool is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// One read on the blocking pool. Busy, empty, unreadable and a job that throws all read as nothing;
// only the task's own abort goes through.
template <class T, class Read>
asio::awaitable<std::optional<T>> read_or_nothing(bridge::AsyncRuntime& runtime, Read read) {
  try {
    auto job = [read = std::move(read)]() mutable -> std::optional<T> {
      auto r = read();
      if (!r || !*r) return std::nullopt;
      return std::move(**r);
    };
    auto blocking = bridge::run_blocking(runtime, std::move(job));
    std::optional<T> found = co_await std::move(blocking);
    // A job on the blocking pool cannot be interrupted: when the session closed meanwhile, the
    // read still finishes, and what it found must go nowhere.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return found;
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> watch_local_clipboard(WatcherDeps deps, sessions::SessionInputSender input,
                                            sessions::SessionFileSender files,
                                            std::shared_ptr<const SessionPolicyGate> gate) {
  std::optional<std::string> last_text;          // the last text sent
  std::optional<std::uint64_t> last_image_hash;  // the last picture seen
  // Named, never temporaries inside a co_await expression: GCC 12 may destroy those twice.
  const auto read_image = [clipboard = deps.clipboard] { return clipboard->read_image(); };
  const auto read_text = [clipboard = deps.clipboard] { return clipboard->read_text(); };
  // No baseline: the first tick is due at once and sends whatever the clipboard holds.
  auto due = deps.clock->now();
  for (;;) {
    const auto now = deps.clock->now();
    if (now < due) {
      auto wait = deps.clock->sleep(due - now);
      co_await std::move(wait);
    }
    due += kWatchPeriod;
    if (input.is_closed()) co_return;
    if (!gate || gate->clipboard() != SessionPolicyGate::State::allowed) continue;

    auto image_job = read_or_nothing<RgbaImage>(*deps.runtime, read_image);
    auto image = co_await std::move(image_job);
    if (image) {
      const std::uint64_t hash = clipboard_image_hash(image->rgba);
      if (last_image_hash != hash) {
        // Remembered before encoding, so a picture that fails below is not tried again.
        last_image_hash = hash;
        auto png = encode_rgba_png(image->width, image->height, image->rgba);
        if (!png) {
          log::warn(log::target::app, "viewer: PNG-encode local image failed", {log::field("error", png.error())});
        } else if (png->size() > kMaxClipboardPngBytes) {
          log::debug(log::target::app, "viewer: local clipboard image exceeds cap; not sending",
                     {log::field("bytes", png->size())});
        } else if (!files.send(
                       proto::FileStreamClient(proto::file_stream_client::ClipboardImage{Bytes{std::move(*png)}}))) {
          co_return;
        }
      }
    } else {
      last_image_hash.reset();
    }

    auto text_job = read_or_nothing<std::string>(*deps.runtime, read_text);
    auto text = co_await std::move(text_job);
    if (text && text->size() <= kMaxClipboardTextBytes && last_text != *text) {
      last_text = *text;
      if (!input.send(proto::InputEvent(proto::input_event::ClipboardText{std::move(*text)}))) co_return;
    }
  }
}

asio::awaitable<void> LocalClipboardWatcher::watch(bridge::AppHandle, sessions::SessionInputSender input,
                                                   sessions::SessionFileSender files,
                                                   std::shared_ptr<const SessionPolicyGate> gate) {
  return watch_local_clipboard(deps_, std::move(input), std::move(files), std::move(gate));
}

}  // namespace pv::viewer_app::clipboard
