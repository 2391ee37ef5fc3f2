// The window shell's module: start-up from step 5 on, once the executable has read the command
// line, installed logging and found the web-view runtime (shell_module.h).

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "pv/base/log.h"
#include "pv/clipboard/local_clipboard_gtk.h"
#include "pv/clipboard/main_thread.h"
#include "pv/viewer_app/core.h"
#include "pv/viewer_app/plugins/install.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/gtk_shell.h"
#include "pv/viewer_app/shell/tray_window.h"
#include "pv/viewer_app/shell_module.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app {

namespace {

// The application context is large; it is built on a thread with a stack of its own.
constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;

struct ContextJob {
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = shell::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'app-context' failed: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "thread 'app-context' failed\n");
    job->failed = true;
  }
  return nullptr;
}

// Step 7. Nothing on failure; the message is written.
std::optional<shell::AppContext> build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal error: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "fatal error: creating the generated application context failed\n");
    return std::nullopt;
  }
  return std::move(job.context);
}

// WebDriver may drive the window when the environment asks for it.
bool automation_requested() {
  const char* value = std::getenv("PV_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

int run_shell(const ShellModuleStart& start) {
  // 5 and 6. The shell with its modules, and the setup routine. Own commands reach the
  // dispatcher through the core that setup starts.
  std::unique_ptr<Core> core;
  shell::ShellBuilder builder;
  builder.automation(automation_requested());
  builder.web_extensions((std::filesystem::path(start.module_dir) / web_extensions_subdir).string());
  shell::GtkShell* window_shell = nullptr;  // set by setup; the dialogs are modal over its window
  plugins::add_application_plugins(
      builder, [&window_shell]() -> void* { return window_shell != nullptr ? window_shell->gtk_window() : nullptr; });
  builder.setup([&core, &window_shell](shell::GtkShell& shell) -> Result<void> {
    window_shell = &shell;
    shell::install_tray(shell, shell.context(), shell);
    core = Core::start(make_state_context(), shell.shared_router(), std::make_shared<bridge::ManagedState>(),
                       pv::clipboard::make_gtk_clipboard(pv::clipboard::default_context_main_thread()));
    plugins::add_saved_host_commands(*core);
    // The pages' policy names the frame server by its port: known only now that it listens.
    shell.set_frame_server_port(core->frame_server_port());
    shell.router().set_core(&core->managed(), &core->runtime());
    shell.router().set_own_commands([c = core.get()](bridge::Invocation inv) { return c->dispatch(std::move(inv)); });
    return {};
  });

  // 7. The application context.
  auto context = build_context_on_big_stack();
  if (!context) return 101;

  // 8. The application.
  auto built = builder.build(*context);
  if (!built) {
    std::fprintf(stderr, "fatal error: error while building the application: %s\n", built.error().to_string().c_str());
    return 101;
  }
  std::unique_ptr<shell::GtkShell> app = std::move(*built);
  // A termination request ends the loop like a quit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<shell::GtkShell*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        app.get());
  }

  // 9. The event loop.
  auto ran = app->run();
  if (!ran) {
    std::fprintf(stderr, "fatal error: Failed to setup app: %s\n", ran.error().to_string().c_str());
    return 101;
  }
  // Commands under way are told to stop; sessions end with the runtime.
  if (core) {
    core->runtime().request_stop();
    core->shutdown();
  }
  app.reset();
  return *ran;
}

}  // namespace

}  // namespace pv::viewer_app

extern "C" __attribute__((visibility("default"))) int pv_viewer_shell_main(
    const pv::viewer_app::ShellModuleStart* start) {
  using namespace pv::viewer_app;
  if (start == nullptr || start->abi != shell_module_abi || start->logger == nullptr || start->module_dir == nullptr) {
    std::fprintf(stderr, "fatal error: the window shell module does not match this executable\n");
    return 101;
  }
  if (auto shared = pv::log::install_shared(*start->logger); !shared) {
    std::fprintf(stderr, "fatal error: failed to set global default subscriber: %s\n",
                 shared.error().to_string().c_str());
    return 101;
  }
  return run_shell(*start);
}
