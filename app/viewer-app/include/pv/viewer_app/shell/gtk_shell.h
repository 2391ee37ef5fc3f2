#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the web context with the pv:// scheme serving the
// asset table, WebDriver automation when asked for, the desktop's monitors and the GTK event loop
// (gtk_shell.cpp); the window "main" with its web view (src/shell/main_window.h); the bridge's road
// to and from the page (src/shell/script_messages.cpp: a script message handler with reply for
// calls, evaluate_javascript for what goes back, and for calls with bytes the web-process module's
// user messages with shared memory: src/shell/binary_call_protocol.h); the tray (a
// StatusNotifierItem of our own: status_notifier_tray.h).
//
// Everything here runs on the GTK main thread, except the router's emit and channel sends, which
// only queue.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/bridge_router.h"
#include "pv/viewer_app/shell/plugin.h"
#include "pv/viewer_app/shell/tray_window.h"

namespace pv::viewer_app::shell {

// The origin of the application's pages.
inline constexpr std::string_view app_origin = "pv://localhost";
// True for a URI of a page the application serves itself.
bool is_app_uri(std::string_view uri);

class GtkShell;

// How the shell is configured before it is built (start-up steps 5 and 6).
class ShellBuilder {
 public:
  // Registered in call order.
  ShellBuilder& plugin(std::shared_ptr<Plugin> plugin);
  // The setup routine: called once, on the main thread, after the main window exists and before
  // the loop handles anything else. A failure ends start-up ("Failed to setup app: ...").
  ShellBuilder& setup(std::function<Result<void>(GtkShell&)> routine);
  // WebDriver automation of the window (PV_AUTOMATION=1).
  ShellBuilder& automation(bool allowed);
  // The folder holding the web-process module (libpellwick-viewer-bridge.so, alone there, as
  // WebKit loads every module in it). Without one the page's bridge carries bytes as base64 text
  // in its messages.
  ShellBuilder& web_extensions(std::string folder);

  // Step 8: the application from the builder and the context. Fails when GTK cannot start (no
  // display).
  Result<std::unique_ptr<GtkShell>> build(const AppContext& context);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::function<Result<void>(GtkShell&)> setup_;
  bool automation_ = false;
  std::string web_extensions_;
};

class GtkShell final : public Desktop, public TrayHost {
 public:
  struct Impl;  // the GTK and WebKit objects
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Step 9: creates the window "main" and loads its page, runs setup, then the event loop until
  // an exit is requested. The exit code, or the error of the window or the setup routine.
  Result<int> run();

  [[nodiscard]] BridgeRouter& router() { return *router_; }
  [[nodiscard]] std::shared_ptr<BridgeRouter> shared_router() { return router_; }
  [[nodiscard]] const AppContext& context() const { return context_; }
  // A panel shows the tray (closing the window may then only hide it).
  [[nodiscard]] bool tray_usable() const;

  // For tests and benchmarks: the main window's web view (WebKitWebView*) and GTK window
  // (GtkWindow*), null before run() created them.
  [[nodiscard]] void* web_view() const;
  [[nodiscard]] void* gtk_window() const;
  // Creates the main window without entering the loop (tests drive the loop themselves).
  Result<void> create_main_window();
  // Runs the setup routine (once), as run() does after creating the window.
  Result<void> run_setup();
  // The frame server's port (0: it is not running), which the pages' policy names; setup gives
  // it. A page asked for before then waits for it, so no page is ever served under a policy that
  // lacks the port. Without a policy in the context pages never wait.
  void set_frame_server_port(std::uint16_t port);

  // Desktop
  WindowControl* find_window(std::string_view label) override;
  [[nodiscard]] std::vector<std::string> window_labels() override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  Result<PhysicalPosition> cursor_position() override;
  void request_exit(int code) override;
  [[nodiscard]] bool exit_requested() const { return exit_requested_; }
  [[nodiscard]] int exit_code() const { return exit_code_; }

  // TrayHost
  Result<void> install(TraySpec spec) override;

  // The bridge's queue, drained on the main thread (also called by tests that spin the loop).
  void drain();

 private:
  friend class ShellBuilder;
  // The bridge's road to and from the page (src/shell/script_messages.cpp).
  struct ScriptMessages;
  // The pv:// scheme's answers from the asset table (gtk_shell.cpp).
  struct Pages;
  // The pages' web context: the pv:// scheme, the web-process module's folder, automation.
  Result<void> create_web_context();
  // Deliveries on their way to the page (src/shell/script_messages.cpp): a script run in it, a
  // bulk script sent to the web-process module with its texts beside it (false when it cannot
  // go that way), and the end of either.
  void evaluate(void* web_view, std::string script, bool bulk);
  bool send_bulk(void* web_view, std::string& script);  // takes the script only when it is sent
  [[nodiscard]] bool bulk_road_open() const;
  void delivered(bool bulk);
  GtkShell(const AppContext& context, std::vector<std::shared_ptr<Plugin>> plugins,
           std::function<Result<void>(GtkShell&)> setup, bool automation);

  const AppContext& context_;
  std::function<Result<void>(GtkShell&)> setup_;
  bool automation_;
  std::string web_extensions_;  // set by the builder
  std::shared_ptr<BridgeRouter> router_;
  std::unique_ptr<Impl> impl_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

// The page-side bridge script injected into the application's pages.
std::string_view bridge_script();

}  // namespace pv::viewer_app::shell
