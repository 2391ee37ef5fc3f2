/*
 * Checks the guard's decisions against FakePlatform. Version and level parsing are checked case by
 * case, along with the order of registry lookups, the machine-then-user level rule, the dialog
 * texts and style bits, and whole runs of ensure_webview2_runtime. Each whole run scripts a fresh
 * fake and captures the log. It then compares the exit code, dialog titles, guard log lines,
 * journal of platform steps and opened URLs with the expected lists. guard_lines reduces each log
 * line to its level, message and fields before that comparison.
 */
#include "pv/webview2_guard/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/webview2_guard/installer.h"
#include "pv/webview2_guard/platform_fake.h"

namespace pv::webview2_guard {
namespace {

using log::CapturedLog;

constexpr Hive hklm = Hive::local_machine;
constexpr Hive hkcu = Hive::current_user;

// The scenarios expect the installer under /fake/tmp, the fake's temp folder, because
// choose_installer_path uses the temp folder whenever it can be created.
const std::string installer_path = (std::filesystem::path("/fake/tmp") / installer_file_name).string();

// The guard's lines as "<level> <message and fields>", without time and target.
std::vector<std::string> guard_lines(const CapturedLog& log) {
  // Keeps only lines that carry the guard's target followed by ": ". The level is the five
  // characters after the first space, with leading spaces removed, so both "ERROR" and a padded "
  // WARN" come out bare.
  const std::string prefix = std::string(log::target::webview2_guard) + ": ";
  std::vector<std::string> out;
  for (std::string line : log.lines()) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string level = line.substr(line.find(' ') + 1, 5);
    level.erase(0, level.find_first_not_of(' '));
    // The trailing newline of each captured line is dropped before the message is appended.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(level + " " + line.substr(at + prefix.size()));
  }
  return out;
}

TEST(GuardVersion, NamesAnInstalledRuntimeUnlessEmptyOrZero) {
  struct Case {
    std::string_view version;
    bool installed;
  } cases[] = {
      {"120.0.2210.91", true}, {" 120.0.2210.91\t", true}, {"1", true},
      {"0.0.0.0", false},      {" 0.0.0.0 ", false},       {"", false},
      {"   ", false},          {"\u3000", false},          {"0.0.0.0.0", true},
      {"0.0.0", true},         {"0.0.0.0\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_names_installed_runtime(c.version), c.installed) << c.version;
}

// For each position in the list, only that entry is registered. The check is that it is found and
// that exactly the entries before and including it were queried, in order, which shows the search
// stops at the first hit.
TEST(GuardDetection, EachRegistrationAloneCountsAndTheSearchStopsAtTheFirst) {
  for (std::size_t present = 0; present < registrations.size(); ++present) {
    FakePlatform registry;
    registry.set_text(registrations[present].hive, registrations[present].key, version_value, "120.0.2210.91");
    std::vector<std::pair<Hive, std::string>> asked;
    registry.before_query = [&](Hive h, std::string_view key, std::string_view name) {
      EXPECT_EQ(name, version_value);
      asked.emplace_back(h, std::string(key));
    };
    EXPECT_TRUE(webview2_runtime_installed(registry)) << "registration " << present;
    ASSERT_EQ(asked.size(), present + 1);
    for (std::size_t i = 0; i <= present; ++i) {
      EXPECT_EQ(asked[i].first, registrations[i].hive);
      EXPECT_EQ(asked[i].second, registrations[i].key);
    }
  }
  // The order itself: machine 32-bit, machine native, user native, user 32-bit.
  EXPECT_EQ(registrations[0].hive, hklm);
  EXPECT_EQ(registrations[0].key,
            "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(registrations[1].hive, hklm);
  EXPECT_EQ(registrations[1].key, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(registrations[2].hive, hkcu);
  EXPECT_EQ(registrations[2].key, registrations[1].key);
  EXPECT_EQ(registrations[3].hive, hkcu);
  EXPECT_EQ(registrations[3].key, registrations[0].key);
}

// Each registration is unusable in a different way: the zero version, whitespace only, a DWORD
// instead of a string, and a failing key. Only the version value is read, so a string under any
// other name changes nothing.
TEST(GuardDetection, UnusableVersionValuesAreNotInstalled) {
  FakePlatform registry;
  EXPECT_FALSE(webview2_runtime_installed(registry));
  registry.set_text(hklm, registration_key_wow64, version_value, "0.0.0.0");
  registry.set_text(hklm, registration_key_native, version_value, "  ");
  // A DWORD type is rejected by decode_registry_text before the data is looked at.
  registry.set_value(hkcu, registration_key_native, version_value, value_type::dword, {std::byte{1}, {}, {}, {}});
  registry.fail_key(hkcu, registration_key_wow64);
  EXPECT_FALSE(webview2_runtime_installed(registry));
  // Another value under the key is not the version.
  registry.set_text(hkcu, registration_key_native, "name", "Runtime");
  EXPECT_FALSE(webview2_runtime_installed(registry));
}

// parse_install_ui_level on its own. Whitespace and one plus sign are allowed, and the largest
// accepted value is 4294967295. A minus sign, an inner newline, a hex prefix or a digit outside
// ASCII all give nullopt.
TEST(GuardLevel, ParsesAnUnsignedDecimalNumber) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> level;
  } cases[] = {
      {"4", 4u},
      {"5", 5u},
      {" 3 ", 3u},
      {"+2", 2u},
      {"\u00A0"
       "0\u2003",
       0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"4a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"2\n3", std::nullopt},
      {"0x5", std::nullopt},
      {"\u0663", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_ui_level(c.text), c.level) << "text: " << c.text;
}

// Each case sets values under the app key in the machine and user hives of a fresh fake, then
// calls install_is_silent. Levels 0 to 4 are silent, 5 or more are not, and an unparsable machine
// value hands the decision to the user value.
TEST(GuardLevel, MachineValueFirstThenUserValueAndSilentBelowFive) {
  struct Level {
    std::string text;
    std::uint32_t type = value_type::sz;
  };
  struct Case {
    const char* what;
    std::optional<Level> machine;
    std::optional<Level> user;
    bool silent;
  } cases[] = {
      {"machine 4", Level{"4"}, std::nullopt, true},
      {"machine 5", Level{"5"}, std::nullopt, false},
      {"machine 3 with spaces", Level{" 3 "}, std::nullopt, true},
      {"machine +2", Level{"+2"}, std::nullopt, true},
      {"machine minus", Level{"-1"}, std::nullopt, false},
      {"machine letter after digits", Level{"4a"}, std::nullopt, false},
      {"machine empty", Level{""}, std::nullopt, false},
      {"machine dword", Level{std::string("\0\0", 2), value_type::dword}, std::nullopt, false},
      {"machine not a number, user 0", Level{"x"}, Level{"0"}, true},
      {"machine 7 wins over user 0", Level{"7"}, Level{"0"}, false},
      {"machine multi-string 2", Level{"2", value_type::multi_sz}, std::nullopt, true},
      {"machine multi-string 2 and 3",
       Level{std::string("2\0"
                         "3",
                         3),
             value_type::multi_sz},
       std::nullopt, false},
      {"machine expandable 1", Level{"1", value_type::expand_sz}, std::nullopt, true},
      {"user alone", std::nullopt, Level{"1"}, true},
      {"user dword ignored", std::nullopt, Level{std::string("\0\0", 2), value_type::dword}, false},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakePlatform registry;
    const auto set = [&](Hive hive, const std::optional<Level>& level) {
      if (!level) return;
      if (level->type == value_type::dword) {
        // A DWORD level is stored as four zero bytes whatever the case's text, so it never decodes
        // as text.
        registry.set_value(hive, app_key, install_ui_level_value, value_type::dword, {std::byte{0}, {}, {}, {}});
      } else if (level->type == value_type::multi_sz) {
        // Multi-string data gets one extra NUL, so the stored list ends in an empty string;
        // decoding strips it together with the terminator.
        registry.set_text(hive, app_key, install_ui_level_value, level->text + std::string(1, '\0'), level->type);
      } else {
        registry.set_text(hive, app_key, install_ui_level_value, level->text, level->type);
      }
    };
    set(hklm, c.machine);
    set(hkcu, c.user);
    EXPECT_EQ(install_is_silent(registry, app_key), c.silent) << c.what;
  }
}

// A failing machine key has to read as absent, so that the user's level 2 still makes the install
// silent.
TEST(GuardLevel, AFailingMachineKeyDoesNotHideTheUserValue) {
  FakePlatform registry;
  registry.fail_key(hklm, app_key);
  registry.set_text(hkcu, app_key, install_ui_level_value, "2");
  EXPECT_EQ(read_install_ui_level(registry, app_key, hklm), std::nullopt);
  EXPECT_EQ(read_install_ui_level(registry, app_key, hkcu), 2u);
  EXPECT_TRUE(install_is_silent(registry, app_key));
}

// Pins the exact dialog texts and style bits. The dash in the titles is checked as its UTF-8
// bytes.
TEST(GuardDialogs, TitlesTextsAndStyles) {
  const MessageBox consent = consent_dialog();
  EXPECT_EQ(consent.title, "Pellwick \xE2\x80\x94 Component Required");
  EXPECT_EQ(consent.text,
            "Pellwick needs the Microsoft Edge WebView2 Runtime, which isn't installed on this machine.\n\n"
            "Click OK to download and install it now. This may take a minute.");
  EXPECT_EQ(consent.style, 0x1031u);

  const MessageBox failed = install_failed_dialog();
  EXPECT_EQ(failed.title, "Pellwick \xE2\x80\x94 Installation Failed");
  EXPECT_EQ(failed.text,
            "The WebView2 Runtime could not be installed automatically.\n\n"
            "Click OK to open the Microsoft download page and install it manually, then relaunch Pellwick.");
  EXPECT_EQ(failed.style, 0x1011u);
}

// One run of the whole guard against a scripted platform.
struct Scenario {
  const char* what;
  // Prepares the fresh fake before the run, for example by turning off the desktop, queuing dialog
  // answers or setting failures.
  std::function<void(FakePlatform&)> script;
  // nullopt means the launch is expected to continue; otherwise this is the exit code the guard
  // should return.
  std::optional<int> exit_code;
  std::vector<std::string> dialogs;  // titles, in order
  std::vector<std::string> lines;    // the guard's log lines, in order
  std::vector<std::string> journal;  // the platform steps, in order
  std::vector<std::string> urls_opened;
};

// Puts a version under the user hive's native key, one of the entries the detection loop accepts.
void register_runtime(FakePlatform& p) { p.set_text(hkcu, registration_key_native, version_value, "120.0.2210.91"); }
// Sets level 4 in the machine hive, which is below the silent limit.
void make_silent(FakePlatform& p) { p.set_text(hklm, app_key, install_ui_level_value, "4"); }

// Each scenario lists, in order, the expected exit code, dialog titles, log lines, journal and
// opened URLs.
TEST(GuardSequence, OutcomesDialogsAndLogLines) {
  const std::string consent = consent_dialog().title;
  const std::string failed = install_failed_dialog().title;
  const std::string page(download_page_url);
  const std::string download = "download " + std::string(bootstrapper_url);
  const std::string write = "write " + installer_path;
  const std::string verify = "verify " + installer_path;
  const std::string run = "run " + installer_path;
  const std::string running = "INFO running WebView2 bootstrapper path=" + installer_path;
  const std::string not_detected = "WARN WebView2 runtime not detected silent=false";
  const std::string not_detected_silent = "WARN WebView2 runtime not detected silent=true";
  const std::string installed = "INFO WebView2 runtime installed successfully; continuing launch";
  const std::string still_absent = "ERROR WebView2 bootstrapper ran but runtime still not detected";

  const Scenario scenarios[] = {
      {"present", [](FakePlatform& p) { register_runtime(p); }, std::nullopt, {}, {}, {}, {}},
      {"absent, no desktop",
       [](FakePlatform& p) { p.desktop = false; },
       1,
       {},
       {not_detected, "ERROR WebView2 runtime missing and no interactive desktop; exiting"},
       {"desktop"},
       {}},
      {"absent, no desktop, silent",
       [](FakePlatform& p) {
         // Without a desktop the journal shows only the desktop check: no dialog, download or run,
         // silent or not.
         p.desktop = false;
         make_silent(p);
       },
       1,
       {},
       {not_detected_silent, "ERROR WebView2 runtime missing and no interactive desktop; exiting"},
       {"desktop"},
       {}},
      {"declined",
       [](FakePlatform& p) { p.dialog_answers = {message_box::id_cancel}; },
       1,
       {consent},
       {not_detected, "INFO user declined WebView2 auto-install; exiting"},
       {"desktop", "dialog " + consent},
       {}},
      {"consent box could not be shown",
       [](FakePlatform& p) { p.dialog_answers = {message_box::failed}; },
       1,
       {consent},
       {not_detected, "INFO user declined WebView2 auto-install; exiting"},
       {"desktop", "dialog " + consent},
       {}},
      {"installed",
       [](FakePlatform& p) {
         // Consent is OK, and on_run registers the runtime during the installer run, so the second
         // detection succeeds and the launch continues.
         p.dialog_answers = {message_box::id_ok};
         p.on_run = [&p] { register_runtime(p); };
       },
       std::nullopt,
       {consent},
       {not_detected, running, installed},
       {"desktop", "dialog " + consent, download, write, verify, run},
       {}},
      {"installed, silent",
       [](FakePlatform& p) {
         make_silent(p);
         // A silent install shows no consent dialog, so the journal goes straight from the desktop
         // check to the download.
         p.on_run = [&p] { register_runtime(p); };
       },
       std::nullopt,
       {},
       {not_detected_silent, running, installed},
       {"desktop", download, write, verify, run},
       {}},
      {"installed but still absent, failure dialog cancelled",
       [](FakePlatform& p) {
         // The run succeeds but nothing registers a runtime. The guard logs that the runtime is
         // still absent and shows the failure dialog, and Cancel there opens no page.
         p.dialog_answers = {message_box::id_ok, message_box::id_cancel};
       },
       1,
       {consent, failed},
       {not_detected, running, still_absent},
       {"desktop", "dialog " + consent, download, write, verify, run, "dialog " + failed},
       {}},
      {"installed but still absent, failure dialog OK opens the page",
       [](FakePlatform& p) {
         // OK on the failure dialog adds an open step for the download page after the dialog.
         p.dialog_answers = {message_box::id_ok, message_box::id_ok};
       },
       1,
       {consent, failed},
       {not_detected, running, still_absent},
       {"desktop", "dialog " + consent, download, write, verify, run, "dialog " + failed, "open " + page},
       {page}},
      {"installed but still absent, silent",
       [](FakePlatform& p) { make_silent(p); },
       1,
       {},
       {not_detected_silent, running, still_absent},
       {"desktop", download, write, verify, run},
       {}},
      {"download failed, failure dialog OK",
       [](FakePlatform& p) {
         p.dialog_answers = {message_box::id_ok, message_box::id_ok};
         // A download failure stops the install before any write, and its text becomes the error
         // field of the log line.
         p.download_result = fail("error sending request for url (x): Could not resolve host: x");
       },
       1,
       {consent, failed},
       {not_detected,
        "ERROR WebView2 auto-install failed error=error sending request for url (x): Could not resolve host: x"},
       {"desktop", "dialog " + consent, download, "dialog " + failed, "open " + page},
       {page}},
      {"download failed, silent",
       [](FakePlatform& p) {
         // Silent mode skips the failure dialog as well, so no page is opened and the journal ends
         // at the download.
         make_silent(p);
         p.download_result = fail("HTTP status client error (404) for url (x)");
       },
       1,
       {},
       {not_detected_silent, "ERROR WebView2 auto-install failed error=HTTP status client error (404) for url (x)"},
       {"desktop", download},
       {}},
      {"bootstrapper exit code 1603",
       [](FakePlatform& p) {
         p.dialog_answers = {message_box::id_ok, message_box::id_cancel};
         // The top bit of 1603 is clear, so describe_exit_status prints it in decimal. A runtime
         // registered during the run does not save a run that failed.
         p.run_result = ExitStatus{1603u, 0};
         p.on_run = [&p] { register_runtime(p); };  // present or not, a failed run is a failure
       },
       1,
       {consent, failed},
       {not_detected, running,
        "ERROR WebView2 auto-install failed error=WebView2 bootstrapper exited with exit code: 1603"},
       {"desktop", "dialog " + consent, download, write, verify, run, "dialog " + failed},
       {}},
      {"installer refused by verification",
       [](FakePlatform& p) {
         make_silent(p);
         // A failed verification stops the install after the write and before any run step.
         p.verification = fail("the installer's signature does not verify");
       },
       1,
       {},
       {not_detected_silent, "ERROR WebView2 auto-install failed error=the installer's signature does not verify"},
       {"desktop", download, write, verify},
       {}},
      // Linux: the installer would never run, so nothing is downloaded; the failure ending as usual.
      {"a platform that never runs installers",
       [](FakePlatform& p) {
         p.dialog_answers = {message_box::id_ok, message_box::id_cancel};
         // When installer_policy is set to a failure, nothing is downloaded, written or run; the
         // journal shows only the desktop check and the two dialogs.
         p.installer_policy = fail("installers are never run here");
       },
       1,
       {consent, failed},
       {not_detected, "ERROR WebView2 auto-install failed error=installers are never run here"},
       {"desktop", "dialog " + consent, "dialog " + failed},
       {}},
      {"a platform that never runs installers, silent",
       [](FakePlatform& p) {
         make_silent(p);
         p.installer_policy = fail("installers are never run here");
       },
       1,
       {},
       {not_detected_silent, "ERROR WebView2 auto-install failed error=installers are never run here"},
       {"desktop"},
       {}},
      {"an error's causes stay out of the line",
       [](FakePlatform& p) {
         make_silent(p);
         // The error carries a context over its cause, and only the outer text, "write installer",
         // appears in the log line.
         p.write_error = Error("Access is denied. (os error 5)").context("write installer");
       },
       1,
       {},
       {not_detected_silent, "ERROR WebView2 auto-install failed error=write installer"},
       {"desktop", download, write},
       {}},
  };

  // A fresh fake and a fresh log capture for each scenario keep answers and lines from leaking
  // between runs. SCOPED_TRACE names the scenario in every failed expectation.
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    FakePlatform platform;
    s.script(platform);
    CapturedLog log;

    const GuardOutcome outcome = ensure_webview2_runtime(platform, app_key);

    EXPECT_EQ(outcome.exit_code, s.exit_code);
    // continue_launch has to agree with whether an exit code is present.
    EXPECT_EQ(outcome.continue_launch(), !s.exit_code.has_value());
    std::vector<std::string> titles;
    for (const auto& d : platform.dialogs_shown) titles.push_back(d.title);
    EXPECT_EQ(titles, s.dialogs);
    EXPECT_EQ(guard_lines(log), s.lines);
    EXPECT_EQ(platform.journal, s.journal);
    EXPECT_EQ(platform.urls_opened, s.urls_opened);
    // Every installer run receives exactly the bootstrapper arguments /silent and /install.
    for (const auto& started : platform.runs) {
      EXPECT_EQ(started.arguments, (std::vector<std::string>{"/silent", "/install"}));
    }
  }
}

// Checks the raw captured lines rather than guard_lines. There must be exactly two lines, carrying
// the padded WARN level, then the ERROR level, the guard's log target and a final newline.
TEST(GuardSequence, LogLevelsAndTargetAreTheGuards) {
  FakePlatform platform;
  platform.desktop = false;
  CapturedLog log;
  ASSERT_EQ(ensure_webview2_runtime(platform, app_key).exit_code, 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN pellwick_webview2_guard::windows_impl: WebView2 runtime not detected silent=false\n"),
            std::string::npos);
  EXPECT_NE(
      lines[1].find("ERROR pellwick_webview2_guard::windows_impl: WebView2 runtime missing and no interactive desktop; "
                    "exiting\n"),
      std::string::npos);
}

}  // namespace
}  // namespace pv::webview2_guard
