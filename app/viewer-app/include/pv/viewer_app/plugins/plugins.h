#pragma once
// The window shell's modules and plugins on Linux, one Plugin each: event (emit, emit_to), window,
// webview, path, fs, dialog, opener, process, app, updater, resources, and image, menu and tray,
// whose commands answer that they are not supported on this platform. The shell registers them on
// its BridgeRouter; every call has passed the grant check by then.
//
// Argument forms: one JSON object with camelCase keys, as the front end's src/lib/shell/ modules
// send them (web/src/lib/shell/README.md lists every command); binary writes ("fs|write_file",
// "fs|write") carry the bytes as the body and their other values in the call's headers; binary
// reads ("fs|read_file", "fs|read") answer with bytes. Handles (open files, line readers) are
// resource ids closed with "plugin:resources|close {rid}".
//
// Scopes: every path of the fs module is checked against the fs global scope of the grant table
// ("forbidden path: {path}"), with the fs settings' `requireLiteralLeadingDot`; every address of
// "opener|open_url" against the opener's URL scope ("Not allowed to open url {url}").
//
// Threads: handle() runs on the main thread; file, network and credential work runs on the
// runtime's blocking pool and answers from there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/error.h"
#include "pv/viewer_app/plugins/desktop_services.h"
#include "pv/viewer_app/plugins/paths.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::plugins {

// What the modules need of the desktop and the process.
struct PluginServices {
  std::shared_ptr<Dialogs> dialogs;  // main thread
  std::shared_ptr<Opener> opener;    // blocking pool
  PathEnvironment paths = PathEnvironment::process();
  // Starts a new instance of the application (for "process|restart", before the exit).
  std::function<Result<void>()> relaunch;
  // How this copy was installed ("deb", "rpm", "appimage"), when known.
  std::optional<std::string> bundle_type;
};

// Starts the running executable again with the same command line, detached.
Result<void> relaunch_self();

std::vector<std::shared_ptr<shell::Plugin>> make_plugins(PluginServices services);

// "{id} is not supported on this platform"
std::string not_supported_text(std::string_view module, std::string_view command);

}  // namespace pv::viewer_app::plugins
