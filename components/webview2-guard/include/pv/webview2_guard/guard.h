#pragma once
// The web-view runtime guard: before any window exists, start-up makes sure the runtime that shows
// the interface is present. When it is missing the guard says so in the log, checks that a person
// can answer a dialog, asks for consent unless the installation is configured to be silent, has
// the installer fetched and run, and detects again; on failure it offers (unless silent) to open
// the runtime's download page. Every refusal or failure ends start-up with exit code 1.
//
// Everything here runs on start-up's main thread and blocks it (dialogs, download, installer).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pv/webview2_guard/platform.h"

namespace pv::webview2_guard {

// The application's own key, below both hives, that holds the silent level.
inline constexpr std::string_view app_key = "Software\\Pellwick\\Viewer";

// The runtime's update-client registration and the value holding its version.
inline constexpr std::string_view runtime_client_id = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view registration_key_native =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view registration_key_wow64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view version_value = "pv";

// The silent level: a level below 5 installs without dialogs.
inline constexpr std::string_view install_ui_level_value = "InstallUiLevel";
inline constexpr std::uint32_t silent_below = 5;

// The exit code of every refusal and failure.
inline constexpr int exit_code_refused = 1;

// The runtime's download page, offered when installing failed.
inline constexpr std::string_view download_page_url = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

struct Registration {
  Hive hive;
  std::string_view key;
};

// The registrations detection tries, in this order.
inline constexpr std::array<Registration, 4> registrations = {{
    {Hive::local_machine, registration_key_wow64},
    {Hive::local_machine, registration_key_native},
    {Hive::current_user, registration_key_native},
    {Hive::current_user, registration_key_wow64},
}};

// Whether a version text names an installed runtime: not empty and not "0.0.0.0" once trimmed.
bool version_names_installed_runtime(std::string_view version);

// Whether the version value under `key` of `hive` names an installed runtime.
bool webview2_version_present(RegistryReader& registry, Hive hive, std::string_view key);

// Whether any registration names an installed runtime (the first one found ends the search).
bool webview2_runtime_installed(RegistryReader& registry);

// The silent level's text parsed as an unsigned 32-bit decimal number: white space around it, an
// optional leading "+", then digits only.
std::optional<std::uint32_t> parse_install_ui_level(std::string_view text);

// The silent level under `app_key` in `hive`; nullopt when missing, not text or not a number.
std::optional<std::uint32_t> read_install_ui_level(RegistryReader& registry, std::string_view app_key, Hive hive);

// Whether the installation is silent: the machine's level, else the user's, is below 5.
bool install_is_silent(RegistryReader& registry, std::string_view app_key);

// The two dialogs.
MessageBox consent_dialog();
MessageBox install_failed_dialog();

// Shows the failure dialog: the pressed button, as Platform::show_message_box answers.
int show_install_failed_dialog(Platform& platform);
// Asks the desktop to open the runtime's download page; the outcome is not examined.
void open_webview2_download_page(Platform& platform);

// What start-up does after the guard.
struct GuardOutcome {
  std::optional<int> exit_code;  // set: end the process with this code, before any window exists

  [[nodiscard]] bool continue_launch() const { return !exit_code.has_value(); }
  friend bool operator==(const GuardOutcome&, const GuardOutcome&) = default;
};

// The whole guard against `platform`.
GuardOutcome ensure_webview2_runtime(Platform& platform, std::string_view app_key);

// The guard against this system (on Linux the runtime is WebKitGTK 4.1; see platform_linux.h).
// Start-up calls it once, after logging is installed and before the window shell is built:
//   if (auto guard = webview2_guard::ensure_webview2_runtime(webview2_guard::app_key); !guard.continue_launch())
//     return *guard.exit_code;
GuardOutcome ensure_webview2_runtime(std::string_view app_key);

}  // namespace pv::webview2_guard
