/*
 * Computes the folders the path module hands out and the path text operations behind its commands.
 * resolve_directory takes a folder kind and a PathEnvironment, which holds the environment
 * lookups, user id, executable folder and app identifier. PathEnvironment::process fills these
 * from the running process; other environments can be passed in their place. Folders come from
 * absolute XDG variables, then from user-dirs.dirs for the user folders, and otherwise from fixed
 * names under the home folder. The pure string functions normalize, join, resolve and split paths.
 * They never touch the file system.
 */
#include "pv/viewer_app/plugins/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "pv/viewer_app/private_folder.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app::plugins {
namespace {

// Every slash ends a part, so empty parts appear: "/a//b/" gives "", "a", "", "b", "". The empty
// string gives one empty part.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t slash = s.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    out.push_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A variable is used only when it is set, non-empty and absolute; a relative value counts as
// unset.
std::optional<std::string> absolute_env(const PathEnvironment& env, const char* name) {
  auto v = env.getenv ? env.getenv(name) : std::nullopt;
  if (v && !v->empty() && v->front() == '/') return v;
  return std::nullopt;
}

// An empty HOME counts as unset and falls through to the passwd entry.
std::optional<std::string> home_dir(const PathEnvironment& env) {
  if (auto h = env.getenv ? env.getenv("HOME") : std::nullopt; h && !h->empty()) return h;
  if (env.passwd_home) return env.passwd_home();
  return std::nullopt;
}

struct UserDir {
  BaseDirectory dir;
  std::string_view key;       // XDG_<key>_DIR
  std::string_view fallback;  // below the home folder
};
// Only these eight folders are looked up in user-dirs.dirs. resolve_directory reaches this table
// only for kinds its switch does not return for.
constexpr std::array<UserDir, 8> user_dirs{{
    {BaseDirectory::desktop, "DESKTOP", "Desktop"},
    {BaseDirectory::document, "DOCUMENTS", "Documents"},
    {BaseDirectory::download, "DOWNLOAD", "Downloads"},
    {BaseDirectory::audio, "MUSIC", "Music"},
    {BaseDirectory::picture, "PICTURES", "Pictures"},
    {BaseDirectory::public_share, "PUBLICSHARE", "Public"},
    {BaseDirectory::template_dir, "TEMPLATES", "Templates"},
    {BaseDirectory::video, "VIDEOS", "Videos"},
}};

// A file that cannot be opened reads as empty text, which parse_user_dirs treats as having no
// entries.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Error unknown_path() { return Error("unknown path"); }

}  // namespace

std::optional<BaseDirectory> base_directory_from_number(std::uint64_t n) {
  // Numbers outside 1 to 23 are refused. Any number inside the range is cast straight to the enum,
  // so the range has to match its values.
  if (n < 1 || n > 23) return std::nullopt;
  return static_cast<BaseDirectory>(n);
}

PathEnvironment PathEnvironment::process() {
  PathEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  };
  env.passwd_home = []() -> std::optional<std::string> {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buf{};
    // Only an absolute home folder from the passwd entry is accepted.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
        pw.pw_dir[0] == '/') {
      return std::string(pw.pw_dir);
    }
    return std::nullopt;
  };
  // This is the effective user id, while passwd_home looks up the real user id.
  env.user_id = ::geteuid();
  env.executable_dir = []() -> std::optional<std::string> {
    std::error_code ec;
    // The parent of the /proc/self/exe link target is used; if the link can't be read, there is no
    // resource folder.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path().string();
  };
  env.identifier = std::string(app_identifier);
  return env;
}

std::optional<std::string> parse_user_dirs(std::string_view file_text, std::string_view name, std::string_view home) {
  // For example, the name "MUSIC" gives the key "XDG_MUSIC_DIR".
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < file_text.size()) {
    std::size_t eol = file_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = file_text.size();
    std::string_view line = file_text.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // The key must start the line, after leading blanks, and be followed directly by '=' and a
    // double-quoted value. Other lines are skipped.
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    if (line.size() < 2 || line.front() != '"') continue;
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    std::string out;
    // For "$HOME" only the exact word is replaced. "$HOME/Music" under /home/u gives
    // "/home/u/Music", while "$HOMEX" is skipped.
    if (value.substr(0, 5) == "$HOME") {
      const std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      out = std::string(home) + std::string(rest);
    } else if (!value.empty() && value.front() == '/') {
      out = std::string(value);
    } else {
      continue;
    }
    // xdg-user-dirs writes "$HOME/" for a disabled folder: it means the home folder itself.
    found = normalize_path(out);
  }
  // found is overwritten by each valid line, so the last matching line in the file wins.
  return found;
}

