#pragma once
// What the dialog and opener modules ask of the desktop, behind interfaces so tests answer them:
// the file chooser and message dialogs (GTK's native ones in the application), and the default
// handlers for addresses and the file manager (GIO and the file manager's D-Bus interface).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::plugins {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder, or a file (its folder and its name)
  std::vector<DialogFilter> filters;
  bool multiple = false;   // open: several files
  bool directory = false;  // open: folders instead of files
};

enum class MessageKind : std::uint8_t { info, warning, error };

struct MessageOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
  std::optional<std::string> ok_label;
};

// Modal dialogs over the window. Main thread only; each answer comes later, on the main thread,
// exactly once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nullopt when the user cancelled.
  virtual void save(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
  // The chosen paths (one unless `multiple`), or nullopt when cancelled.
  virtual void open(const FileDialogOptions& options,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Returns when the user has dismissed the message.
  virtual void message(const MessageOptions& options, std::function<void()> done) = 0;
};

// Answers from a script: each dialog takes the next scripted answer (cancel when none is left) and
// is recorded. The answers come at once (inside the call).
class FakeDialogs final : public Dialogs {
 public:
  void save(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void open(const FileDialogOptions& options,
            std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void message(const MessageOptions& options, std::function<void()> done) override;

  // The next save or open answers with these paths (nullopt: the user cancels).
  void answer_next(std::optional<std::vector<std::string>> paths);

  struct Shown {
    std::string kind;  // "save", "open", "message"
    FileDialogOptions file;
    MessageOptions message;
  };
  [[nodiscard]] std::vector<Shown> shown() const;

 private:
  mutable std::mutex mu_;  // guards answers_ and shown_
  std::vector<std::optional<std::vector<std::string>>> answers_;
  std::vector<Shown> shown_;
};

// The desktop's handlers. Blocking calls; any thread.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the address with the desktop's default handler (the browser, the mail program).
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the files in the file manager, selected; where no file manager offers that, opens the
  // folder of the first one.
  virtual Result<void> reveal(const std::vector<std::string>& paths) = 0;
};

// Records what it was asked; each call fails with the set error when one is set.
class FakeOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const std::vector<std::string>& paths) override;
  void fail_with(std::optional<std::string> error);
  [[nodiscard]] std::vector<std::string> opened() const;
  [[nodiscard]] std::vector<std::vector<std::string>> revealed() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::optional<std::string> error_;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> revealed_;
};

// The desktop's handlers through GIO, and the file manager's org.freedesktop.FileManager1
// interface on the session bus.
std::shared_ptr<Opener> make_gio_opener();

}  // namespace pv::viewer_app::plugins
