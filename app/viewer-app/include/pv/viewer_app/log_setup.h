#pragma once
// The process's logging: the level filter from PV_LOG, standard error (coloured unless NO_COLOR
// is non-empty) and the file viewer.log in the per-user log folder, GLib's own messages
// forwarded into the same logger, and the one start-up line.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pv/base/error.h"

namespace pv::viewer_app {

// Looks up an environment variable: absent (nullopt) is not the same as set to the empty text.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The real process environment.
EnvLookup process_environment();

// The log folder: LOCALAPPDATA/Pellwick when LOCALAPPDATA is present (even empty, which makes it
// the relative folder Pellwick), else XDG_STATE_HOME/Pellwick when that is an absolute path, else
// HOME/.local/state/Pellwick, else Pellwick in the user's own folder of the temporary folder
// (pellwick-<uid> in TMPDIR when set and not empty, else in /tmp), which install_logging makes
// private before using it.
std::filesystem::path log_folder(const EnvLookup& env);

inline constexpr const char* log_file_name = "viewer.log";

// Whether standard error carries colour codes: yes unless NO_COLOR is set to a non-empty value.
bool stderr_colours(const EnvLookup& env);

// The whole set-up, once, before any other thread exists: filter, folder (created with its
// parents; a failure shows up as the file not opening), file, outputs, the GLib forwarding, then
// the start-up line. A file that cannot be opened only costs the file output (with a warning).
// Fails only when a process-wide logger or GLib writer was installed before.
Result<void> install_logging(const EnvLookup& env);

// Sends GLib's log messages (GLib, GIO, GTK, WebKitGTK) into the process-wide logger with their
// log domain as target ("glib" when they have none); they pass the same filter. Fails when it
// was installed before: GLib allows one writer per process.
Result<void> install_glib_log_forwarding();

}  // namespace pv::viewer_app
