#pragma once
// Shared pieces of the plugin tests: a temporary tree removed with everything in it, and a
// saved-host command run to its answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pv/json/parse.h"
#include "pv/viewer_app/plugins/saved_host_passwords.h"

namespace pv::viewer_app::plugins::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-plugins-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str(const std::string& rel = {}) const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }
  [[nodiscard]] std::string read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// Bytes 0..255 repeated: a pattern in which a misplaced offset shows.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t salt = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + salt + i / 251) & 0xFF);
  return out;
}

// Runs one saved-host command with JSON arguments; its answer, or a test failure when none comes
// within `limit`.
inline bridge::Answer call_saved_host_command(SavedHostPasswords& commands, std::string command,
                                              const std::string& args, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<bridge::Answer>>();
  auto done = promise->get_future();
  bridge::Invocation inv;
  inv.command = std::move(command);
  inv.body = *json::parse(args, json::DuplicateKeys::last_wins);
  inv.reply = bridge::Reply([promise](bridge::Answer a) { promise->set_value(std::move(a)); });
  commands.dispatch(std::move(inv));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
    return tl::unexpected(std::string("no answer"));
  }
  return done.get();
}

}  // namespace pv::viewer_app::plugins::testing
