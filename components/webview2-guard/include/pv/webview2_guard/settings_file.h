#pragma once
// The viewer's settings file on Linux (viewer.conf), which takes the place of the application's
// registry key. One setting per line:
//
//   # install the web view without asking (levels 0 to 4 are silent)
//   InstallUiLevel=3
//
// Blank lines and lines starting with "#" are ignored; spaces and tabs around the name are too.
// The value is the rest of the line after the first "=" (a trailing carriage return removed), read
// as the registry value's text would be: the guard trims it and parses a decimal number. When a
// name appears on several lines the last one counts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pv::webview2_guard {

// The machine's settings file, asked first (in place of HKEY_LOCAL_MACHINE).
inline constexpr std::string_view system_settings_file = "/etc/pellwick/viewer.conf";
// The user's settings file lives in the application's configuration folder under this name.
inline constexpr std::string_view settings_file_name = "viewer.conf";
inline constexpr std::string_view app_config_folder_name = "com.pellwick.viewer";

// The value of `name` in a settings file's text; nullopt when no line sets it.
std::optional<std::string> settings_value(std::string_view file_text, std::string_view name);

// The user's settings file: viewer.conf in $XDG_CONFIG_HOME/com.pellwick.viewer (when the variable
// holds an absolute path), else in ~/.config/com.pellwick.viewer; nullopt without a home folder.
std::optional<std::filesystem::path> user_settings_file();

}  // namespace pv::webview2_guard
