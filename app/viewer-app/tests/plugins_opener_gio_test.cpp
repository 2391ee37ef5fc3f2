// The opener on GIO against a handler of the test's own: a private XDG data and configuration
// folder names a .desktop handler (a script that records its argument) as the default for https,
// mailto and folders. No session bus is reachable, so revealing a file falls back to opening its
// folder. Runs in a process of its own (GIO reads the XDG folders once).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/desktop_services.h"

namespace pv::viewer_app::plugins {
namespace {
namespace fs = std::filesystem;

class GioOpener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new testing::TempTree();
    const fs::path root = tree_->path();
    record_ = root / "opened.txt";
    const fs::path script = root / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    tree_->write("data/applications/pv-test-handler.desktop",
                 "[Desktop Entry]\nType=Application\nName=PV Test Handler\nExec=" + script.string() +
                     " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\nNoDisplay=true\n");
    tree_->write("config/mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/https=pv-test-handler.desktop\n"
                 "x-scheme-handler/mailto=pv-test-handler.desktop\ninode/directory=pv-test-handler.desktop\n");
    tree_->write("files/report.zip", "zip");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pv-no-bus", 1);
    unsetenv("DISPLAY");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  // The lines the handler has finished recording, once `n` are there (bounded wait). A line still
  // being written (no newline yet) is not counted.
  static std::vector<std::string> wait_for_lines(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(record_, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  static testing::TempTree* tree_;
  static fs::path record_;
};
testing::TempTree* GioOpener::tree_ = nullptr;
fs::path GioOpener::record_;

TEST_F(GioOpener, OpensAddressesAndRevealsThroughTheFolder) {
  auto opener = make_gio_opener();
  ASSERT_TRUE(opener->open_url("https://pellwick.example/legal/terms")) << "the https handler runs";
  ASSERT_TRUE(opener->open_url("mailto:help@pellwick.example"));
  // Each address goes to a handler process of its own, which GIO does not wait for: the two may
  // record in either order.
  auto lines = wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2U);
  std::vector<std::string> addresses = lines;
  std::sort(addresses.begin(), addresses.end());
  const std::vector<std::string> opened{"https://pellwick.example/legal/terms", "mailto:help@pellwick.example"};
  EXPECT_EQ(addresses, opened) << "each address reaches its handler once";

  // No file manager on a bus: the folder of the file is opened instead.
  ASSERT_TRUE(opener->reveal({(tree_->path() / "files" / "report.zip").string()}));
  lines = wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[2], (tree_->path() / "files").string()) << "GIO hands a local folder over as its path";

  auto none = opener->open_url("pv-unknown-scheme:x");
  ASSERT_FALSE(none) << "no handler for the scheme";
  EXPECT_TRUE(none.error().to_string().starts_with("open pv-unknown-scheme:x: ")) << none.error().to_string();
  EXPECT_FALSE(opener->reveal({}));
}

}  // namespace
}  // namespace pv::viewer_app::plugins
