// viewer-harness: see harness.h for the line protocol.
//
// Start-up follows the application's setup minus the window: logging from the environment,
// AppData loaded from state.json in the configuration folder ($XDG_CONFIG_HOME) with the token
// migration, the frame server and its NativeWsState, then the dispatcher. The sign-in token is
// kept in an in-memory credential store unless PV_HARNESS_CREDENTIALS=secret-service asks for the
// desktop's Secret Service, so tests need no keyring. There is no desktop clipboard unless
// PV_HARNESS_CLIPBOARD=desktop asks for one: then a GTK main loop runs on a thread of its own (the
// main thread reads the input) over the display in DISPLAY, and the clipboard's jobs run there.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "harness.h"
#include "pv/base/log.h"
#include "pv/clipboard/local_clipboard_gtk.h"
#include "pv/clipboard/main_thread.h"
#include "pv/viewer_app/core.h"
#include "pv/viewer_app/log_setup.h"
#include "pv/viewer_app/state/credential_store_fake.h"

namespace {

namespace bridge = pv::viewer_app::bridge;
namespace va = pv::viewer_app;
using namespace std::chrono_literals;

// How long commands under way may take to finish on their own at shutdown, and then how long
// they get once told to stop (a conductor request gives up within about a second).
constexpr auto kFinishGrace = 2s;
constexpr auto kStopGrace = 5s;

std::shared_ptr<va::CredentialStore> credential_store() {
  const char* choice = std::getenv("PV_HARNESS_CREDENTIALS");
  if (choice != nullptr && std::strcmp(choice, "secret-service") == 0) return va::make_secret_service_store();
  if (choice != nullptr && *choice != '\0' && std::strcmp(choice, "memory") != 0) {
    pv::log::warn(pv::log::target::app, "harness: unknown PV_HARNESS_CREDENTIALS; using the in-memory store",
                  {pv::log::field("value", choice)});
  }
  return std::make_shared<va::FakeCredentialStore>();
}

// The desktop clipboard when asked for and a display is there; otherwise none.
std::shared_ptr<pv::clipboard::LocalClipboard> desktop_clipboard(std::unique_ptr<pv::clipboard::GtkLoopThread>& loop) {
  const char* choice = std::getenv("PV_HARNESS_CLIPBOARD");
  if (choice == nullptr || *choice == '\0' || std::strcmp(choice, "none") == 0) return nullptr;
  if (std::strcmp(choice, "desktop") != 0) {
    pv::log::warn(pv::log::target::app, "harness: unknown PV_HARNESS_CLIPBOARD; running without a clipboard",
                  {pv::log::field("value", choice)});
    return nullptr;
  }
  auto started = pv::clipboard::GtkLoopThread::start();
  if (!started) {
    pv::log::warn(pv::log::target::app, "harness: no desktop clipboard", {pv::log::field("error", started.error())});
    return nullptr;
  }
  loop = std::move(*started);
  return pv::clipboard::make_gtk_clipboard(loop->main_thread());
}

}  // namespace

int main() {
  // A reader that went away must not kill the process in the middle of a shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto installed = va::install_logging(va::process_environment()); !installed) {
    std::fprintf(stderr, "fatal error: failed to set global default subscriber: %s\n",
                 installed.error().to_string().c_str());
    return 101;
  }

  pv::harness::LineOutput out(1);
  va::StateContext context{[] { return va::app_config_dir(va::app_identifier); }, credential_store()};
  std::unique_ptr<pv::clipboard::GtkLoopThread> gtk_loop;  // outlives the core: its jobs may wait on it
  auto clipboard = desktop_clipboard(gtk_loop);
  auto core = va::Core::start(context, std::make_shared<pv::harness::HarnessEmitter>(out),
                              std::make_shared<bridge::ManagedState>(), std::move(clipboard));

  out.write_line(R"({"ready":true})");
  std::ios::sync_with_stdio(false);
  pv::harness::Session session(out, core->dispatcher());
  const auto ended = session.run(std::cin);

  if (!session.wait_idle(kFinishGrace)) {
    core->runtime().request_stop();
    if (!session.wait_idle(kStopGrace)) {
      pv::log::warn(pv::log::target::app, "harness: cancelling commands still under way at shutdown",
                    {pv::log::field("count", session.pending())});
    }
  }
  // Tasks that never resumed are destroyed with the runtime; their replies answer as cancelled.
  core->shutdown();
  gtk_loop.reset();
  if (ended.quit_id) out.write_line(pv::harness::ok_line(*ended.quit_id, "null"));
  return 0;
}
