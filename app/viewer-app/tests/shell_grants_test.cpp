// The grant table of the front end and the check in front of every plugin command.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pv/viewer_app/shell/grants.h"

namespace pv::viewer_app::shell {
namespace {

// The origin most cases use. It is local (the third field, which remote below sets to false), and
// its second field is what entries' webview patterns are matched against (see the table built at
// 175).
const CallOrigin kMain{"main", "main", true};

TEST(GrantTable, HoldsTheResolvedCommandsWithTheirEntryCounts) {
  const auto& allowed = GrantTable::application().allowed_commands();
  std::size_t commands = 0;
  std::size_t entries = 0;
  for (const auto& [key, list] : allowed) {
    // The two scope keys sit in the table beside the commands but are not commands: 121 keys minus
    // these 2 gives the 119 commands.
    if (!key.ends_with("scope-app-index") && !key.ends_with("scope-app-recursive")) ++commands;
    entries += list.size();
    for (const auto& e : list) {
      // Every entry names only the main window, no webview, no scope id and local pages only. This
      // is why a second window or a remote page is refused every plugin command further down.
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
      EXPECT_FALSE(e.scope_id.has_value()) << key;
      EXPECT_TRUE(e.local_only) << key;
    }
  }
  EXPECT_EQ(commands, 119u);
  EXPECT_EQ(allowed.size(), 121u);
  // 121 keys plus one extra entry for each of the ten keys listed with 2 in the map below gives
  // 131.
  EXPECT_EQ(entries, 131u);  // ten commands are granted twice

  // Keys with one entry are mixed in so that both counts are checked; a null list from allowed()
  // would mean the key is missing from the table.
  const std::map<std::string, std::size_t> twice = {
      {"plugin:window|is_fullscreen", 2}, {"plugin:window|is_maximized", 2}, {"plugin:fs|exists", 2},
      {"plugin:fs|mkdir", 2},             {"plugin:fs|open", 2},             {"plugin:fs|read_dir", 2},
      {"plugin:fs|read_file", 2},         {"plugin:fs|read_text_file", 2},   {"plugin:fs|write", 2},
      {"plugin:process|restart", 2},      {"plugin:fs|read", 1},             {"plugin:app|version", 1},
      {"plugin:fs|scope-app-index", 1},   {"plugin:fs|scope-app-recursive", 1},
  };
  for (const auto& [key, n] : twice) {
    const auto* list = GrantTable::application().allowed(key);
    ASSERT_NE(list, nullptr) << key;
    EXPECT_EQ(list->size(), n) << key;
  }
}

TEST(GrantTable, CarriesTheFileSystemAndOpenerScopes) {
  const auto& table = GrantTable::application();
  // The file-system scope holds one allow pattern, "**", and no deny.
  const Scope& fs = table.global_scope("fs");
  ASSERT_EQ(fs.allow.size(), 1u);
  EXPECT_EQ(fs.allow[0], json::Value(json::Object{{"path", "**"}}));
  EXPECT_TRUE(fs.deny.empty());
  const Scope& opener = table.global_scope("opener");
  std::vector<std::string> urls;
  // Each opener allow entry is an object with a url member; comparing the vectors also checks
  // their order.
  for (const auto& v : opener.allow) urls.push_back(v.find("url")->as_string());
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
  // The dialog scope is present but allows nothing.
  EXPECT_TRUE(table.global_scope("dialog").allow.empty());
}

// Ids that start with exactly "plugin:" are checked against the table and its window and origin
// rules; any other id, even a wrong-case prefix or an unknown name, is passed on as own_command.
// Plugin ids without a module and a command ("plugin:window", "plugin:") are refused.
TEST(GrantCheck, DecidesByTableWindowAndOrigin) {
  using K = GrantDecision::Kind;
  struct Case {
    std::string id;
    CallOrigin origin;
    K expected;
  };
  const CallOrigin second{"second", "second", true};
  const CallOrigin remote{"main", "main", false};
  const Case cases[] = {
      {"plugin:window|set_fullscreen", kMain, K::allowed},
      {"plugin:window|maximize", kMain, K::allowed},
      {"plugin:window|minimize", kMain, K::refused},
      {"plugin:window|close", kMain, K::refused},
      {"plugin:window|hide", kMain, K::refused},
      {"plugin:window|set_size", kMain, K::refused},
      {"plugin:window|create", kMain, K::refused},
      {"plugin:webview|create_webview", kMain, K::refused},
      {"plugin:fs|watch", kMain, K::refused},
      {"plugin:fs|create", kMain, K::refused},
      {"plugin:fs|truncate", kMain, K::refused},
      {"plugin:fs|copy_file", kMain, K::allowed},
      {"plugin:fs|remove", kMain, K::allowed},
      {"plugin:opener|open_url", kMain, K::allowed},
      {"plugin:opener|open_path", kMain, K::refused},
      {"plugin:event|listen", kMain, K::allowed},
      {"plugin:app|shell_version", kMain, K::allowed},
      {"plugin:process|restart", kMain, K::allowed},
      {"plugin:nosuchmodule|x", kMain, K::refused},
      {"plugin:window", kMain, K::refused},
      {"plugin:", kMain, K::refused},
      {"PLUGIN:window|maximize", kMain, K::own_command},  // not the prefix: an own command's name
      {"multi_open", kMain, K::own_command},
      {"log_diagnostic", kMain, K::own_command},
      {"no_such_command", kMain, K::own_command},
      // A second window gets no plugin command at all, and neither does a page from elsewhere.
      {"plugin:window|set_fullscreen", second, K::refused},
      {"plugin:event|listen", second, K::refused},
      {"plugin:window|set_fullscreen", remote, K::refused},
      {"multi_open", second, K::own_command},
  };
  for (const auto& c : cases) {
    const auto d = check_command(GrantTable::application(), c.id, c.origin);
    EXPECT_EQ(d.kind, c.expected) << c.id << " from " << c.origin.window_label << (c.origin.local ? "" : " (remote)");
    // An allowed decision must carry the entries that matched: is_maximized has two entries, so
    // both come back.
    if (d.kind == K::allowed) {
      EXPECT_FALSE(d.matching.empty()) << c.id;
    }
  }
  const auto twice = check_command(GrantTable::application(), "plugin:window|is_maximized", kMain);
  EXPECT_EQ(twice.matching.size(), 2u);
}

// Traced from the rows: "*" matches any run of characters, including none; "?" matches exactly one
// character; the whole label must match, so "main" does not match "main2" or "mai".
TEST(GrantCheck, WindowPatternsAreGlobs) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},   {"*", "anything", true},
      {"*", "", true},          {"ma*", "main", true},    {"m?in", "main", true},   {"m?in", "mn", false},
      {"*n", "main", true},     {"*x*", "main", false},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;

