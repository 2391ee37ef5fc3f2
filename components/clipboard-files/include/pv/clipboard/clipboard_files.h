#pragma once
// The clipboard's file list: what the page's file-list commands read and write. Copying files in
// a file manager and reading them here, and placing files here so that a file manager can paste
// them, both go through these two calls. BLOCKING (they wait for the desktop clipboard): call them
// on the blocking pool. They keep no state between calls. Logs under `pellwick_clipboard_files`.
//
// Each call takes the clipboard once, through one call of the layer: when the layer cannot take
// it (clipboard busy, no display) the call fails at once, without retrying.

#include <string>
#include <vector>

#include "pv/base/error.h"
#include "pv/clipboard/local_clipboard.h"

namespace pv::clipboard {

// Replaces the clipboard's contents with exactly these paths as a file list (text/uri-list and
// x-special/gnome-copied-files, nothing else). An empty list succeeds at once without touching the
// clipboard. Paths are not checked for existence; a relative path fails the whole call. Logs
// nothing.
Result<void> write_clipboard_file_paths(LocalClipboard& clipboard, const std::vector<std::string>& paths);

// The paths of the clipboard's file list, in its order; an empty list when the clipboard offers
// none or its owner did not deliver it. An error only when the clipboard could not be taken.
//   TRACE "clipboard format enumerated" format=<target>       for each offered format
//   TRACE "EnumClipboardFormats summary" count found_hdrop     found_hdrop: a file-list format offered
//   TRACE "read_clipboard_file_paths: GetClipboardData(CF_HDROP) returned valid handle"
//   DEBUG "read_clipboard_file_paths: GetClipboardData(CF_HDROP) errored hresult=0x0 win32=0 msg=<why>"
//   WARN  "read_clipboard_file_paths: ClipboardGuard::open failed: <error>"
// The messages keep the wording the front end's diagnostics know; on Linux there is no Windows
// code, so hresult and win32 are always 0.
Result<std::vector<std::string>> read_clipboard_file_paths(LocalClipboard& clipboard);

}  // namespace pv::clipboard
