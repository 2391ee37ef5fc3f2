#pragma once
// Installing the web-view runtime: the bootstrapper is fetched whole into memory, written to the
// temporary folder, verified, then run unattended and waited for. The installer file stays where
// it was written.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/error.h"
#include "pv/webview2_guard/platform.h"

namespace pv::webview2_guard {

// The runtime's bootstrapper: a short link that redirects to the file.
inline constexpr std::string_view bootstrapper_url = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view installer_file_name = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr std::array<std::string_view, 2> bootstrapper_arguments = {"/silent", "/install"};

// The Windows fallback folder for the installer: "Temp" under the SystemRoot variable's folder,
// or under "C:\Windows" when the variable is unset.
std::string windows_fallback_folder(std::optional<std::string_view> system_root);

// Where the installer is written: the temporary folder (created with its parents), or, when that
// fails, the platform's fallback folder (its creation is tried and its outcome ignored).
std::filesystem::path choose_installer_path(Platform& platform);

// "exit code: 1603"; a code with bit 31 set in lower-case hexadecimal ("exit code: 0x80070005");
// "signal: 9" for a process ended by a signal.
std::string describe_exit_status(const ExitStatus& status);

// Fetches, writes, verifies and runs the bootstrapper, unless the platform refuses to run any
// installer (then nothing is fetched). The error's message is what the guard logs: the platform's
// refusal, the HTTP client's text, the system's text, the verification's refusal, or
// "WebView2 bootstrapper exited with <status>".
Result<void> install_webview2_runtime(Platform& platform);

}  // namespace pv::webview2_guard