  // A hand-built table: an entry matches when the window label fits one of its window patterns or
  // the second origin field fits one of its webview patterns. The last call fits neither.
  GrantTable table;
  table.allow("plugin:x|y", GrantEntry{{"tool-*"}, {"inspector"}, std::nullopt, true});
  EXPECT_EQ(check_command(table, "plugin:x|y", {"tool-1", "", true}).kind, GrantDecision::Kind::allowed);
  EXPECT_EQ(check_command(table, "plugin:x|y", {"other", "inspector", true}).kind, GrantDecision::Kind::allowed);
  EXPECT_EQ(check_command(table, "plugin:x|y", {"other", "other", true}).kind, GrantDecision::Kind::refused);
}

TEST(GrantCheck, TheRefusalNamesTheCommand) {
  // The refusal text names the full id as the page sent it.
  EXPECT_EQ(not_allowed_text("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
  // The module is the text between "plugin:" and "|", and the command is everything after it. An
  // id without the prefix gives nothing.
  const auto id = split_plugin_id("plugin:fs|read_text_file_lines_next");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->module, "fs");
  EXPECT_EQ(id->command, "read_text_file_lines_next");
  EXPECT_FALSE(split_plugin_id("fs|read"));
}

}  // namespace
}  // namespace pv::viewer_app::shell
