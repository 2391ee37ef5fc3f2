#pragma once
// A scripted platform for the guard's tests: an in-memory registry, a desktop switch, queued
// dialog answers, and scripted outcomes for the installer's steps. It records what the guard did:
// each platform step in order in `journal`, and the details of dialogs, downloads, files and runs.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pv/webview2_guard/platform.h"

namespace pv::webview2_guard {

class FakePlatform final : public Platform {
 public:
  // The registry. Keys and value names match exactly.
  void set_value(Hive hive, std::string_view key, std::string_view name, std::uint32_t type,
                 std::vector<std::byte> data);
  // A string value (REG_SZ unless `type` says otherwise) holding `text` with its terminating NUL.
  void set_text(Hive hive, std::string_view key, std::string_view name, std::string_view text,
                std::uint32_t type = value_type::sz);
  // Every query under `key` fails (access denied, say).
  void fail_key(Hive hive, std::string_view key);

  // Runs before every registry query (a test may change a value between two queries).
  std::function<void(Hive, std::string_view key, std::string_view name)> before_query;
  // The buffer capacity of every registry query, in order.
  std::vector<std::size_t> query_capacities;

  bool desktop = true;
  // Answers for the dialogs in order; a dialog with no answer left fails to show (0).
  std::deque<int> dialog_answers;
  std::vector<MessageBox> dialogs_shown;
  std::vector<std::string> urls_opened;

  Result<std::filesystem::path> temp = std::filesystem::path("/fake/tmp");
  std::set<std::filesystem::path> uncreatable_folders;
  std::vector<std::filesystem::path> folders_created;  // every creation asked for, in order
  std::filesystem::path fallback = "/fake/fallback";

  Result<std::string> download_result = std::string("bootstrapper bytes");
  std::vector<std::string> downloads;

  std::map<std::filesystem::path, std::string> files;  // written files and their contents
  std::optional<Error> write_error;

  Result<void> installer_policy;  // success unless a test plays a platform that never runs installers
  Result<void> verification;      // success unless a test refuses

  Result<ExitStatus> run_result = ExitStatus{0u, 0};
  std::function<void()> on_run;  // what the installer does to the system (registers the runtime)
  struct Run {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  std::vector<Run> runs;

  // Each step: "desktop", "dialog <title>", "open <url>", "download <url>", "write <path>",
  // "verify <path>", "run <path>".
  std::vector<std::string> journal;

  RegistryQuery query_registry_value(Hive hive, std::string_view key, std::string_view value_name,
                                     std::size_t capacity) override;
  bool has_interactive_desktop() override;
  int show_message_box(const MessageBox& box) override;
  void open_url(std::string_view url) override;
  Result<std::filesystem::path> temp_folder() override;
  Result<void> create_folders(const std::filesystem::path& folder) override;
  std::filesystem::path fallback_folder() override { return fallback; }
  Result<std::string> download(std::string_view url) override;
  Result<void> write_file(const std::filesystem::path& file, std::string_view bytes) override;
  Result<void> installer_allowed() override { return installer_policy; }
  Result<void> verify_installer(const std::filesystem::path& file) override;
  Result<ExitStatus> run_and_wait(const std::filesystem::path& program,
                                  std::span<const std::string_view> arguments) override;

 private:
  using ValueId = std::tuple<Hive, std::string, std::string>;
  struct Value {
    std::uint32_t type;
    std::vector<std::byte> data;
  };
  std::map<ValueId, Value> values_;
  std::set<std::pair<Hive, std::string>> failing_keys_;
};

}  // namespace pv::webview2_guard
