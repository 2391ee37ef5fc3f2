#pragma once
// The clipboard in step with every open session's host: the local watcher that sends the desktop
// clipboard's text and pictures to a session's host, the jobs that put the host's text and
// pictures on the desktop clipboard, and the page's two file-list commands. Every clipboard access
// runs on the runtime's blocking pool (the layer itself hands it on to the GTK main thread).
//
// Log lines go to `viewer_app_lib`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pv/clipboard/local_clipboard.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_clock.h"
#include "pv/viewer_app/sessions/session_services.h"

namespace pv::viewer_app::clipboard {

using pv::clipboard::LocalClipboard;
using pv::clipboard::RgbaImage;

// The watcher's pace, and what it sends at most.
inline constexpr std::chrono::milliseconds kWatchPeriod{500};
inline constexpr std::size_t kMaxClipboardTextBytes = 1'000'000;
inline constexpr std::size_t kMaxClipboardPngBytes = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The local clipboard watcher

// What a session's watcher works with; shared by every session's watcher.
struct WatcherDeps {
  std::shared_ptr<LocalClipboard> clipboard;
  bridge::AsyncRuntime* runtime = nullptr;        // its blocking pool runs the reads; outlives the watchers
  std::shared_ptr<sessions::SessionClock> clock;  // paces the ticks
};

// One session's watcher, the body of its task. A tick every kWatchPeriod, the first at once; a tick
// that comes late is followed at once by the ones it missed. While the gate allows, each tick reads
// the clipboard's picture and then its text, on the blocking pool, one after the other:
//  - a picture whose hash (clipboard_image_hash) differs from the last picture seen is encoded as
//    PNG and sent as a ClipboardImage on the file channel, unless encoding fails (WARN
//    "viewer: PNG-encode local image failed", `error`) or the PNG passes kMaxClipboardPngBytes (DEBUG
//    "viewer: local clipboard image exceeds cap; not sending", `bytes`); the hash is kept either
//    way, so a failing picture is not tried again. No picture forgets the hash.
//  - a text of at most kMaxClipboardTextBytes that differs from the last text sent goes as a
//    ClipboardText on the input channel; a longer one is dropped without a word.
// A busy or unreadable clipboard counts as holding nothing of that kind. Ends when the input
// channel is found closed at a tick, or when a send finds its channel closed.
boost::asio::awaitable<void> watch_local_clipboard(WatcherDeps deps, sessions::SessionInputSender input,
                                                   sessions::SessionFileSender files,
                                                   std::shared_ptr<const sessions::SessionPolicyGate> gate);

class LocalClipboardWatcher final : public sessions::ClipboardWatcher {
 public:
  explicit LocalClipboardWatcher(WatcherDeps deps) : deps_(std::move(deps)) {}
  boost::asio::awaitable<void> watch(bridge::AppHandle app, sessions::SessionInputSender input,
                                     sessions::SessionFileSender files,
                                     std::shared_ptr<const sessions::SessionPolicyGate> gate) override;

 private:
  const WatcherDeps deps_;
};

// ---------------------------------------------------------------------------------------------
// The host's clipboard on the desktop

// Blocking bodies. Text goes on as it came; on failure WARN "viewer: set local clipboard from host
// failed" (`error`). A picture is decoded (decode_png_rgba, which refuses oversized pictures from
// their header), made fully opaque and set; WARN "viewer: decode host clipboard PNG failed" when it
// does not decode (the clipboard is left alone), WARN "viewer: set local clipboard image from host
// failed" when it cannot be set. Nothing is reported anywhere else.
void set_local_clipboard_text_task(LocalClipboard& clipboard, std::string text);
void set_local_clipboard_image_task(LocalClipboard& clipboard, std::span<const std::uint8_t> png);

// Start the task on the blocking pool and return at once; nothing of the outcome comes back. A job
// once started runs to its end even if its session closes meanwhile.
void spawn_set_local_clipboard_text(bridge::AsyncRuntime& runtime, std::shared_ptr<LocalClipboard> clipboard,
                                    std::string text);
void spawn_set_local_clipboard_image(bridge::AsyncRuntime& runtime, std::shared_ptr<LocalClipboard> clipboard,
                                     std::vector<std::uint8_t> png);

// ---------------------------------------------------------------------------------------------
// The page's file-list commands

// set_clipboard_files: INFO "set_clipboard_files invoked" (`n`), the write on the blocking pool,
// then INFO "set_clipboard_files OK (CF_HDROP set)" (`n`) and null, or WARN "set_clipboard_files
// failed" (`error`) and the writer's text. A job that throws: "set_clipboard_files join: {what}".
boost::asio::awaitable<bridge::CommandResult> set_clipboard_files(bridge::AsyncRuntime& runtime,
                                                                  std::shared_ptr<LocalClipboard> clipboard,
                                                                  bridge::SetClipboardFilesArgs args);
// read_local_clipboard_files: the read on the blocking pool; INFO "read_local_clipboard_files:
// CF_HDROP present" (`n`) when it found paths; the array of paths (empty without a file list), or
// the reader's text. A job that throws: "read_local_clipboard_files join: {what}".
boost::asio::awaitable<bridge::CommandResult> read_local_clipboard_files(bridge::AsyncRuntime& runtime,
                                                                         std::shared_ptr<LocalClipboard> clipboard);

// ---------------------------------------------------------------------------------------------
// Wiring

// Puts the clipboard into the core: the two file-list commands into `dispatcher`, the host
// clipboard jobs (process-wide), and the local watcher into `services` (so call it before the
// session commands are installed with those services). A null `clipboard` means there is no
// desktop clipboard: sessions watch nothing, the host's contents are dropped, and the file-list
// commands answer "no desktop clipboard". `runtime` must outlive every session.
void install_clipboard(bridge::CommandDispatcher& dispatcher, bridge::AsyncRuntime& runtime,
                       sessions::SessionServices& services, std::shared_ptr<LocalClipboard> clipboard);

// install_clipboard with the GTK clipboard, whose jobs run on the thread turning GLib's default
// main context (the application's GTK main loop). What the window shell's setup calls.
void install_desktop_clipboard(bridge::CommandDispatcher& dispatcher, bridge::AsyncRuntime& runtime,
                               sessions::SessionServices& services);

}  // namespace pv::viewer_app::clipboard
