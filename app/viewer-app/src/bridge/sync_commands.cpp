#include "pv/viewer_app/bridge/sync_commands.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "pv/base/log.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/recycle_bin.h"
#include "pv/viewer_app/media/native_audio.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace pv::viewer_app::bridge {

namespace fs = std::filesystem;

Result<fs::path> resolve_trash_path(std::string_view given) {
  const auto missing = [] { return fail(std::make_error_code(std::errc::no_such_file_or_directory).message()); };
  // An empty path would otherwise become the working folder.
  if (given.empty()) return missing();
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(given), ec);
  if (ec) return fail(ec.message());
  const fs::path name = absolute.filename();
  fs::path resolved;
  if (name.empty() || name == "." || name == "..") {
    resolved = fs::canonical(absolute, ec);
  } else {
    // Only the folders above are resolved: resolving the last component would send the target of
    // a symbolic link to the trash instead of the link the user named.
    resolved = fs::canonical(absolute.parent_path(), ec) / name;
  }
  if (ec) return fail(ec.message());
  const fs::file_status status = fs::symlink_status(resolved, ec);
  if (ec || !fs::exists(status)) return missing();
  return resolved;
}

Result<std::uint64_t> delete_to_trash(std::span<const std::string> paths) {
  std::uint64_t moved = 0;
  for (const auto& given : paths) {
    auto resolved = resolve_trash_path(given);
    Result<void> trashed = resolved ? move_to_trash(*resolved) : Result<void>(fail(std::move(resolved.error())));
    if (!trashed) return fail(fmt::format("failed to delete {}: {}", given, trashed.error().to_string()));
    ++moved;
  }
  return moved;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control character (U+0080 to U+009F), which terminals also obey.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The page's text goes into the log with its control characters escaped, so it can neither
// start a line of its own nor steer a terminal.
void log_diagnostic(std::string_view msg) { log::info(log::target::clipboard_diag, escape_control_characters(msg)); }

void install_sync_commands(CommandDispatcher& dispatcher) {
  dispatcher.set_handler<MultiSetNativeAudioArgs>(
      [](const CommandContext&, MultiSetNativeAudioArgs args) -> CommandResult {
        multi_set_native_audio(args.enabled);
        return "null";
      });
  dispatcher.set_handler<NativeWsInfoArgs, NativeWsState>(
      [](const CommandContext&, NativeWsState& state, NativeWsInfoArgs) -> CommandResult {
        return native_ws_info_json(native_ws_info(state));
      });
  dispatcher.set_handler<SetKeyboardCaptureArgs>([](const CommandContext&, SetKeyboardCaptureArgs) -> CommandResult {
    return fail(std::string(keyboard_capture_unsupported_text));
  });
  dispatcher.set_handler<LogDiagnosticArgs>([](const CommandContext&, LogDiagnosticArgs args) -> CommandResult {
    log_diagnostic(args.msg);
    return "null";
  });
  dispatcher.set_handler<DeleteToTrashArgs>([](const CommandContext&, DeleteToTrashArgs args) -> CommandResult {
    auto moved = delete_to_trash(args.paths);
    if (!moved) return fail(std::move(moved.error()));
    return std::to_string(*moved);
  });
}

}  // namespace pv::viewer_app::bridge
