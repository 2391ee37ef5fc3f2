/*
 * A scripted platform for the guard's tests. Registry values live in a map keyed by hive, key and
 * name. The other calls return answers that were set beforehand and record themselves in lists.
 * The dialog, URL, download, write, verify and run calls also append a line to journal, which lets
 * a test check the order of the guard's steps.
 */
#include "pv/webview2_guard/platform_fake.h"

#include <algorithm>
#include <utility>

namespace pv::webview2_guard {

void FakePlatform::set_value(Hive hive, std::string_view key, std::string_view name, std::uint32_t type,
                             std::vector<std::byte> data) {
  // Setting the same hive, key and name again replaces the earlier value and type.
  values_[ValueId{hive, std::string(key), std::string(name)}] = Value{type, std::move(data)};
}

void FakePlatform::set_text(Hive hive, std::string_view key, std::string_view name, std::string_view text,
                            std::uint32_t type) {
  set_value(hive, key, name, type, encode_registry_text(text));
}

void FakePlatform::fail_key(Hive hive, std::string_view key) { failing_keys_.emplace(hive, std::string(key)); }

RegistryQuery FakePlatform::query_registry_value(Hive hive, std::string_view key, std::string_view value_name,
                                                 std::size_t capacity) {
  // before_query runs ahead of everything else, so it sees queries even on failing keys, and the
  // capacity of every query is recorded.
  if (before_query) before_query(hive, key, value_name);
  query_capacities.push_back(capacity);
  RegistryQuery q;
  // A failing key fails every query under it, including values that were set.
  if (failing_keys_.contains({hive, std::string(key)})) {
    q.status = RegistryQuery::Status::failed;
    return q;
  }
  if (auto it = values_.find(ValueId{hive, std::string(key), std::string(value_name)}); it != values_.end()) {
    return answer_query(it->second.type, it->second.data, capacity);
  }
  // A key exists once any value is set under it in the same hive. Key names are compared exactly
  // here, case included.
  const bool key_exists = std::any_of(values_.begin(), values_.end(), [&](const auto& v) {
    return std::get<0>(v.first) == hive && std::get<1>(v.first) == key;
  });
  q.status = key_exists ? RegistryQuery::Status::value_missing : RegistryQuery::Status::key_missing;
  return q;
}

bool FakePlatform::has_interactive_desktop() {
  journal.emplace_back("desktop");
  return desktop;
}

int FakePlatform::show_message_box(const MessageBox& box) {
  journal.push_back("dialog " + box.title);
  dialogs_shown.push_back(box);
  // Once the queued answers run out, every further box reports failed, which the guard reads as a
  // refusal.
  if (dialog_answers.empty()) return message_box::failed;
  const int answer = dialog_answers.front();
  dialog_answers.pop_front();
  return answer;
}

void FakePlatform::open_url(std::string_view url) {
  journal.push_back("open " + std::string(url));
  urls_opened.emplace_back(url);
}

Result<std::filesystem::path> FakePlatform::temp_folder() { return temp; }

Result<void> FakePlatform::create_folders(const std::filesystem::path& folder) {
  folders_created.push_back(folder);
  // A folder listed in uncreatable_folders fails with a fixed OS-style message, and the attempt is
  // still recorded.
  if (uncreatable_folders.contains(folder)) return fail("Access is denied. (os error 5)");
  return {};
}

Result<std::string> FakePlatform::download(std::string_view url) {
  journal.push_back("download " + std::string(url));
  downloads.emplace_back(url);
  return download_result;
}

Result<void> FakePlatform::write_file(const std::filesystem::path& file, std::string_view bytes) {
  journal.push_back("write " + file.string());
  if (write_error) return fail(*write_error);
  files[file] = std::string(bytes);
  return {};
}

Result<void> FakePlatform::verify_installer(const std::filesystem::path& file) {
  journal.push_back("verify " + file.string());
  return verification;
}

Result<ExitStatus> FakePlatform::run_and_wait(const std::filesystem::path& program,
                                              std::span<const std::string_view> arguments) {
  journal.push_back("run " + program.string());
  runs.push_back(Run{program, {arguments.begin(), arguments.end()}});
  // on_run lets a test change the fake in the middle of an install, for example to register the
  // runtime so that the guard's second detection finds it.
  if (on_run) on_run();
  return run_result;
}

}  // namespace pv::webview2_guard
