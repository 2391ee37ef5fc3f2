/*
 * Decides at startup whether the web view runtime is present and, if it is not, whether and how to
 * install it. It does all its I/O through a Platform: registry reads, dialogs, opening a URL and
 * the installer steps. Detection asks each entry of registrations in order for its version value
 * and stops at the first usable one. The install UI level is read from the machine hive first, and
 * from the user hive only when the machine gives no parsable number; a level below silent_below
 * skips both dialogs. ensure_webview2_runtime returns an empty GuardOutcome to let the launch go
 * on, or exit_code_refused to stop it, and checks detection again after a successful install.
 */
#include "pv/webview2_guard/guard.h"

#include <limits>
#include <string>

#include "pv/base/log.h"
#include "pv/webview2_guard/installer.h"

namespace pv::webview2_guard {
namespace {

constexpr std::string_view log_target = log::target::webview2_guard;

}  // namespace

bool version_names_installed_runtime(std::string_view version) {
  const std::string_view trimmed = trim_unicode_whitespace(version);
  return !trimmed.empty() && trimmed != "0.0.0.0";
}

// A missing value, a failing key, a non-string type or an unusable text all give false. Each of
// them ends either as nullopt from read_registry_text or as a failed version check.
bool webview2_version_present(RegistryReader& registry, Hive hive, std::string_view key) {
  const auto version = read_registry_text(registry, hive, key, version_value);
  return version && version_names_installed_runtime(*version);
}

// Returns at the first usable registration, so later hives and keys are never queried once one is
// found.
bool webview2_runtime_installed(RegistryReader& registry) {
  for (const auto& r : registrations) {
    if (webview2_version_present(registry, r.hive, r.key)) return true;
  }
  return false;
}

// Accepts surrounding Unicode whitespace and at most one leading plus sign, then ASCII digits
// only: "+2" gives 2 and "007" gives 7, while "-1", "4a", "0x5" and "++1" give nullopt. The
// running value is held in 64 bits and checked after each digit, so "4294967296" is rejected the
// moment it passes the 32-bit maximum instead of wrapping.
std::optional<std::uint32_t> parse_install_ui_level(std::string_view text) {
  std::string_view digits = trim_unicode_whitespace(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A value that is present but unparsable gives nullopt just like an absent one, which lets
// install_is_silent fall through to the other hive.
std::optional<std::uint32_t> read_install_ui_level(RegistryReader& registry, std::string_view key, Hive hive) {
  const auto text = read_registry_text(registry, hive, key, install_ui_level_value);
  if (!text) return std::nullopt;
  return parse_install_ui_level(*text);
}

// The user hive is read only when the machine hive gave no parsable level. So machine 7 beats user
// 0 and the install is not silent, and with neither set the install is not silent.
bool install_is_silent(RegistryReader& registry, std::string_view key) {
  auto level = read_install_ui_level(registry, key, Hive::local_machine);
  if (!level) level = read_install_ui_level(registry, key, Hive::current_user);
  return level && *level < silent_below;
}

MessageBox consent_dialog() {
  return {
      "Pellwick \u2014 Component Required",
      "Pellwick needs the Microsoft Edge WebView2 Runtime, which isn't installed on this machine.\n\n"
      "Click OK to download and install it now. This may take a minute.",
      message_box::ok_cancel | message_box::icon_warning | message_box::system_modal,
  };
}

MessageBox install_failed_dialog() {
  return {
      "Pellwick \u2014 Installation Failed",
      "The WebView2 Runtime could not be installed automatically.\n\n"
      "Click OK to open the Microsoft download page and install it manually, then relaunch Pellwick.",
      message_box::ok_cancel | message_box::icon_error | message_box::system_modal,
  };
}

int show_install_failed_dialog(Platform& platform) { return platform.show_message_box(install_failed_dialog()); }

void open_webview2_download_page(Platform& platform) { platform.open_url(download_page_url); }

// The order matters. Detection comes first so a present runtime costs nothing more, and the silent
// flag is read before any dialog. The desktop check runs even when silent, so a headless launch
// exits without downloading anything.
GuardOutcome ensure_webview2_runtime(Platform& platform, std::string_view key) {
  if (webview2_runtime_installed(platform)) return {};

  const bool silent = install_is_silent(platform, key);
  log::warn(log_target, "WebView2 runtime not detected", {log::field("silent", silent)});

  if (!platform.has_interactive_desktop()) {
    log::error(log_target, "WebView2 runtime missing and no interactive desktop; exiting");
    return {exit_code_refused};
  }

  // Any answer other than OK is a refusal, including message_box::failed when the box could not be
  // shown at all.
  if (!silent && platform.show_message_box(consent_dialog()) != message_box::id_ok) {
    log::info(log_target, "user declined WebView2 auto-install; exiting");
    return {exit_code_refused};
  }

  // A successful installer run is not trusted on its own: detection runs again, and only a runtime
  // that is actually found lets the launch continue.
  if (auto installed = install_webview2_runtime(platform); !installed) {
    log::error(log_target, "WebView2 auto-install failed", {log::field("error", installed.error())});
  } else if (webview2_runtime_installed(platform)) {
    log::info(log_target, "WebView2 runtime installed successfully; continuing launch");
    return {};
  } else {
    log::error(log_target, "WebView2 bootstrapper ran but runtime still not detected");
  }

  // The failure ending: offer the download page unless silent, then give up either way.
  if (!silent && show_install_failed_dialog(platform) == message_box::id_ok) open_webview2_download_page(platform);
  return {exit_code_refused};
}

}  // namespace pv::webview2_guard
