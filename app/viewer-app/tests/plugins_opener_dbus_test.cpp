// Revealing files through the file manager's D-Bus interface, against a fake file manager
// (plugins_fake_file_manager.py) on a private session bus: run by plugins_opener_dbus_run.sh. When
// the file manager refuses, the folder is opened with the default handler (a script of the test's
// own that records its argument) instead. Runs in a process of its own (GIO reads the XDG folders
// once).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/desktop_services.h"

namespace pv::viewer_app::plugins {
namespace {
namespace fs = std::filesystem;

// The lines of `file` once there are `n` of them (bounded wait).
std::vector<std::string> opener_dbus_lines(const fs::path& file, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

TEST(OpenerOverDBus, TheFileManagerShowsTheItemsAndARefusalOpensTheFolder) {
  const char* record_env = std::getenv("PV_TEST_FILE_MANAGER_RECORD");
  ASSERT_NE(record_env, nullptr) << "run under plugins_opener_dbus_run.sh";
  const fs::path shown = record_env;

  testing::TempTree tree;
  const fs::path root = tree.path();
  const fs::path opened = root / "opened.txt";
  const fs::path script = root / "record.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  tree.write("data/applications/pv-test-folders.desktop",
             "[Desktop Entry]\nType=Application\nName=PV Test Folders\nExec=" + script.string() +
                 " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
  tree.write("config/mimeapps.list", "[Default Applications]\ninode/directory=pv-test-folders.desktop\n");
  tree.write("files/report 1.zip", "zip");
  tree.write("files/b.txt", "b");
  tree.write("refuse/c.txt", "c");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  auto opener = make_gio_opener();
  // Every path in one call, as file addresses (a space escaped), and no start-up id.
  ASSERT_TRUE(opener->reveal({(root / "files" / "report 1.zip").string(), (root / "files" / "b.txt").string()}));
  auto lines = opener_dbus_lines(shown, 1);
  ASSERT_EQ(lines.size(), 1U);
  const std::string files_uri = "file://" + (root / "files").string();
  EXPECT_EQ(lines[0], R"({"method": "ShowItems", "uris": [")" + files_uri + R"(/report%201.zip", ")" + files_uri +
                          R"(/b.txt"], "startup": ""})");

  // The file manager cannot show it: the folder is opened instead.
  ASSERT_TRUE(opener->reveal({(root / "refuse" / "c.txt").string()}));
  auto folders = opener_dbus_lines(opened, 1);
  ASSERT_EQ(folders.size(), 1U);
  EXPECT_EQ(folders[0], (root / "refuse").string());
  EXPECT_EQ(opener_dbus_lines(shown, 1).size(), 1U) << "the refused call is not recorded as shown";
}

}  // namespace
}  // namespace pv::viewer_app::plugins
