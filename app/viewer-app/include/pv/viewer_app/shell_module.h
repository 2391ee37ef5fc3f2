#pragma once
// The window shell as a module of its own (libpellwick-viewer-shell.so). The executable links
// nothing of WebKitGTK: it reads the command line, installs logging and runs the web-view runtime
// guard, and only then opens this module, which brings WebKitGTK with it and runs the rest of
// start-up (the shell with its plugins, the application context, the event loop).
//
// Both sides are built together from one tree; the record below is their whole interface.

namespace pv::log {
class Logger;
}

namespace pv::viewer_app {

// Changed whenever ShellModuleStart changes.
inline constexpr int shell_module_abi = 1;

struct ShellModuleStart {
  int abi = shell_module_abi;
  // The process-wide logger the executable installed; the module links its own copy of the
  // logging library and writes through this one.
  log::Logger* logger = nullptr;
  // The folder the module was opened from; the web-process module lives below it.
  const char* module_dir = nullptr;
};

// The module's file, in the folder the executable finds relative to itself.
inline constexpr const char* shell_module_file = "libpellwick-viewer-shell.so";
// The web-process module's folder, below the module's folder (WebKit loads every module there).
inline constexpr const char* web_extensions_subdir = "web-extensions";
// Start-up from step 5 on; returns the process's exit code.
inline constexpr const char* shell_module_entry = "pv_viewer_shell_main";
using ShellModuleMain = int (*)(const ShellModuleStart* start);

}  // namespace pv::viewer_app
