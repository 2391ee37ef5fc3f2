#pragma once
// An in-memory clipboard for tests: holds whatever was written last (text, picture or file list,
// one at a time, like a real clipboard, or a picture and text together when a test puts both),
// counts the calls, and can be made busy. Every method may be called from any thread.

#include <atomic>
#include <mutex>

#include "pv/clipboard/local_clipboard.h"

namespace pv::clipboard {

class FakeClipboard final : public LocalClipboard {
 public:
  Result<std::optional<std::string>> read_text() override;
  Result<std::optional<RgbaImage>> read_image() override;
  Result<void> write_text(std::string text) override;
  Result<void> write_image(RgbaImage image) override;
  Result<FileListRead> read_file_list() override;
  Result<void> write_file_list(std::vector<std::string> paths) override;

  // What another program would do: replace the contents.
  void put_text(std::string text);
  void put_image(RgbaImage image);
  // A picture and text offered together (as some programs copy a selection).
  void put_image_and_text(RgbaImage image, std::string text);
  void put_files(std::vector<std::string> paths);
  void clear();

  // While busy, every call fails with "clipboard busy" and changes nothing.
  void set_busy(bool busy) { busy_ = busy; }

  [[nodiscard]] std::optional<std::string> text() const;
  [[nodiscard]] std::optional<RgbaImage> image() const;
  [[nodiscard]] std::optional<std::vector<std::string>> files() const;
  [[nodiscard]] int reads() const { return reads_; }
  [[nodiscard]] int writes() const { return writes_; }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;                // guarded by mu_
  std::optional<RgbaImage> image_;                 // guarded by mu_
  std::optional<std::vector<std::string>> files_;  // guarded by mu_
  std::atomic<bool> busy_{false};
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
};

}  // namespace pv::clipboard
