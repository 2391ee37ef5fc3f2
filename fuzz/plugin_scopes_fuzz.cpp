// The plugins' checks of page input: the first byte picks the reader, the rest is the input.
//   0: glob pattern "\n" path           3: path texts (normalize, join, dirname, basename, extname)
//   1: a path against the fs scopes     4: minisign key and signature texts
//   2: an address against the URL scope 5: an update manifest
// Nothing may crash, hang or allocate without bound, and the properties below must hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pv/viewer_app/plugins/minisign.h"
#include "pv/viewer_app/plugins/paths.h"
#include "pv/viewer_app/plugins/scope.h"
#include "pv/viewer_app/plugins/updater.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s fails for %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool has_wildcard(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pv::viewer_app::plugins;
  if (size == 0 || size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      const std::size_t nl = input.find('\n');
      const std::string_view pattern = input.substr(0, nl);
      const std::string_view path = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
      const bool dots = (data[0] / 6) % 2 == 1;
      const bool matched = glob_match(pattern, path, GlobOptions{dots});
      if (!has_wildcard(pattern)) check(matched == (pattern == path), "a literal pattern matches only itself", input);
      check(glob_match("**", path, GlobOptions{false}), "** matches every path", input);
      break;
    }
    case 1: {
      const auto everything = FsScope::allow_everything().check(input);
      const bool absolute = !input.empty() && input.front() == '/' && input.find('\0') == std::string_view::npos;
      check(static_cast<bool>(everything) == absolute, "allow-everything takes every absolute path", input);
      if (everything) {
        const std::string s = everything->string();
        check(s.find("//") == std::string::npos && s.find("/./") == std::string::npos &&
                  s.find("/../") == std::string::npos && !s.ends_with("/..") && !s.ends_with("/."),
              "a checked path is normalised", input);
      }
      // A scope below a folder never lets ".." climb out of it.
      const FsScope narrow({"/srv/pv-fuzz/**"}, {}, GlobOptions{false});
      if (auto inside = narrow.check(input)) {
        check(inside->string() == "/srv/pv-fuzz" || inside->string().starts_with("/srv/pv-fuzz/"), "stays inside",
              input);
      }
      break;
    }
    case 2: {
      const bool allowed = UrlScope::application_default().allows(input);
      if (allowed) {
        check(starts_with_ci(input, "mailto:") || starts_with_ci(input, "tel:") || starts_with_ci(input, "http://") ||
                  starts_with_ci(input, "https://"),
              "only the four schemes open", input);
      }
      break;
    }
    case 3: {
      const std::string once = normalize_path(input);
      check(normalize_path(once) == once, "normalising is idempotent", input);
      (void)join_paths({std::string(input), std::string(input)});
      (void)resolve_paths({std::string(input)}, "/cwd");
      (void)dirname_of(input);
      (void)basename_of(input, ".x");
      (void)extname_of(input);
      break;
    }
    case 4: {
      (void)parse_minisign_public_key(input);
      (void)parse_minisign_signature(input);
      break;
    }
    case 5: {
      (void)read_update_manifest(input, "linux-x86_64", "0.7.1");
      break;
    }
  }
  return 0;
}
