#pragma once
// Shared pieces of the state module's tests: a private configuration folder, environment
// variables set for one test, and the log lines a test produced.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pv/base/log.h"
#include "pv/viewer_app/state/credential_store_fake.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-state-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The lines logged from construction on. The process-wide logger is installed once, keeping every
// line in memory.
class LogCapture {
 public:
  LogCapture() : start_(output()->lines().size()) {}
  [[nodiscard]] std::vector<std::string> lines() const {
    auto all = output()->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
  }
  // The lines holding `text`.
  [[nodiscard]] std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  static std::shared_ptr<log::MemoryOutput> output() {
    static std::shared_ptr<log::MemoryOutput> out = [] {
      auto o = std::make_shared<log::MemoryOutput>();
      auto installed =
          log::install(std::make_unique<log::Logger>(log::Filter{}, std::vector<std::shared_ptr<log::Output>>{o}));
      if (!installed) throw std::runtime_error(installed.error().to_string());
      return o;
    }();
    return out;
  }
  std::size_t start_;
};

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A configuration folder inside a temporary folder and a fake credential store.
struct StateFixture : ::testing::Test {
  TempDir root;
  std::filesystem::path config = root.path() / "config" / std::string(app_identifier);
  std::filesystem::path state_json = config / "state.json";
  std::filesystem::path state_tmp = config / "state.json.tmp";
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  StateContext context{[dir = config]() -> Result<std::filesystem::path> { return dir; }, store};
  ScopedEnv no_override{"PV_CONDUCTOR_URL", std::nullopt};

  [[nodiscard]] std::optional<std::string> stored_token() const {
    return store->secret(credential_service, auth_token_account);
  }
};

}  // namespace pv::viewer_app::testing
