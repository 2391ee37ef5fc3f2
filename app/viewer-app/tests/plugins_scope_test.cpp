/*
 * Checks the path and address matching behind the plugin scopes against tables of cases. Glob
 * patterns keep "*" and "?" within one path segment, let "**" span any number of segments, count
 * "?" as one character rather than one byte, and with dots literal stop wildcards from matching
 * names that begin with a dot. A file scope takes only absolute paths, resolves ".." and links
 * before matching, and lets its deny list win over its allow list. An address scope lets "*" cross
 * slashes, and its application default admits http, https, mailto and tel while refusing the other
 * schemes tried.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/scope.h"

namespace pv::viewer_app::plugins {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool dots_literal;
  bool match;
};

TEST(Glob, MatchesTheTable) {
  const GlobCase cases[] = {
      {"**", "/", false, true},
      {"**", "/home/ann/file.txt", false, true},
      {"**", "/home/ann/.cache/x", false, true},
      {"**", "/home/ann/.cache/x", true, false},
      {"/home/**", "/home", false, true},
      {"/home/**", "/home/ann/a/b/c", false, true},
      {"/home/**", "/homer/x", false, false},
      {"/home/*", "/home/ann", false, true},
      {"/home/*", "/home/ann/x", false, false},  // "*" never crosses "/"
      {"/home/*", "/home/.profile", false, true},
      {"/home/*", "/home/.profile", true, false},
      {"/home/.*", "/home/.profile", true, true},
      {"/home/**/*.txt", "/home/a.txt", false, true},
      {"/home/**/*.txt", "/home/a/b/c.txt", false, true},
      {"/home/**/*.txt", "/home/a/b/c.txt2", false, false},
      {"/data/file?.bin", "/data/file1.bin", false, true},
      {"/data/file?.bin", "/data/file10.bin", false, false},
      {"/data/[a-c]x", "/data/bx", false, true},
      {"/data/[a-c]x", "/data/dx", false, false},
      {"/data/[!a-c]x", "/data/dx", false, true},
      {"/data/[abc", "/data/[abc", false, true},  // an unclosed set is literal
      {"/data/\\*", "/data/*", false, true},
      {"/data/\\*", "/data/x", false, false},
      {"/d/é?", "/d/éü", false, true},  // "?" is one character, not one byte
      {"/Home/**", "/home/x", false, false},
  };
  for (const auto& c : cases) {
    // The dots flag goes in as the first field of GlobOptions.
    EXPECT_EQ(glob_match(c.pattern, c.path, GlobOptions{c.dots_literal}), c.match)
        << c.pattern << " vs " << c.path << " dots_literal=" << c.dots_literal;
  }
}

TEST(Glob, StaysFastOnAdversarialPatterns) {
  // Many stars against a long near-miss: must finish at once, not backtrack exponentially.
  std::string pattern = "/";
  // There are forty "*a" pairs, then a "b" that no character of the path matches, so the answer is
  // false. A backtracking matcher would try the stars' splits of the 4000 letters in turn.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  std::string path = "/" + std::string(4000, 'a');
  EXPECT_FALSE(glob_match(pattern, path));
  // Eight "**" against 500 segments of "d": the match turns only on whether the last segment is
  // "x".
  std::string deep = "/**/**/**/**/**/**/**/**/x";
  std::string long_path;
  for (int i = 0; i < 500; ++i) long_path += "/d";
  EXPECT_FALSE(glob_match(deep, long_path));
  EXPECT_TRUE(glob_match(deep, long_path + "/x"));
}

TEST(FsScope, AllowEverythingTakesEveryAbsolutePathAndDotNames) {
  const FsScope scope = FsScope::allow_everything();
  for (const char* p : {"/", "/etc/passwd", "/home/ann/.config/x/.y", "/tmp/../tmp/./a"}) {
    auto checked = scope.check(p);
    ASSERT_TRUE(checked) << p << ": " << checked.error().to_string();
  }
  // A passing check hands back the path normalized, with "..", ".", doubled and trailing slashes
  // gone.
  EXPECT_EQ(*scope.check("/tmp/../tmp/./a//b/"), std::filesystem::path("/tmp/a/b"));
}

TEST(FsScope, RefusesWithTheForbiddenPathText) {
  testing::TempTree tree;
  const std::string root = tree.path().string();
  std::filesystem::create_directories(tree.path() / "allowed");
  std::filesystem::create_directories(tree.path() / "secret");
  // allowed/link leads into secret, so a path under it must be refused once the link is resolved.
  std::filesystem::create_directory_symlink(tree.path() / "secret", tree.path() / "allowed" / "link");
  // Allow patterns come first, then deny patterns, then the glob options.
  const FsScope scope({root + "/allowed/**"}, {root + "/allowed/private/**"}, GlobOptions{false});

  EXPECT_TRUE(scope.check(root + "/allowed/x.bin"));
  EXPECT_TRUE(scope.check(root + "/allowed/.hidden/x"));
  const std::string cases[] = {
      root + "/secret/x",
      root + "/allowed/../secret/x",        // ".." resolved before matching
      root + "/allowed/link/x",             // a link out of the allowed folder
      root + "/allowed/private/key",        // deny wins over allow
  };
  for (const std::string& p : cases) {
    auto checked = scope.check(p);
    ASSERT_FALSE(checked) << p;
    // The refusal quotes the path as it was given, not its resolved form.
    EXPECT_EQ(checked.error().to_string(), "forbidden path: " + p);
  }
  auto relative = scope.check("allowed/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "path must be absolute: allowed/x");
  using namespace std::string_literals;
  EXPECT_FALSE(scope.check(root + "/allowed/a\0b"s)) << "a NUL would cut the path short";
  EXPECT_FALSE(FsScope().check("/tmp/x")) << "an empty allow list allows nothing";
}

TEST(UrlScope, ApplicationScopeTable) {
  const UrlScope scope = UrlScope::application_default();
  struct Case {
    const char* url;
    bool allowed;
  } const cases[] = {
      {"https://pellwick.example/legal/terms", true},
      {"http://localhost:8080/x?y=1#z", true},
      {"HTTPS://Pellwick.example/", true},
      {"mailto:support@pellwick.example", true},
      {"tel:+420123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"pv://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"custom-scheme:open", false},
      {"https:/one-slash", false},
      {" https://leading-space", false},
      {"", false},
  };
  // Schemes match regardless of case. A single slash after "https:", a leading space or an empty
  // address is refused.
  for (const auto& c : cases) {
    auto r = scope.check(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(UrlScope, DenyWinsAndWildcardsCrossSlashes) {
  const UrlScope scope({"https://*.example.com/*"}, {"https://evil.example.com/*"});
  EXPECT_TRUE(scope.allows("https://a.example.com/x/y/z"));
  EXPECT_FALSE(scope.allows("https://evil.example.com/x"));
  EXPECT_FALSE(scope.allows("https://example.org/x"));
  // Here "?" stands for exactly one character, so "ab" fails where "a" passes.
  EXPECT_TRUE(url_pattern_match("https://?.com/*", "https://a.com/"));
  EXPECT_FALSE(url_pattern_match("https://?.com/*", "https://ab.com/"));
}

}  // namespace
}  // namespace pv::viewer_app::plugins
