#pragma once
// The application lives in the notification area: closing the main window hides it, the tray
// brings it back, and the tray menu's Quit ends the process with exit code 0. These routines run
// on the main thread from the shell's event loop; each looks the window "main" up anew and does
// nothing when there is none.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::shell {

inline constexpr std::string_view main_window_label = "main";

// Shows, focuses and un-minimises the main window; each step runs whatever the one before did.
void show_main_window(Desktop& desktop);

// A chosen tray menu item: "show", "hide" or "quit" (exit code 0); any other id does nothing.
void handle_tray_menu_event(Desktop& desktop, std::string_view id);

struct TrayIconEvent {
  enum class Kind : unsigned char { click, double_click, enter, move, leave };
  enum class Button : unsigned char { left, right, middle };
  enum class State : unsigned char { pressed, released };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::released;
};
// A left button released over the icon toggles the main window (a window whose visibility cannot
// be told is shown); every other event is ignored.
void handle_tray_icon_event(Desktop& desktop, const TrayIconEvent& event);

enum class WindowEvent : unsigned char { close_requested, other };
// What the shell does with a close request after the handler.
enum class CloseOutcome : unsigned char { proceed, cancel };
// A close request of any window hides the main window and is cancelled. Without a tray there
// would be no way back to a hidden window, so the application then quits (exit code 0) instead.
CloseOutcome handle_window_event(Desktop& desktop, WindowEvent event, bool tray_installed);

// The tray as setup asks the shell for it.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct TraySpec {
  std::string id;
  const WindowIcon* icon = nullptr;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;   // main thread
  std::function<void(const TrayIconEvent&)> on_icon;       // main thread
};
// Installs a tray icon (the GTK shell's, or a fake). Fails with a short text.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual Result<void> install(TraySpec spec) = 0;
};

// Setup's first step: the menu "Show", "Hide", "Quit Pellwick Viewer" and the icon "viewer-app-tray"
// with the context's window icon. A failure (no icon: "asset not found: default window icon")
// logs "tray install failed; running without tray" and returns false.
bool install_tray(TrayHost& host, const AppContext& context, Desktop& desktop);

}  // namespace pv::viewer_app::shell
