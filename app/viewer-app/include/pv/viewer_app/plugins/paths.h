#pragma once
// The path module's logic: the user's folders on Linux (XDG base and user directories, the
// application's own folders named by its identifier) and the text operations on paths (join,
// normalize, resolve, dirname, basename, extname, is_absolute). Paths are POSIX texts; every
// operation is lexical (no file is looked at) except resolve_directory, which reads the
// environment and the user-dirs file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::plugins {

// The folders the page may ask for, numbered as the front end's shell module numbers them.
enum class BaseDirectory : std::uint8_t {
  audio = 1,
  cache = 2,
  config = 3,
  data = 4,
  local_data = 5,
  document = 6,
  download = 7,
  picture = 8,
  public_share = 9,
  video = 10,
  resource = 11,
  temp = 12,
  app_config = 13,
  app_data = 14,
  app_local_data = 15,
  app_cache = 16,
  app_log = 17,
  desktop = 18,
  executable = 19,
  font = 20,
  home = 21,
  runtime = 22,
  template_dir = 23,
};

std::optional<BaseDirectory> base_directory_from_number(std::uint64_t n);

// What folder resolution reads: the environment (XDG variables, HOME, TMPDIR), the user database's
// home folder as the last fallback, and the running executable's folder. Tests supply their own.
struct PathEnvironment {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::optional<std::string>()> passwd_home;  // the user database's home folder
  std::function<std::optional<std::string>()> executable_dir;
  std::string identifier;  // the application identifier ("com.pellwick.viewer")
  unsigned user_id = 0;    // names the user's own temporary folder

  // The process's own environment and the application's identifier.
  static PathEnvironment process();
};

// The folder for `dir`:
//  - home: $HOME, else the user database's home folder;
//  - config / data / local data / cache: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_DATA_HOME,
//    $XDG_CACHE_HOME when absolute, else ~/.config, ~/.local/share, ~/.local/share, ~/.cache;
//  - the application's folders: those with the identifier appended (log: app data + "/logs");
//  - desktop, documents, downloads, music, pictures, public, templates, videos: the entry of
//    $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop"), else ~/Desktop,
//    ~/Documents, ~/Downloads, ~/Music, ~/Pictures, ~/Public, ~/Templates, ~/Videos;
//  - temp: the user's own folder "pellwick-<user id>" in $TMPDIR when absolute, else in /tmp (the
//    system's temporary folder is shared by every user; see pv/viewer_app/private_folder.h);
//  - runtime: $XDG_RUNTIME_DIR (fails when unset);
//  - executable: $XDG_BIN_HOME, else ~/.local/bin; font: the data folder + "/fonts";
//  - resource: the folder of the running executable.
// Fails with "unknown path" when the folder cannot be worked out (no home folder at all).
Result<std::string> resolve_directory(BaseDirectory dir, const PathEnvironment& env);

// The user-dirs file's entry for a name ("DOWNLOAD"), with "$HOME" expanded; nullopt when absent,
// relative or malformed. Exposed for tests.
std::optional<std::string> parse_user_dirs(std::string_view file_text, std::string_view name, std::string_view home);

// "." and empty parts dropped, ".." taking away the part before it (above the root it vanishes;
// at the start of a relative path it stays), "/" runs collapsed, no trailing "/". The empty text
// normalises to ".".
std::string normalize_path(std::string_view path);
// The parts joined with "/" and normalised; empty parts are skipped. An absolute part does not
// restart the path ("a" and "/b" join to "a/b").
std::string join_paths(const std::vector<std::string>& parts);
// The parts joined from right to left until one is absolute, then onto `cwd` when none is, and
// normalised: always an absolute path.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);
bool is_absolute_path(std::string_view path);
// The folder part: "/a/b" -> "/a", "/a" -> "/", "a/b" -> "a", "a" -> ".". The root and the empty
// path fail with "Couldn't get the parent directory".
Result<std::string> dirname_of(std::string_view path);
// The last part, without `ext` when it ends with it and is longer. The root fails with
// "Couldn't get the basename".
Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
// The extension without its dot ("a.tar.gz" -> "gz"); a name without one, or whose only dot is its
// first character (".bashrc"), fails with "Couldn't get the extension of the file".
Result<std::string> extname_of(std::string_view path);

}  // namespace pv::viewer_app::plugins
