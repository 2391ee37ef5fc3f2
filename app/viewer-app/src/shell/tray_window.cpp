/*
 * Routes the tray's menu and icon events and the main window's close request to the desktop's
 * window controls, and installs the tray. The tray's callbacks hold a reference to the desktop, so
 * it must stay alive while they can be called. With a tray, closing the window hides it; without
 * one, closing exits the app.
 */
#include "pv/viewer_app/shell/tray_window.h"

#include "pv/base/log.h"

namespace pv::viewer_app::shell {

void show_main_window(Desktop& desktop) {
  WindowControl* window = desktop.find_window(main_window_label);
  if (window == nullptr) return;
  // Each step is tried whatever the one before did; failures are dropped.
  (void)window->show();
  (void)window->set_focus();
  (void)window->unminimize();
}

void handle_tray_menu_event(Desktop& desktop, std::string_view id) {
  if (id == "show") {
    show_main_window(desktop);
  } else if (id == "hide") {
    if (WindowControl* window = desktop.find_window(main_window_label)) (void)window->hide();
  } else if (id == "quit") {
    desktop.request_exit(0);
  }
}

void handle_tray_icon_event(Desktop& desktop, const TrayIconEvent& event) {
  // Only the release of a left-button click toggles the window; every other icon event is ignored.
  if (event.kind != TrayIconEvent::Kind::click || event.button != TrayIconEvent::Button::left ||
      event.state != TrayIconEvent::State::released) {
    return;
  }
  WindowControl* window = desktop.find_window(main_window_label);
  if (window == nullptr) return;
  auto visible = window->is_visible();
  // An empty visibility result counts as hidden, so the window is shown.
  if (visible && *visible) {
    (void)window->hide();
  } else {
    show_main_window(desktop);
  }
}

CloseOutcome handle_window_event(Desktop& desktop, WindowEvent event, bool tray_installed) {
  if (event != WindowEvent::close_requested) return CloseOutcome::proceed;
  WindowControl* window = desktop.find_window(main_window_label);
  if (window == nullptr) return CloseOutcome::proceed;
  // Without a tray the close ends the app with code 0; with one the window is hidden and the close
  // cancelled.
  if (!tray_installed) {
    desktop.request_exit(0);
    return CloseOutcome::proceed;
  }
  (void)window->hide();
  return CloseOutcome::cancel;
}

bool install_tray(TrayHost& host, const AppContext& context, Desktop& desktop) {
  // Called at once, so a missing icon and a host failure both reach the single warning below.
  auto installed = [&]() -> Result<void> {
    if (context.default_window_icon == nullptr) return fail("asset not found: default window icon");
    TraySpec spec;
    spec.id = "viewer-app-tray";
    spec.icon = context.default_window_icon;
    spec.menu = {{"show", "Show", true}, {"hide", "Hide", true}, {"quit", "Quit Pellwick Viewer", true}};
    spec.tooltip = "Pellwick Viewer";
    // Left click goes to on_icon, which toggles the window, rather than opening the menu.
    spec.menu_on_left_click = false;
    spec.on_menu = [&desktop](std::string_view id) { handle_tray_menu_event(desktop, id); };
    spec.on_icon = [&desktop](const TrayIconEvent& e) { handle_tray_icon_event(desktop, e); };
    return host.install(std::move(spec));
  }();
  // A failed install is only logged, and the app carries on without a tray.
  if (!installed) {
    log::warn(log::target::app, "tray install failed; running without tray",
              {log::field("error", installed.error().to_string())});
    return false;
  }
  return true;
}

}  // namespace pv::viewer_app::shell
