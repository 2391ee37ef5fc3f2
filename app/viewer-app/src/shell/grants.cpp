/*
 * Holds the fixed permission table for plugin commands and decides whether a call may run.
 * build_application_table turns the constant list into keys of the form plugin_prefix, module,
 * bar, command, with entries for the main window, and adds global scopes for fs and opener.
 * check_command looks an id up and keeps the entries whose window or webview patterns glob-match
 * the caller. It allows the call when any entry remains; ids without the prefix pass as the app's
 * own commands.
 */
#include "pv/viewer_app/shell/grants.h"

#include <utility>

namespace pv::viewer_app::shell {

namespace {

struct Granted {
  std::string_view module;
  std::string_view command;
  int entries;  // how many permissions grant it
};

// The resolved grants of the one capability (window "main", local pages): the built-in modules'
// default sets, the window additions, and the plugins' defaults and single-command permissions.
// A command two permissions grant has two entries.
constexpr Granted kGranted[] = {
    {"app", "bundle_type", 1},
    {"app", "identifier", 1},
    {"app", "name", 1},
    {"app", "register_listener", 1},
    {"app", "remove_listener", 1},
    {"app", "version", 1},
    {"app", "shell_version", 1},
    {"event", "emit", 1},
    {"event", "emit_to", 1},
    {"event", "listen", 1},
    {"event", "unlisten", 1},
    {"window", "available_monitors", 1},
    {"window", "current_monitor", 1},
    {"window", "cursor_position", 1},
    {"window", "get_all_windows", 1},
    {"window", "inner_position", 1},
    {"window", "inner_size", 1},
    {"window", "internal_toggle_maximize", 1},
    {"window", "is_always_on_top", 1},
    {"window", "is_closable", 1},
    {"window", "is_decorated", 1},
    {"window", "is_enabled", 1},
    {"window", "is_focused", 1},
    {"window", "is_fullscreen", 2},
    {"window", "is_maximizable", 1},
    {"window", "is_maximized", 2},
    {"window", "is_minimizable", 1},
    {"window", "is_minimized", 1},
    {"window", "is_resizable", 1},
    {"window", "is_visible", 1},
    {"window", "maximize", 1},
    {"window", "monitor_from_point", 1},
    {"window", "outer_position", 1},
    {"window", "outer_size", 1},
    {"window", "primary_monitor", 1},
    {"window", "scale_factor", 1},
    {"window", "set_fullscreen", 1},
    {"window", "theme", 1},
    {"window", "title", 1},
    {"webview", "get_all_webviews", 1},
    {"webview", "internal_toggle_devtools", 1},
    {"webview", "webview_position", 1},
    {"webview", "webview_size", 1},
    {"path", "basename", 1},
    {"path", "dirname", 1},
    {"path", "extname", 1},
    {"path", "is_absolute", 1},
    {"path", "join", 1},
    {"path", "normalize", 1},
    {"path", "resolve", 1},
    {"path", "resolve_directory", 1},
    {"image", "from_bytes", 1},
    {"image", "from_path", 1},
    {"image", "new", 1},
    {"image", "rgba", 1},
    {"image", "size", 1},
    {"resources", "close", 1},
    {"menu", "append", 1},
    {"menu", "create_default", 1},
    {"menu", "get", 1},
    {"menu", "insert", 1},
    {"menu", "is_checked", 1},
    {"menu", "is_enabled", 1},
    {"menu", "items", 1},
    {"menu", "new", 1},
    {"menu", "popup", 1},
    {"menu", "prepend", 1},
    {"menu", "remove", 1},
    {"menu", "remove_at", 1},
    {"menu", "set_accelerator", 1},
    {"menu", "set_as_app_menu", 1},
    {"menu", "set_as_help_menu_for_nsapp", 1},
    {"menu", "set_as_window_menu", 1},
    {"menu", "set_as_windows_menu_for_nsapp", 1},
    {"menu", "set_checked", 1},
    {"menu", "set_enabled", 1},
    {"menu", "set_icon", 1},
    {"menu", "set_text", 1},
    {"menu", "text", 1},
    {"tray", "get_by_id", 1},
    {"tray", "new", 1},
    {"tray", "remove_by_id", 1},
    {"tray", "set_icon", 1},
    {"tray", "set_icon_as_template", 1},
    {"tray", "set_menu", 1},
    {"tray", "set_show_menu_on_left_click", 1},
    {"tray", "set_temp_dir_path", 1},
    {"tray", "set_title", 1},
    {"tray", "set_tooltip", 1},
    {"tray", "set_visible", 1},
    {"dialog", "message", 1},
    {"dialog", "open", 1},
    {"dialog", "save", 1},
    {"fs", "copy_file", 1},
    {"fs", "exists", 2},
    {"fs", "lstat", 1},
    {"fs", "mkdir", 2},
    {"fs", "open", 2},
    {"fs", "read", 1},
    {"fs", "read_dir", 2},
    {"fs", "read_file", 2},
    {"fs", "read_text_file", 2},
    {"fs", "read_text_file_lines", 1},
    {"fs", "read_text_file_lines_next", 1},
    {"fs", "remove", 1},
    {"fs", "rename", 1},
    {"fs", "seek", 1},
    {"fs", "stat", 1},
    {"fs", "write", 2},
    {"fs", "write_file", 1},
    {"fs", "write_text_file", 1},
    // Listed by the file-system defaults among their commands; they name no command.
    {"fs", "scope-app-index", 1},
    {"fs", "scope-app-recursive", 1},
    {"opener", "open_url", 1},
    {"opener", "reveal_item_in_dir", 1},
    {"process", "exit", 1},
    {"process", "restart", 2},
    {"updater", "check", 1},
    {"updater", "download", 1},
    {"updater", "download_and_install", 1},
    {"updater", "install", 1},
};

GrantTable build_application_table() {
  GrantTable table;
  for (const auto& g : kGranted) {
    // Builds the same key shape that split_plugin_id takes apart.
    std::string key(plugin_prefix);
    key.append(g.module).append("|").append(g.command);
    // Adds one identical entry per permission, so a command listed with 2 gets two entries and
    // check_command may report both as matching.
    for (int i = 0; i < g.entries; ++i) table.allow(key, GrantEntry{{"main"}, {}, std::nullopt, true});
  }
  // The file-system plugin's global scope allows the path pattern "**"; a module without a global
  // scope gets the empty scope from global_scope.
  table.set_global_scope("fs", Scope{{json::Value(json::Object{{"path", "**"}})}, {}});
  // The opener's global scope lists four URL patterns: mail, telephone, plain and secure web
  // links.
  table.set_global_scope("opener", Scope{{
                                             json::Value(json::Object{{"url", "mailto:*"}}),
                                             json::Value(json::Object{{"url", "tel:*"}}),
                                             json::Value(json::Object{{"url", "http://*"}}),
                                             json::Value(json::Object{{"url", "https://*"}}),
                                         },
                                         {}});
  return table;
}

}  // namespace

const GrantTable& GrantTable::application() {
  // Built on first use; C++ initialises a local static once, even with concurrent first calls, and
  // every caller shares it.
  static const GrantTable table = build_application_table();
  return table;
}

const std::vector<GrantEntry>* GrantTable::allowed(std::string_view key) const {
  auto it = allowed_.find(key);
  // Null means no permission names the id, which check_command reads as no grant.
  return it == allowed_.end() ? nullptr : &it->second;
}

const Scope& GrantTable::global_scope(std::string_view module) const {
  // A shared empty scope lets callers take a reference even for a module with no global scope.
  static const Scope empty;
  auto it = scopes_.find(module);
  return it == scopes_.end() ? empty : it->second;
}

std::string not_allowed_text(std::string_view id) {
  std::string out = "Command ";
  out.append(id).append(" not allowed by ACL");
  return out;
}

// After the prefix, splits at the first bar, so "fs|read_file" gives fs and read_file; a missing
// prefix or bar gives nullopt, and both parts view the caller's string.
std::optional<PluginId> split_plugin_id(std::string_view id) {
  if (!id.starts_with(plugin_prefix)) return std::nullopt;
  id.remove_prefix(plugin_prefix.size());
  const auto bar = id.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginId{id.substr(0, bar), id.substr(bar + 1)};
}

// A glob match in which "*" spans any run of characters, including none, "?" matches one
// character, and every other character must match exactly.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point for the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and the label position, first letting the star match nothing.
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // After a mismatch, the last star absorbs one more character and matching resumes just after
      // it. For pattern "m*n" and "main": m matches, the star marks l=1, and n fails against a and
      // i before it matches at l=3.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

GrantDecision check_command(const GrantTable& table, std::string_view id, const CallOrigin& origin) {
  // Ids without the plugin prefix are not looked up: they come back as own_command with no
  // entries.
  if (!id.starts_with(plugin_prefix)) return GrantDecision{GrantDecision::Kind::own_command, {}};
  GrantDecision decision;
  const auto* entries = table.allowed(id);
  // An id that no permission names keeps the default-built decision, with nothing in matching.
  if (entries == nullptr) return decision;
  for (const auto& e : *entries) {
    // Entries marked local_only skip calls from origins that are not local.
    if (e.local_only && !origin.local) continue;
    bool matched = false;
    // An entry matches if any window pattern fits the window label or any webview pattern fits the
    // webview label.
    for (const auto& w : e.windows) matched = matched || label_matches(w, origin.window_label);
    for (const auto& v : e.webviews) matched = matched || label_matches(v, origin.webview_label);
    if (matched) decision.matching.push_back(&e);
  }
  // Kind becomes allowed only when at least one entry matched; matching holds pointers into the
  // table's entries, so the table must outlive the decision.
  if (!decision.matching.empty()) decision.kind = GrantDecision::Kind::allowed;
  return decision;
}

}  // namespace pv::viewer_app::shell
