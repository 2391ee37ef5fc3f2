// The Linux layer on this machine: WebKitGTK 4.1 detection, the settings files, files and processes.

#include "pv/webview2_guard/platform_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/webview2_guard/guard.h"
#include "pv/webview2_guard/installer.h"
#include "pv/webview2_guard/settings_file.h"

#ifndef PV_WEBKIT_VERSION
#error "PV_WEBKIT_VERSION must be defined by the build"
#endif

namespace pv::webview2_guard {
namespace {

namespace fs = std::filesystem;

// Creates a unique folder under the system temp folder and removes it with all its content on
// destruction. mkdtemp fills in the XXXXXX in place, which is why the pattern is a mutable string.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pv-guard-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or unsets an environment variable for one scope. A nullopt value unsets it. The destructor
// restores the earlier value, or unsets the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value must be taken before the change, or the destructor could only restore the new
    // one.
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

 private:
  // Only the pointer is kept, so the name must outlive this object; every caller passes a string
  // literal.
  const char* name_;
  // Empty means the variable was unset before this scope.
  std::optional<std::string> old_;
};

// Binary mode writes the text byte for byte. Opening for output truncates any existing file.
void write(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// Reads the whole file through its stream buffer, with no newline translation.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points both settings paths at files that are never created in the fresh folder, so no settings
// file on the machine can change the result.
LinuxPlatformOptions options_without_settings(const TempDir& dir) {
  LinuxPlatformOptions o;
  o.system_settings = dir.path() / "no-system.conf";
  o.user_settings = dir.path() / "no-user.conf";
  return o;
}

// The version read from the installed library must equal the one the build found. The platform
// then answers it as the machine-wide registration value that the guard reads.
TEST(LinuxRuntime, WebKitGtkOnThisMachineIsTheRuntime) {
  EXPECT_EQ(webkit_runtime_version(std::string(webkit_library_name)), PV_WEBKIT_VERSION);

  TempDir dir;
  LinuxPlatform platform(options_without_settings(dir));
  EXPECT_TRUE(webview2_runtime_installed(platform));
  EXPECT_TRUE(webview2_version_present(platform, Hive::local_machine, registration_key_native));
  EXPECT_EQ(read_registry_text(platform, Hive::local_machine, registration_key_native, version_value),
            PV_WEBKIT_VERSION);
  // Only the machine-wide native registration is answered.
  EXPECT_FALSE(webview2_version_present(platform, Hive::local_machine, registration_key_wow64));
  EXPECT_FALSE(webview2_version_present(platform, Hive::current_user, registration_key_native));

  // A buffer too small for the version asks for more room, as the registry does.
  const auto small = platform.query_registry_value(Hive::local_machine, registration_key_native, version_value, 4);
  EXPECT_EQ(small.status, RegistryQuery::Status::more_data);
  // The required size counts UTF-16 bytes plus the terminator: a six-character version needs 2 *
  // (6 + 1) = 14 bytes.
  EXPECT_EQ(small.required, 2 * (std::string_view(PV_WEBKIT_VERSION).size() + 1));

  // Present: the guard returns at once and logs nothing.
  log::CapturedLog log;
  EXPECT_TRUE(ensure_webview2_runtime(platform, app_key).continue_launch());
  // The entry start-up calls, against this system.
  EXPECT_TRUE(ensure_webview2_runtime(app_key).continue_launch());
  EXPECT_TRUE(log.lines().empty());
}

TEST(LinuxRuntime, ALibraryThatCannotBeLoadedOrHasNoVersionIsNoRuntime) {
  EXPECT_EQ(webkit_runtime_version("libpv-no-such-webkit.so.0"), std::nullopt);
  EXPECT_EQ(webkit_runtime_version("libz.so.1"), std::nullopt);  // loads, but is no web view

  TempDir dir;
  auto options = options_without_settings(dir);
  options.webkit_library = "libpv-no-such-webkit.so.0";
  LinuxPlatform platform(options);
  EXPECT_FALSE(webview2_runtime_installed(platform));
}

// With both display variables unset and the library missing, the guard ends start-up with exit
// code 1. It logs exactly one warning and one error, and nothing else.
TEST(LinuxRuntime, MissingWithoutADisplayEndsStartUpWithExitCodeOne) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  TempDir dir;
  auto options = options_without_settings(dir);
  options.webkit_library = "libpv-no-such-webkit.so.0";
  LinuxPlatform platform(options);
  log::CapturedLog log;

  EXPECT_EQ(ensure_webview2_runtime(platform, app_key).exit_code, 1);
  EXPECT_EQ(log.matching({" WARN ", "WebView2 runtime not detected silent=false"}).size(), 1u);
  EXPECT_EQ(log.matching({"ERROR ", "WebView2 runtime missing and no interactive desktop; exiting"}).size(), 1u);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(LinuxDesktop, NoDisplayIsNoDesktopAndNoDialog) {
  ScopedEnv display("DISPLAY", std::nullopt);
  // An empty WAYLAND_DISPLAY counts as no display, just like an unset one.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::string());
  LinuxPlatform platform;
  EXPECT_FALSE(platform.has_interactive_desktop());
  // Without a desktop the dialog reports failure instead of blocking.
  EXPECT_EQ(platform.show_message_box(consent_dialog()), message_box::failed);
}

// The cases show the rules: leading white space and white space around the key are skipped, and
// the value is everything after the first "=". A CR before the newline is dropped, and the last
// matching line wins. Keys match exactly and by case, and a line starting with "#" after white
// space is a comment.
TEST(LinuxSettings, SettingsFileLines) {
  struct Case {
    std::string_view text;
    std::optional<std::string> value;
  } cases[] = {
      {"InstallUiLevel=3\n", "3"},
      {"InstallUiLevel=3", "3"},
      {"Other=1\r\nInstallUiLevel=+2\r\n", "+2"},
      {"  InstallUiLevel\t= 4 \n", " 4 "},
      {"InstallUiLevel=1\nInstallUiLevel=2\n", "2"},
      {"InstallUiLevel=\n", ""},
      {"InstallUiLevel=a=b\n", "a=b"},
      {"# InstallUiLevel=1\n", std::nullopt},
      {"   #InstallUiLevel=1\n", std::nullopt},
      {"InstallUiLevel\n", std::nullopt},
      {"installuilevel=1\n", std::nullopt},
      {"InstallUiLevelX=1\n", std::nullopt},
      {"X=InstallUiLevel=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_value(c.text, "InstallUiLevel"), c.value) << c.text;
}

// An absolute XDG_CONFIG_HOME is used as the configuration folder. A relative or unset one falls
// back to HOME/.config.
TEST(LinuxSettings, TheUsersFileLivesInTheConfigurationFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(user_settings_file(), fs::path("/cfg/com.pellwick.viewer/viewer.conf"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(user_settings_file(), fs::path("/home/someone/.config/com.pellwick.viewer/viewer.conf"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(user_settings_file(), fs::path("/home/someone/.config/com.pellwick.viewer/viewer.conf"));
  }
}

// The machine file is read first, and a numeric value there decides. A non-numeric or missing
// setting falls through to the user file. In these cases 0 to 4 are silent, 5 and 7 are not, and
// no setting at all is not silent.
TEST(LinuxSettings, MachineFileFirstThenUserFile) {
  struct Case {
    const char* what;
    std::optional<std::string_view> machine;  // the file's text; nullopt: no file
    std::optional<std::string_view> user;
    bool silent;
  } cases[] = {
      {"machine 3", "InstallUiLevel=3\n", std::nullopt, true},
      {"machine 5", "InstallUiLevel=5\n", std::nullopt, false},
      {"machine with spaces and plus", "# silent\nInstallUiLevel = +2 \n", std::nullopt, true},
      {"machine not a number, user 4", "InstallUiLevel=x\n", "InstallUiLevel=4\n", true},
      {"machine 7 wins over user 0", "InstallUiLevel=7\n", "InstallUiLevel=0\n", false},
      {"machine without the setting, user 1", "Other=1\n", "InstallUiLevel=1\n", true},
      {"user alone", std::nullopt, "InstallUiLevel=0\n", true},
      {"commented out", "#InstallUiLevel=0\n", std::nullopt, false},
      {"no files", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LinuxPlatformOptions options;
    options.system_settings = dir.path() / "etc-viewer.conf";
    options.user_settings = dir.path() / "user-viewer.conf";
    // A file is written only when the case gives its text, so nullopt tests a missing file.
    if (c.machine) write(options.system_settings, *c.machine);
    if (c.user) write(*options.user_settings, *c.user);
    LinuxPlatform platform(options);
    EXPECT_EQ(install_is_silent(platform, app_key), c.silent) << c.what;
  }
  // Without a home folder there is no user file.
  TempDir dir;
  LinuxPlatformOptions options;
  options.system_settings = dir.path() / "none.conf";
  // nullopt for the user file stands for a user with no home folder.
  options.user_settings = std::nullopt;
  LinuxPlatform platform(options);
  EXPECT_FALSE(install_is_silent(platform, app_key));
}

TEST(LinuxInstall, InstallersAreRefusedBeforeDownloadingAndNeverVerified) {
  TempDir dir;
  LinuxPlatform platform;
  const auto allowed = platform.installer_allowed();
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().to_string(), linux_install_refusal);
  // The file is never created; verification is refused whether or not an installer exists.
  const auto verified = platform.verify_installer(dir.path() / installer_file_name);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().to_string(), linux_install_refusal);
}

TEST(LinuxInstall, FoldersAndFiles) {
  TempDir dir;
  LinuxPlatform platform;
  const fs::path nested = dir.path() / "a" / "b";
  // Intermediate folders are created too, and a second call on an existing folder succeeds.
  ASSERT_TRUE(platform.create_folders(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(platform.create_folders(nested));  // existing: success

  const fs::path file = nested / installer_file_name;
  ASSERT_TRUE(platform.write_file(file, "a longer first installer"));
  ASSERT_TRUE(platform.write_file(file, "second"));
  EXPECT_EQ(read(file), "second");  // truncated, not merged

  write(dir.path() / "plain", "x");
  // A path through a regular file cannot be created, and the error message ends with the OS error
  // number in parentheses.
  const auto not_folder = platform.create_folders(dir.path() / "plain" / "sub");
  ASSERT_FALSE(not_folder);
  EXPECT_NE(not_folder.error().message().find("(os error 20)"), std::string::npos) << not_folder.error().message();
  const auto unwritable = platform.write_file(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(unwritable);
  // Parent folders are not created, so writing into a missing folder fails.
  EXPECT_EQ(unwritable.error().message(), "No such file or directory (os error 2)");

  ASSERT_TRUE(platform.temp_folder());
  EXPECT_EQ(platform.fallback_folder(), fs::path("/var/tmp"));
}

TEST(LinuxInstall, RunsAProgramWithItsArgumentsAndReportsHowItEnded) {
  TempDir dir;
  LinuxPlatform platform;
  const fs::path script = dir.path() / "installer.sh";
  const fs::path seen = dir.path() / "arguments";
  // The script records each argument followed by "|", then exits with PV_TEST_EXIT or 0 when that
  // is unset.
  write(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + seen.string() + "\"\nexit \"${PV_TEST_EXIT:-0}\"\n");
  // Execute permission lets run_and_wait start the script through its "#!" line.
  fs::permissions(script, fs::perms::owner_all);

  {
    auto status = platform.run_and_wait(script, bootstrapper_arguments);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(*status, (ExitStatus{0u, 0}));
    // The bootstrapper arguments arrive as "/silent" then "/install", each as its own argument.
    EXPECT_EQ(read(seen), "/silent|/install|");
  }
  {
    // The child inherits the environment, which is how the exit code reaches the script.
    ScopedEnv exit_code("PV_TEST_EXIT", "3");
    auto status = platform.run_and_wait(script, bootstrapper_arguments);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_exit_status(*status), "exit code: 3");
  }
  {
    const fs::path killer = dir.path() / "killed.sh";
    // The script kills itself, so the status reports the signal rather than an exit code.
    write(killer, "#!/bin/sh\nkill -9 $$\n");
    fs::permissions(killer, fs::perms::owner_all);
    auto status = platform.run_and_wait(killer, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_exit_status(*status), "signal: 9");
  }
  {
    // A missing program is an error result, not an exit status.
    auto status = platform.run_and_wait(dir.path() / "absent", bootstrapper_arguments);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace pv::webview2_guard
