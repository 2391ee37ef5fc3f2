/*
 * Reads the Linux settings files. settings_value scans a file's text line by line for one name.
 * user_settings_file finds the per-user file from XDG_CONFIG_HOME, HOME or the password database.
 * The Linux platform's query_setting hands the found value back as a registry string.
 */
#include "pv/webview2_guard/settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pv::webview2_guard {
namespace {

// Only spaces and tabs are trimmed here; the guard trims the value's Unicode whitespace later on
// its own.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::filesystem::path> home_folder() {
  // A non-empty HOME wins. Otherwise the password entry for the real user id is read into a buffer
  // sized by sysconf, or 16384 bytes when sysconf gives no size.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// The trimmed name is compared exactly, case included. The value keeps its spaces and any further
// "=" signs, so "Level = a=b " sets Level to " a=b ". A later line for the same name overwrites an
// earlier one.
std::optional<std::string> settings_value(std::string_view file_text, std::string_view name) {
  std::optional<std::string> value;
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    file_text.remove_prefix(end == std::string_view::npos ? file_text.size() : end + 1);
    // Dropping one trailing carriage return lets files with CRLF line endings read like LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view content = trim_blanks(line);
    if (content.empty() || content.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_blanks(line.substr(0, eq)) == name) value = std::string(line.substr(eq + 1));
  }
  return value;
}

std::optional<std::filesystem::path> user_settings_file() {
  // A relative XDG_CONFIG_HOME is ignored, because only a value starting with "/" is used.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / app_config_folder_name / settings_file_name;
  }
  if (auto home = home_folder()) return *home / ".config" / app_config_folder_name / settings_file_name;
  return std::nullopt;
}

}  // namespace pv::webview2_guard
