/*
 * Tests the WebView2 install flow against a FakePlatform that records the folders it creates, its
 * files, downloads, runs and a journal of steps taken. The checks cover how exit statuses are
 * written as text, which folder the installer goes in, and that install_webview2_runtime
 * downloads, writes, verifies and then runs, stopping at the first failing step. Each failure is
 * scripted by setting a FakePlatform field (installer_policy, download_result, write_error,
 * verification, run_result) before the call.
 */
#include "pv/webview2_guard/installer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/webview2_guard/platform_fake.h"

namespace pv::webview2_guard {
namespace {

using log::CapturedLog;
namespace fs = std::filesystem;

// Codes up to 0x7FFFFFFF print in decimal (2147483647). Once bit 31 is set they print as
// lower-case hex, so 0xC0000005 becomes "0xc0000005". With no code and signal 9 the text is
// "signal: 9".
TEST(InstallerExitStatus, DecimalOrLowerCaseHexWhenBit31IsSet) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{0u, 0}, "exit code: 0"},
      {{1u, 0}, "exit code: 1"},
      {{1603u, 0}, "exit code: 1603"},
      {{0x7FFFFFFFu, 0}, "exit code: 2147483647"},
      {{0x80000000u, 0}, "exit code: 0x80000000"},
      {{0x80070005u, 0}, "exit code: 0x80070005"},
      {{0xC0000005u, 0}, "exit code: 0xc0000005"},
      {{0xFFFFFFFFu, 0}, "exit code: 0xffffffff"},
      {{std::nullopt, 9}, "signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exit_status(c.status), c.text);
}

// The fallback is the given Windows folder plus "\Temp", or "C:\Windows\Temp" when none is known.
// The temporary folder is tried first. If it can't be created, or can't even be looked up (then it
// is never created), the fallback folder is created and used.
TEST(InstallerPath, TemporaryFolderElseTheFallbackFolder) {
  EXPECT_EQ(windows_fallback_folder("D:\\WINNT"), "D:\\WINNT\\Temp");
  EXPECT_EQ(windows_fallback_folder(std::nullopt), "C:\\Windows\\Temp");

  {
    FakePlatform p;
    EXPECT_EQ(choose_installer_path(p), fs::path("/fake/tmp") / "MicrosoftEdgeWebview2Setup.exe");
    EXPECT_EQ(p.folders_created, (std::vector<fs::path>{"/fake/tmp"}));
  }
  {
    FakePlatform p;
    p.uncreatable_folders = {"/fake/tmp"};
    EXPECT_EQ(choose_installer_path(p), fs::path("/fake/fallback") / "MicrosoftEdgeWebview2Setup.exe");
    EXPECT_EQ(p.folders_created, (std::vector<fs::path>{"/fake/tmp", "/fake/fallback"}));
  }
  {
    // Neither folder can be made: the fallback is used all the same (writing will say why it fails).
    FakePlatform p;
    p.uncreatable_folders = {"/fake/tmp", "/fake/fallback"};
    EXPECT_EQ(choose_installer_path(p), fs::path("/fake/fallback") / "MicrosoftEdgeWebview2Setup.exe");
  }
  {
    FakePlatform p;
    p.temp = fail("no temporary folder");
    EXPECT_EQ(choose_installer_path(p), fs::path("/fake/fallback") / "MicrosoftEdgeWebview2Setup.exe");
    EXPECT_EQ(p.folders_created, (std::vector<fs::path>{"/fake/fallback"}));
  }
}

// The older, longer file must end up holding exactly the new bytes, with none of its tail left
// over. The journal shows verification falls between writing and running.
TEST(Installer, DownloadsWritesVerifiesThenRunsAndLeavesTheFile) {
  FakePlatform p;
  const fs::path installer = fs::path("/fake/tmp") / installer_file_name;
  p.files[installer] = "an older, longer installer left from before";
  CapturedLog log;

  ASSERT_TRUE(install_webview2_runtime(p));

  EXPECT_EQ(p.downloads, (std::vector<std::string>{"https://go.microsoft.com/fwlink/p/?LinkId=2124703"}));
  EXPECT_EQ(p.files.at(installer), "bootstrapper bytes");
  ASSERT_EQ(p.runs.size(), 1u);
  EXPECT_EQ(p.runs[0].program, installer);
  EXPECT_EQ(p.runs[0].arguments, (std::vector<std::string>{"/silent", "/install"}));
  EXPECT_EQ(p.journal, (std::vector<std::string>{"download https://go.microsoft.com/fwlink/p/?LinkId=2124703",
                                                 "write " + installer.string(), "verify " + installer.string(),
                                                 "run " + installer.string()}));
  // The run is logged once at INFO, and the line ends with the installer's path.
  const auto lines = log.matching({"pellwick_webview2_guard::windows_impl: running WebView2 bootstrapper path="});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
  EXPECT_NE(lines[0].find("path=" + installer.string() + "\n"), std::string::npos);
}

// A zero-length download is not refused at this level: it is written and run like any other.
TEST(Installer, AnEmptyBodyIsWrittenAndRunLikeAnyOther) {
  FakePlatform p;
  p.download_result = std::string();
  ASSERT_TRUE(install_webview2_runtime(p));
  EXPECT_EQ(p.files.at(fs::path("/fake/tmp") / installer_file_name), "");
  EXPECT_EQ(p.runs.size(), 1u);
}

// steps counts journal entries before the stop. A refused policy stops at 0 steps and a failed
// download at 1, up to 4 for anything after verification. A non-zero exit is reported as "WebView2
// bootstrapper exited with " followed by the describe_exit_status text.
TEST(Installer, EachFailureStopsAtItsStepWithItsOwnText) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
    std::string message;
    std::size_t steps;  // platform steps taken before stopping
  } cases[] = {
      {"a platform that never runs installers",
       [](FakePlatform& p) { p.installer_policy = fail("installers are never run here"); },
       "installers are never run here", 0},
      {"download", [](FakePlatform& p) { p.download_result = fail("HTTP status client error (404) for url (u)"); },
       "HTTP status client error (404) for url (u)", 1},
      {"write", [](FakePlatform& p) { p.write_error = Error("Permission denied (os error 13)"); },
       "Permission denied (os error 13)", 2},
      {"verify", [](FakePlatform& p) { p.verification = fail("not the genuine bootstrapper"); },
       "not the genuine bootstrapper", 3},
      {"start", [](FakePlatform& p) { p.run_result = fail("No such file or directory (os error 2)"); },
       "No such file or directory (os error 2)", 4},
      {"exit code",
       [](FakePlatform& p) {
         p.run_result = ExitStatus{1603u, 0};
       },
       "WebView2 bootstrapper exited with exit code: 1603", 4},
      {"exit code with bit 31",
       [](FakePlatform& p) {
         p.run_result = ExitStatus{0x80070005u, 0};
       },
       "WebView2 bootstrapper exited with exit code: 0x80070005", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform p;
    c.script(p);
    CapturedLog log;
    const auto result = install_webview2_runtime(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.message);  // no context added to the step's own text
    EXPECT_EQ(p.journal.size(), c.steps);
    // Nothing is run without passing verification, and the run is announced only when it happens.
    EXPECT_EQ(p.runs.size(), c.steps == 4 ? 1u : 0u);
    EXPECT_EQ(log.matching({"running WebView2 bootstrapper"}).size(), c.steps == 4 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace pv::webview2_guard
