/*
 * Implements FakeClipboard over three optional slots guarded by mu_. Every interface call first
 * bumps its read or write counter and then checks busy_, so a refused call is still counted but
 * changes nothing. Writes go through the put helpers, which take the lock and clear the kinds they
 * do not set, so only one kind is held except after put_image_and_text.
 */
#include "pv/clipboard/local_clipboard_fake.h"

#include "pv/clipboard/file_list.h"

namespace pv::clipboard {

namespace {
tl::unexpected<Error> busy() { return fail(std::string(clipboard_busy_text)); }
}  // namespace

Result<std::optional<std::string>> FakeClipboard::read_text() {
  ++reads_;
  if (busy_) return busy();
  std::lock_guard lock(mu_);
  return text_;
}

Result<std::optional<RgbaImage>> FakeClipboard::read_image() {
  ++reads_;
  if (busy_) return busy();
  std::lock_guard lock(mu_);
  return image_;
}

Result<void> FakeClipboard::write_text(std::string text) {
  ++writes_;
  if (busy_) return busy();
  put_text(std::move(text));
  return {};
}

Result<void> FakeClipboard::write_image(RgbaImage image) {
  ++writes_;
  if (busy_) return busy();
  put_image(std::move(image));
  return {};
}

Result<FileListRead> FakeClipboard::read_file_list() {
  ++reads_;
  if (busy_) return busy();
  std::lock_guard lock(mu_);
  FileListRead read;
  // Targets mirror what is held: text and picture together offer three formats, while a file list
  // replaces them with just the two file-list formats.
  if (text_) read.targets = {"UTF8_STRING", "TEXT"};
  if (image_) read.targets.emplace_back("image/png");
  if (files_) {
    read.targets = {std::string(uri_list_target), std::string(gnome_copied_files_target)};
    read.offered = true;
    read.paths = *files_;
  } else {
    read.why = "no file list on the clipboard";
  }
  return read;
}

Result<void> FakeClipboard::write_file_list(std::vector<std::string> paths) {
  ++writes_;
  if (busy_) return busy();
  // file_uris only validates here: a relative path fails the write with its error and leaves the
  // contents alone, and the paths are stored as given.
  if (auto uris = file_uris(paths); !uris) return fail(std::move(uris.error()));
  put_files(std::move(paths));
  return {};
}

void FakeClipboard::put_text(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  image_.reset();
  files_.reset();
}

void FakeClipboard::put_image(RgbaImage image) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
  text_.reset();
  files_.reset();
}

void FakeClipboard::put_image_and_text(RgbaImage image, std::string text) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
  text_ = std::move(text);
  files_.reset();
}

void FakeClipboard::put_files(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  files_ = std::move(paths);
  text_.reset();
  image_.reset();
}

void FakeClipboard::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_.reset();
  files_.reset();
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
std::optional<RgbaImage> FakeClipboard::image() const {
  std::lock_guard lock(mu_);
  return image_;
}
std::optional<std::vector<std::string>> FakeClipboard::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace pv::clipboard
