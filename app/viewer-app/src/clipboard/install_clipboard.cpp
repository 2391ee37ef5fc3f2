/*
 * Wires the clipboard into the command dispatcher and the session services, whether or not a
 * desktop clipboard exists. The two file-list commands are registered in every case: with a null
 * clipboard their tasks answer a fixed failure text, otherwise they forward to the commands that
 * run on the blocking pool. With a clipboard, host-to-local writes are installed as jobs that post
 * blocking-pool writes, and the services get a watcher that polls the local clipboard. Without
 * one, empty jobs and an idle watcher are installed instead. Handlers capture the runtime by
 * reference, so it must outlive the dispatcher and the installed jobs.
 */
#include "pv/base/log.h"
#include "pv/clipboard/local_clipboard_gtk.h"
#include "pv/clipboard/main_thread.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"

namespace pv::viewer_app::clipboard {

namespace asio = boost::asio;

namespace {

// Free functions taking their arguments by value, never capturing lambdas: GCC 12 may destroy a
// lambda's captures twice when the lambda itself is the coroutine.
asio::awaitable<bridge::CommandResult> set_files_task(bridge::AsyncRuntime& runtime,
                                                      std::shared_ptr<LocalClipboard> clipboard,
                                                      bridge::SetClipboardFilesArgs args) {
  // Checked inside the coroutine, so the same handler is registered whether or not a clipboard
  // exists, and the null case still answers the command.
  if (!clipboard) co_return fail(std::string(pv::clipboard::no_desktop_clipboard_text));
  auto command = set_clipboard_files(runtime, std::move(clipboard), std::move(args));
  co_return co_await std::move(command);
}
asio::awaitable<bridge::CommandResult> read_files_task(bridge::AsyncRuntime& runtime,
                                                       std::shared_ptr<LocalClipboard> clipboard) {
  if (!clipboard) co_return fail(std::string(pv::clipboard::no_desktop_clipboard_text));
  auto command = read_local_clipboard_files(runtime, std::move(clipboard));
  co_return co_await std::move(command);
}

}  // namespace

void install_clipboard(bridge::CommandDispatcher& dispatcher, bridge::AsyncRuntime& runtime,
                       sessions::SessionServices& services, std::shared_ptr<LocalClipboard> clipboard) {
  dispatcher.set_handler<bridge::SetClipboardFilesArgs>(
      [&runtime, clipboard](const bridge::CommandContext&, bridge::SetClipboardFilesArgs args) {
        return set_files_task(runtime, clipboard, std::move(args));
      });
  dispatcher.set_handler<bridge::ReadLocalClipboardFilesArgs>(
      [&runtime, clipboard](const bridge::CommandContext&, bridge::ReadLocalClipboardFilesArgs) {
        return read_files_task(runtime, clipboard);
      });

  // Without a clipboard, host content has nowhere to go and there is nothing to watch, so empty
  // jobs and an idle watcher stand in.
  if (!clipboard) {
    bridge::install_host_clipboard_jobs({});
    services.clipboard = std::make_shared<sessions::IdleClipboardWatcher>();
    return;
  }
  bridge::install_host_clipboard_jobs(bridge::HostClipboardJobs{
      [&runtime, clipboard](const bridge::AppHandle&, std::string text) {
        spawn_set_local_clipboard_text(runtime, clipboard, std::move(text));
      },
      [&runtime, clipboard](const bridge::AppHandle&, std::vector<std::uint8_t> png) {
        spawn_set_local_clipboard_image(runtime, clipboard, std::move(png));
      },
  });
  // The watcher shares this clipboard, the runtime for its blocking reads and the session clock
  // that paces its polling.
  services.clipboard = std::make_shared<LocalClipboardWatcher>(WatcherDeps{clipboard, &runtime, services.clock});
}

void install_desktop_clipboard(bridge::CommandDispatcher& dispatcher, bridge::AsyncRuntime& runtime,
                               sessions::SessionServices& services) {
  // A null pointer from make_gtk_clipboard takes the no-clipboard path in install_clipboard.
  install_clipboard(dispatcher, runtime, services,
                    pv::clipboard::make_gtk_clipboard(pv::clipboard::default_context_main_thread()));
}

}  // namespace pv::viewer_app::clipboard
