#pragma once
// What the web-view runtime guard asks of the operating system. The guard's logic (detection,
// the silent level, the sequence with its dialogs, the installer's path and outcome) is written
// once against this interface; each platform answers it in a file of its own, and the scripted
// fake in platform_fake.h drives the tests.
//
// Every call is made on the thread running the guard (start-up's main thread) and blocks it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pv/base/error.h"
#include "pv/webview2_guard/registry_text.h"

namespace pv::webview2_guard {

// Message box styles and answers (the system's numbers).
namespace message_box {
inline constexpr std::uint32_t ok_cancel = 0x1;
inline constexpr std::uint32_t icon_error = 0x10;
inline constexpr std::uint32_t icon_warning = 0x30;
inline constexpr std::uint32_t system_modal = 0x1000;

inline constexpr int failed = 0;  // the box could not be shown
inline constexpr int id_ok = 1;
inline constexpr int id_cancel = 2;
}  // namespace message_box

// A modal message box without an owner window.
struct MessageBox {
  std::string title;
  std::string text;  // paragraphs separated by two line feeds
  std::uint32_t style = 0;

  friend bool operator==(const MessageBox&, const MessageBox&) = default;
};

// How a started process ended.
struct ExitStatus {
  std::optional<std::uint32_t> code;  // its exit code, when it ended by itself
  int signal = 0;                     // otherwise the signal that ended it (POSIX)

  [[nodiscard]] bool success() const { return code == 0u; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Platform : public RegistryReader {
 public:
  // Whether a person can see and answer windows from this process (a visible window station, a
  // display the toolkit could open). Asked before any dialog, in silent mode too.
  virtual bool has_interactive_desktop() = 0;

  // Shows `box` and waits for it: the pressed button (message_box::id_ok, id_cancel, ...), or
  // message_box::failed when it could not be shown.
  virtual int show_message_box(const MessageBox& box) = 0;

  // Asks the desktop to open `url` with the default browser. The outcome is not reported.
  virtual void open_url(std::string_view url) = 0;

  // The user's temporary folder as the system reports it; it may not exist yet.
  virtual Result<std::filesystem::path> temp_folder() = 0;

  // Creates `folder` with every missing parent; an existing folder is success.
  virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;

  // The folder for the installer when the temporary folder cannot be created.
  virtual std::filesystem::path fallback_folder() = 0;

  // Fetches `url` (following its redirects) and returns the whole body, on the calling thread.
  // The error's message is the HTTP client's text.
  virtual Result<std::string> download(std::string_view url) = 0;

  // Creates `file`, or truncates it when it exists, and writes `bytes` to it.
  virtual Result<void> write_file(const std::filesystem::path& file, std::string_view bytes) = 0;

  // Whether this platform would ever run a downloaded installer. A refusal ends the installation
  // before anything is fetched or written.
  virtual Result<void> installer_allowed() = 0;

  // Grants running the installer written to `file` only when it proves to be the genuine
  // bootstrapper. A downloaded program is never started without this grant.
  virtual Result<void> verify_installer(const std::filesystem::path& file) = 0;

  // Starts `program` with `arguments`, the standard streams inherited and the current working
  // folder, and waits for it to end without a time limit.
  virtual Result<ExitStatus> run_and_wait(const std::filesystem::path& program,
                                          std::span<const std::string_view> arguments) = 0;
};

}  // namespace pv::webview2_guard
