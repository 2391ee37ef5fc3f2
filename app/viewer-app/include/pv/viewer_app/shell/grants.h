#pragma once
// The grants of the front end: which "plugin:<module>|<command>" ids the page of a window may call,
// resolved when the application is built and consulted on every plugin call. The application's
// own commands (no "plugin:" prefix) need no grant.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::shell {

// One permission that grants a command. Every entry of the application's table applies to the
// window "main", names no web view, carries no command scope and is for local pages only.
struct GrantEntry {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  std::optional<std::string> scope_id;
  bool local_only = true;  // only pages the application serves itself
};

// Who is calling: the calling page's window and web view, and whether the page is one the
// application serves itself (the pv://localhost origin).
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;
};

class GrantTable {
 public:
  // The application's resolved table: 119 commands, the two scope keys of the file-system
  // plugin, no denied commands, the fs and opener global scopes.
  static const GrantTable& application();

  // The entries granting `key` ("plugin:fs|read"), or null when it is not granted.
  [[nodiscard]] const std::vector<GrantEntry>* allowed(std::string_view key) const;
  [[nodiscard]] const std::map<std::string, std::vector<GrantEntry>, std::less<>>& allowed_commands() const {
    return allowed_;
  }
  // The global scope of `module`; empty lists when it has none.
  [[nodiscard]] const Scope& global_scope(std::string_view module) const;

  void allow(std::string key, GrantEntry entry) { allowed_[std::move(key)].push_back(std::move(entry)); }
  void set_global_scope(std::string module, Scope scope) { scopes_[std::move(module)] = std::move(scope); }

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
  std::map<std::string, Scope, std::less<>> scopes_;
};

// "Command {id} not allowed by ACL"
std::string not_allowed_text(std::string_view id);

inline constexpr std::string_view plugin_prefix = "plugin:";

// A plugin id split into its module and command; nothing when `id` lacks the prefix or the "|".
struct PluginId {
  std::string_view module;
  std::string_view command;
};
std::optional<PluginId> split_plugin_id(std::string_view id);

// The decision for one call.
struct GrantDecision {
  enum class Kind : unsigned char { own_command, allowed, refused };
  Kind kind = Kind::refused;
  std::vector<const GrantEntry*> matching;  // for `allowed`: the entries that matched
};
GrantDecision check_command(const GrantTable& table, std::string_view id, const CallOrigin& origin);

// Glob match of a label against a window or web-view pattern: "*" any run, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace pv::viewer_app::shell
