#pragma once
// The guard on Linux, where the web view is WebKitGTK 4.1 and the application's registry key is
// the viewer's settings files. The registry reads the guard makes are answered from Linux facts:
//
// - The runtime's registration (machine-wide, native view) holds the version of WebKitGTK 4.1
//   when its library can be loaded, and is missing otherwise; the other three registrations are
//   always missing.
// - "InstallUiLevel" under the application's key comes from /etc/pellwick/viewer.conf for the
//   machine and from the user's viewer.conf (settings_file.h) for the user.
//
// An interactive desktop is a display ($DISPLAY or $WAYLAND_DISPLAY) that GTK can open; the two
// dialogs are GTK message dialogs and the download page opens in the default browser.
//
// WebKitGTK is a package dependency that the viewer cannot install: a downloaded installer is
// never verified here, so it is never run, and a missing runtime ends start-up with exit code 1.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pv/webview2_guard/platform.h"
#include "pv/webview2_guard/settings_file.h"

namespace pv::webview2_guard {

// The library whose presence is the runtime's presence.
inline constexpr std::string_view webkit_library_name = "libwebkit2gtk-4.1.so.0";

// What a downloaded installer's verification answers on Linux.
inline constexpr std::string_view linux_install_refusal =
    "cannot install the web view runtime here: WebKitGTK 4.1 (package libwebkit2gtk-4.1-0) comes from the "
    "system's package manager, and a downloaded installer is never run unverified";

// "major.minor.micro" of the WebKitGTK library `library` (a file name the dynamic loader looks
// up), or nullopt when it cannot be loaded or lacks its version functions. A loaded library stays
// loaded for the rest of the process.
std::optional<std::string> webkit_runtime_version(const std::string& library);

struct LinuxPlatformOptions {
  // The web view library (tests name one that does not exist).
  std::string webkit_library{webkit_library_name};
  // The machine's settings file, read in place of HKEY_LOCAL_MACHINE.
  std::filesystem::path system_settings{system_settings_file};
  // The user's settings file, read in place of HKEY_CURRENT_USER; none without a home folder.
  std::optional<std::filesystem::path> user_settings = user_settings_file();
  // Where the installer goes when the temporary folder cannot be created.
  std::filesystem::path fallback_folder{"/var/tmp"};
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxPlatformOptions options = {}) : options_(std::move(options)) {}

  RegistryQuery query_registry_value(Hive hive, std::string_view key, std::string_view value_name,
                                     std::size_t capacity) override;
  bool has_interactive_desktop() override;
  int show_message_box(const MessageBox& box) override;
  void open_url(std::string_view url) override;
  Result<std::filesystem::path> temp_folder() override;
  Result<void> create_folders(const std::filesystem::path& folder) override;
  std::filesystem::path fallback_folder() override { return options_.fallback_folder; }
  Result<std::string> download(std::string_view url) override;
  Result<void> write_file(const std::filesystem::path& file, std::string_view bytes) override;
  // Never granted: see linux_install_refusal. The first refuses before anything is downloaded.
  Result<void> installer_allowed() override;
  Result<void> verify_installer(const std::filesystem::path& file) override;
  Result<ExitStatus> run_and_wait(const std::filesystem::path& program,
                                  std::span<const std::string_view> arguments) override;

 private:
  LinuxPlatformOptions options_;
  std::optional<bool> gtk_ready_;  // the outcome of the one GTK initialisation, once tried
};

}  // namespace pv::webview2_guard
