/*
 * Thin adapters over LocalClipboard. The writer forwards the paths unchanged, and the reader maps
 * a FileListRead onto the caller's result, logging each offered format and then either the
 * delivered paths or the reason none came.
 */
#include "pv/clipboard/clipboard_files.h"

#include "pv/base/log.h"

namespace pv::clipboard {

namespace target = log::target;

Result<void> write_clipboard_file_paths(LocalClipboard& clipboard, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return clipboard.write_file_list(paths);
}

Result<std::vector<std::string>> read_clipboard_file_paths(LocalClipboard& clipboard) {
  auto read = clipboard.read_file_list();
  if (!read) {
    log::warn(target::clipboard_files,
              "read_clipboard_file_paths: ClipboardGuard::open failed: " + read.error().to_string());
    return fail(std::move(read.error()));
  }
  for (const auto& format : read->targets) {
    log::trace(target::clipboard_files, "clipboard format enumerated", {log::field("format", format)});
  }
  log::trace(target::clipboard_files, "EnumClipboardFormats summary",
             {log::field("count", read->targets.size()), log::field("found_hdrop", read->offered)});
  // A read that succeeded but brought no paths is not an error here: the reason goes to the debug
  // log and the caller gets an empty list.
  if (!read->paths) {
    log::debug(target::clipboard_files,
               "read_clipboard_file_paths: GetClipboardData(CF_HDROP) errored hresult=0x0 win32=0 msg=" + read->why);
    return std::vector<std::string>{};
  }
  log::trace(target::clipboard_files, "read_clipboard_file_paths: GetClipboardData(CF_HDROP) returned valid handle");
  return std::move(*read->paths);
}

}  // namespace pv::clipboard
