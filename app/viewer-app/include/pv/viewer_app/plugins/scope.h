#pragma once
// The two scopes the plugins check their arguments against: the file-system scope (glob patterns
// over paths) and the opener's URL scope (wildcard patterns over the address text). A deny entry
// wins over an allow entry; an empty allow list allows nothing.
//
// Immutable once made; any thread may use them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::plugins {

// Glob options of a path pattern.
struct GlobOptions {
  // When true, a wildcard never matches the leading "." of a name (".cache" needs a literal ".").
  // The application's file-system settings turn this off, so "**" covers dot names too.
  bool require_literal_leading_dot = false;
};

// Whether `path` matches the glob `pattern`. Both are split at "/": a pattern part "**" matches
// any number of path parts (none included); within one part "*" matches any run of characters,
// "?" one character, "[abc]" / "[a-z]" / "[!abc]" one character of (not of) a set, and "\" makes
// the next character literal. Wildcards never match "/". Case-sensitive.
bool glob_match(std::string_view pattern, std::string_view path, GlobOptions options = {});

// "forbidden path: {path}"
std::string forbidden_path_text(std::string_view path);

class FsScope {
 public:
  FsScope() = default;
  FsScope(std::vector<std::string> allow, std::vector<std::string> deny, GlobOptions options)
      : allow_(std::move(allow)), deny_(std::move(deny)), options_(options) {}

  // The application's scope: allow "**", deny nothing, dot names included.
  static FsScope allow_everything();

  // Whether the (already resolved) absolute path is inside the scope.
  [[nodiscard]] bool allows(std::string_view resolved) const;

  // Resolves `path` for a file-system call and checks it: the path must be absolute; "." and ".."
  // parts are resolved lexically and, for the part of the path that exists, symbolic links are
  // followed, so neither "/allowed/../elsewhere" nor a link out of an allowed folder escapes a
  // narrower scope. Returns the path as given (lexically normalised) when allowed; otherwise fails
  // with "forbidden path: {path}" naming the path as the page gave it.
  [[nodiscard]] Result<std::filesystem::path> check(std::string_view path) const;

  [[nodiscard]] const std::vector<std::string>& allow() const { return allow_; }
  [[nodiscard]] const std::vector<std::string>& deny() const { return deny_; }

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  GlobOptions options_;
};

// Whether the address text matches a URL pattern: "*" matches any run of characters ("/"
// included), "?" one character; everything else is literal and case-sensitive, except that the
// scheme (up to the first ":") is compared without regard to case.
bool url_pattern_match(std::string_view pattern, std::string_view url);

// "Not allowed to open url {url}"
std::string url_not_allowed_text(std::string_view url);

class UrlScope {
 public:
  UrlScope() = default;
  UrlScope(std::vector<std::string> allow, std::vector<std::string> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}

  // The opener's scope of the application: mailto:*, tel:*, http://*, https://*.
  static UrlScope application_default();

  [[nodiscard]] bool allows(std::string_view url) const;
  // Fails with "Not allowed to open url {url}".
  [[nodiscard]] Result<void> check(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

}  // namespace pv::viewer_app::plugins
