#pragma once
// The tray on a Linux desktop: a StatusNotifierItem of our own on the session bus (GDBus), with its
// menu exported as com.canonical.dbusmenu, registered with the panel's org.kde.StatusNotifierWatcher.
// A panel's Activate (the left click) reaches the tray's icon handler as a left button coming up, so
// the toggle of the main window is the one routine every desktop drives.
//
// Everything here runs on the thread whose main context was the default when the tray was made (the
// GTK main thread); the panel's calls arrive there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/error.h"
#include "pv/viewer_app/shell/tray_window.h"

namespace pv::viewer_app::shell {

// The pointer event a panel's call on the item stands for: "Activate" is a left click (the button
// coming up), "SecondaryActivate" a middle click, "ContextMenu" a right-button press. Nothing for
// any other method.
std::optional<TrayIconEvent> tray_event_for_call(std::string_view method);

class StatusNotifierTray {
 public:
  struct Impl;
  // Exports the item and its menu on the session bus under a name of its own and registers it with
  // the watcher now and whenever one appears later. Fails when there is no session bus or the
  // objects cannot be exported; a missing watcher is not a failure (shown() stays false).
  static Result<std::unique_ptr<StatusNotifierTray>> install(TraySpec spec);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // The item is registered with a watcher that has a host (a panel shows it): only then is there a
  // way back to a hidden window.
  [[nodiscard]] bool shown() const;
  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>"); its path is "/StatusNotifierItem".
  [[nodiscard]] const std::string& bus_name() const;

 private:
  explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::viewer_app::shell
