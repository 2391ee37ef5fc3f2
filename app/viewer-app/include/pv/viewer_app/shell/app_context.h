#pragma once
// The application context: the one read-only record the window shell is built from (names and
// version, the window "main", security switches, the window icon, plugin settings, the grants and
// the embedded front end). Built once at start on a thread of its own; never changed.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pv/json/value.h"
#include "pv/viewer_app/shell/assets.h"
#include "pv/viewer_app/shell/grants.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::shell {

// The one window. Fields the shell does not act on (they are fixed to the platform's default
// here) are left out.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // served from the asset table
  std::string title = "Pellwick Viewer";
  int width = 1280;  // logical pixels
  int height = 800;
  int min_width = 480;
  int min_height = 360;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool center = false;        // the system places it
  bool zoom_hotkeys = false;  // Ctrl+plus / Ctrl+minus do not zoom the page
  bool file_drop = true;      // files dropped on the window are reported, not opened by the page
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;      // the web inspector (debug builds turn it on)
};

// A 16 x 16 RGBA picture, rows top to bottom.
using WindowIcon = std::array<std::uint8_t, 16 * 16 * 4>;

struct AppContext {
  AppInfo app;
  std::string package_name = "viewer-app";
  std::string authors = "you";
  std::string description;
  WindowConfig main_window;
  // The page's global script object is not injected and the page talks to the bridge directly:
  // those switches have no field of their own.
  // The Content-Security-Policy header of every HTML page served, given the frame server's port
  // (null: no policy); built from the asset table's script hashes and the conductor's origin
  // (page_content_security_policy). The shell makes it once setup has told it the port.
  std::function<std::string(std::uint16_t frame_server_port)> content_security_policy;
  const GrantTable* grants = nullptr;
  std::map<std::string, json::Value, std::less<>> plugin_settings;  // "fs", "updater"
  const AssetTable* assets = nullptr;
  const WindowIcon* default_window_icon = nullptr;  // null: no icon (and then no tray)
};

// The application's product name, version and identifier.
inline constexpr std::string_view product_name = "Pellwick Viewer";
inline constexpr std::string_view product_version = "0.7.1";

// The updater's endpoint for a conductor origin: origin + "/api/v1/updates/viewer/{{target}}-{{arch}}.json".
std::string updater_endpoint(std::string_view conductor_origin);
// The updater's signature-verification public key: base64 of a minisign public-key file.
extern const std::string_view updater_public_key;

// The built-in window icon.
const WindowIcon& default_window_icon();

// The context for a given asset table (the application's own, or a test's).
AppContext make_app_context(const AssetTable& assets);

// The application's context with the front end compiled into this executable. Defined beside the
// generated asset table.
AppContext build_app_context();

}  // namespace pv::viewer_app::shell
