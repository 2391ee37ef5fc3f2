/*
 * Tests the log folder choice and the colour switch, both of which read the environment through an
 * injected EnvLookup, and the forwarding of GLib log calls into the process-wide logger. fake_env
 * answers from a fixed map, so an unset variable and one set to an empty string stay distinct. The
 * forwarding test installs a logger with an in-memory output and a per-domain filter, then
 * compares each forwarded line's level, domain and text.
 */
#include "pv/viewer_app/log_setup.h"

#include <glib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pv/base/log.h"

namespace {

using pv::viewer_app::EnvLookup;

// The map is moved into the lambda, so each lookup searches its own copy; a name not in it gives
// nullopt.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Order: LOCALAPPDATA whenever present, even empty; then an absolute XDG_STATE_HOME; then
// .local/state under HOME, even an empty HOME; then a per-user folder named with the effective
// user id, under TMPDIR or, when that is empty or unset, under /tmp.
TEST(LogSetup, FolderFollowsLocalAppDataThenTheStateFolderThenTheTemporaryFolder) {
  // The effective user id is read here so the expected temporary paths match the user running the
  // test.
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;
  } cases[] = {
      {{{"LOCALAPPDATA", "/data/local"}, {"HOME", "/home/u"}}, "/data/local/Pellwick"},
      // Present but empty: the relative folder in the working directory.
      {{{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}}, "Pellwick"},
      {{{"LOCALAPPDATA", "/data/local"}, {"XDG_STATE_HOME", "/st"}}, "/data/local/Pellwick"},
      {{{"XDG_STATE_HOME", "/home/u/state"}, {"HOME", "/home/u"}}, "/home/u/state/Pellwick"},
      // Empty or relative: not a state folder, so the one under the home folder.
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/state/Pellwick"},
      {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}}, "/home/u/.local/state/Pellwick"},
      {{{"HOME", "/home/u"}, {"TMPDIR", "/scratch"}}, "/home/u/.local/state/Pellwick"},
      {{{"HOME", ""}}, ".local/state/Pellwick"},
      {{{"XDG_STATE_HOME", "/st"}, {"TMPDIR", "/scratch"}}, "/st/Pellwick"},
      // The user's own folder in the shared temporary folder.
      {{{"TMPDIR", "/scratch"}}, "/scratch/pellwick-" + uid + "/Pellwick"},
      {{{"TMPDIR", ""}}, "/tmp/pellwick-" + uid + "/Pellwick"},
      {{}, "/tmp/pellwick-" + uid + "/Pellwick"},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::viewer_app::log_folder(fake_env(c.env)).string(), c.folder);
}

// Any non-empty NO_COLOR turns colours off, even "0"; unset or empty leaves them on.
TEST(LogSetup, ColoursUnlessNoColorIsNonEmpty) {
  EXPECT_TRUE(pv::viewer_app::stderr_colours(fake_env({})));
  EXPECT_TRUE(pv::viewer_app::stderr_colours(fake_env({{"NO_COLOR", ""}})));
  EXPECT_FALSE(pv::viewer_app::stderr_colours(fake_env({{"NO_COLOR", "1"}})));
  EXPECT_FALSE(pv::viewer_app::stderr_colours(fake_env({{"NO_COLOR", "0"}})));
}

// Only this test installs the process-wide logger and GLib's writer.
TEST(LogSetup, GlibMessagesReachTheLoggerUnderTheirDomainAndPassTheFilter) {
  auto out = std::make_shared<pv::log::MemoryOutput>();
  // The filter passes info and above in every domain, and debug as well for the Gtk domain.
  ASSERT_TRUE(pv::log::install(std::make_unique<pv::log::Logger>(*pv::log::Filter::parse("info,Gtk=debug"),
                                                                 std::vector<std::shared_ptr<pv::log::Output>>{out})));
  ASSERT_TRUE(pv::viewer_app::install_glib_log_forwarding());
  auto again = pv::viewer_app::install_glib_log_forwarding();
  ASSERT_FALSE(again);  // a second GLib writer would abort the process; ours refuses instead
  EXPECT_EQ(again.error().to_string(), "GLib log forwarding is already installed");

  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "watch failed: %s", "no such file");
  // Debug in a domain left at info is dropped, so it has no expected line below.
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "dropped by the filter");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "passes: Gtk is at debug");
  // As the expected lines show, CRITICAL arrives as ERROR, MESSAGE as INFO, and a null domain as
  // glib.
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log_structured("WebKit", G_LOG_LEVEL_MESSAGE, "MESSAGE", "structured %d", 7);
  g_log(nullptr, G_LOG_LEVEL_INFO, "no domain");
  // Logged from a second thread, the message must still reach the same logger.
  std::thread([] { g_log("Gdk", G_LOG_LEVEL_MESSAGE, "from another thread"); }).join();

  auto lines = out->lines();
  std::vector<std::string> tails;
  // Cutting after the first space drops the time; levels are padded to five characters, hence the
  // leading space before WARN and INFO.
  for (const auto& line : lines) tails.push_back(line.substr(line.find(' ') + 1));  // without the time
  EXPECT_EQ(tails, (std::vector<std::string>{
                       " WARN GLib-GIO: watch failed: no such file\n",
                       "DEBUG Gtk: passes: Gtk is at debug\n",
                       "ERROR Gtk: assertion failed\n",
                       " INFO WebKit: structured 7\n",
                       " INFO glib: no domain\n",
                       " INFO Gdk: from another thread\n",
                   }));
}

}  // namespace
