#pragma once
// The bodies of the five synchronous commands that run inside the dispatcher on the main thread,
// and their installation into a dispatcher.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::viewer_app::bridge {

class CommandDispatcher;

// set_keyboard_capture's answer on every call: keys are captured inside the web view here.
inline constexpr std::string_view keyboard_capture_unsupported_text =
    "native keyboard capture is macOS-only (other platforms use the in-webview Keyboard Lock API)";

// The item a path names, made absolute with every folder above it resolved, but the last
// component itself kept: a symbolic link names the link, never what it points at. Fails when the
// item does not exist (a dangling link exists).
Result<std::filesystem::path> resolve_trash_path(std::string_view given);

// Moves each path to the trash in order and returns how many were moved; stops at the first
// failure with "failed to delete {path as given}: {reason}", leaving the items already moved in
// the trash and the rest untouched.
Result<std::uint64_t> delete_to_trash(std::span<const std::string> paths);

// `text` with every control character escaped: line feed, carriage return and tab as \n, \r and
// \t, any other C0 or C1 control character and DEL as \u{hex}.
std::string escape_control_characters(std::string_view text);

// One INFO line under clipboard_diag whose message is `msg` with its control characters escaped.
void log_diagnostic(std::string_view msg);

// multi_set_native_audio, native_ws_info, set_keyboard_capture, log_diagnostic, delete_to_trash.
void install_sync_commands(CommandDispatcher& dispatcher);

}  // namespace pv::viewer_app::bridge
