#pragma once
// The desktop's clipboard as the rest of the viewer sees it: text, RGBA pictures and file lists.
// The Linux implementation (local_clipboard_gtk.h) speaks to the X11/Wayland clipboard through
// GTK; FakeClipboard (local_clipboard_fake.h) keeps everything in memory for tests.
//
// Every call BLOCKS until the clipboard has answered or a bounded wait has run out, so callers run
// them on the blocking pool. Implementations are safe to call from several threads at once.
//
// "Clipboard busy": the clipboard could not be taken for the call in time. With GTK, every
// clipboard access must run on the GTK main thread; a call posts its job there and gives up with
// clipboard_busy_text when the main thread does not pick the job up within a short wait (the loop
// is blocked, or not running at all). A call that was picked up but whose owner (another program)
// does not deliver the data in time fails with clipboard_timeout_text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::clipboard {

// "clipboard busy"
inline constexpr std::string_view clipboard_busy_text = "clipboard busy";
// "clipboard owner did not answer in time"
inline constexpr std::string_view clipboard_timeout_text = "clipboard owner did not answer in time";
// "no desktop clipboard"
inline constexpr std::string_view no_desktop_clipboard_text = "no desktop clipboard";

// 8-bit RGBA, 4 bytes per pixel, rows top to bottom without gaps: rgba.size() == width * height * 4.
struct RgbaImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The two file-list formats of the Linux desktops.
inline constexpr std::string_view uri_list_target = "text/uri-list";
inline constexpr std::string_view gnome_copied_files_target = "x-special/gnome-copied-files";

// What a file-list read found.
struct FileListRead {
  std::vector<std::string> targets;  // every format the clipboard offered, in its order
  bool offered = false;              // one of the two file-list formats was among them
  // The list's entries as local paths (file: URIs only), in order; nothing when no file list was
  // offered or it could not be fetched (`why` says which).
  std::optional<std::vector<std::string>> paths;
  std::string why;
};

class LocalClipboard {
 public:
  virtual ~LocalClipboard() = default;

  // The clipboard's text as UTF-8; nothing when it holds none.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // The clipboard's picture; nothing when it holds none.
  virtual Result<std::optional<RgbaImage>> read_image() = 0;
  // Replaces the clipboard's contents with the text.
  virtual Result<void> write_text(std::string text) = 0;
  // Replaces the clipboard's contents with the picture (offered as PNG and the other picture formats
  // the desktop knows).
  virtual Result<void> write_image(RgbaImage image) = 0;
  // The clipboard's file list, if it offers one.
  virtual Result<FileListRead> read_file_list() = 0;
  // Replaces the clipboard's contents with the paths as a file list in both formats (and nothing
  // else). Paths must be absolute.
  virtual Result<void> write_file_list(std::vector<std::string> paths) = 0;
};

}  // namespace pv::clipboard