Result<std::string> resolve_directory(BaseDirectory dir, const PathEnvironment& env) {
  // Home comes from HOME first, then the passwd entry. Every kind based under home fails with
  // "unknown path" when neither gives one.
  const auto home = home_dir(env);
  auto under_home = [&](std::string_view rel) -> Result<std::string> {
    if (!home) return fail(unknown_path());
    return normalize_path(*home + "/" + std::string(rel));
  };
  // An absolute variable wins. Otherwise the fallback is taken under home, for example ".config"
  // gives "/home/u/.config".
  auto xdg = [&](const char* var, std::string_view fallback) -> Result<std::string> {
    if (auto v = absolute_env(env, var)) return normalize_path(*v);
    return under_home(fallback);
  };
  // A failed base passes through unchanged. With home /home/u, no XDG_DATA_HOME, identifier "x"
  // and the app_log kind, this yields "/home/u/.local/share/x/logs".
  auto app = [&](Result<std::string> base, std::string_view suffix = {}) -> Result<std::string> {
    if (!base) return base;
    std::string out = *base + "/" + env.identifier;
    if (!suffix.empty()) out.append("/").append(suffix);
    return out;
  };
  switch (dir) {
    case BaseDirectory::home:
      if (!home) return fail(unknown_path());
      return normalize_path(*home);
    case BaseDirectory::config:
      return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::data:
    case BaseDirectory::local_data:
      return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::cache:
      return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::app_config:
      return app(xdg("XDG_CONFIG_HOME", ".config"));
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data:
      return app(xdg("XDG_DATA_HOME", ".local/share"));
    case BaseDirectory::app_cache:
      return app(xdg("XDG_CACHE_HOME", ".cache"));
    case BaseDirectory::app_log:
      return app(xdg("XDG_DATA_HOME", ".local/share"), "logs");
    case BaseDirectory::temp: {
      // A relative or unset TMPDIR falls back to /tmp before the per-user folder is derived.
      const std::string base = absolute_env(env, "TMPDIR").value_or("/tmp");
      return normalize_path(user_temporary_folder(base, env.user_id));
    }
    case BaseDirectory::runtime:
      // There is no fallback for the runtime folder; without an absolute XDG_RUNTIME_DIR it fails.
      if (auto r = absolute_env(env, "XDG_RUNTIME_DIR")) return normalize_path(*r);
      return fail(unknown_path());
    case BaseDirectory::executable:
      return xdg("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::font: {
      auto data = xdg("XDG_DATA_HOME", ".local/share");
      if (!data) return data;
      // The data folder is already normalized, so appending "/fonts" keeps the result normalized.
      return *data + "/fonts";
    }
    case BaseDirectory::resource: {
      auto d = env.executable_dir ? env.executable_dir() : std::nullopt;
      if (!d) return fail(unknown_path());
      return *d;
    }
    default:
      break;
  }
  for (const UserDir& u : user_dirs) {
    if (u.dir != dir) continue;
    if (!home) return fail(unknown_path());
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    if (config) {
      // When the file or its entry is missing, the home-relative fallback from the table is used.
      if (auto found = parse_user_dirs(read_text(*config + "/user-dirs.dirs"), u.key, *home)) return *found;
    }
    return under_home(u.fallback);
  }
  // Kinds that neither the switch nor the table handle end here.
  return fail(unknown_path());
}

// Empty and "." parts are dropped. ".." removes the previous part. "/a/./b/../c//" gives "/a/c",
// "../x" stays "../x", "/.." gives "/" and "" gives ".".
std::string normalize_path(std::string_view path) {
  const bool absolute = is_absolute_path(path);
  std::vector<std::string_view> kept;
  for (std::string_view part : split(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." is kept only in relative paths with nothing left to remove, so leading ".." parts
      // pile up; above the root it is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped and a later absolute part does not restart the path. So {"/a","/b"}
// gives "/a/b" and {"a","","../b"} gives "b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string out;
  // Parts are walked from the last back to the first, and the walk stops at the first absolute
  // one. {"a","/b","c"} gives "/b/c". Without an absolute part, the result is placed under cwd.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    out = out.empty() ? *it : *it + "/" + out;
    if (is_absolute_path(*it)) return normalize_path(out);
  }
  return normalize_path(std::string(cwd) + (out.empty() ? "" : "/" + out));
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path is normalized first. "a" gives ".", "/a" gives "/" and "/a/b/.." gives "/". An empty
// path or the root fails.
Result<std::string> dirname_of(std::string_view path) {
  const std::string n = normalize_path(path);
  if (path.empty() || n == "/") return fail("Couldn't get the parent directory");
  const std::size_t slash = n.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return n.substr(0, slash);
}

Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext) {
  const std::string n = normalize_path(path);
  if (path.empty() || n == "/") return fail("Couldn't get the basename");
  std::string name = n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
  // The extension is stripped only when the name is longer than it. "file.txt" with ".txt" gives
  // "file", while ".txt" with ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return name;
}

Result<std::string> extname_of(std::string_view path) {
  auto name = basename_of(path);
  if (!name) return fail("Couldn't get the extension of the file");
  const std::size_t dot = name->rfind('.');
  // Names with no dot, a leading dot only (".bashrc") or a trailing dot ("a.") have no extension.
  // "a.tar.gz" gives "gz", without the dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return fail("Couldn't get the extension of the file");
  }
  return name->substr(dot + 1);
}

}  // namespace pv::viewer_app::plugins
