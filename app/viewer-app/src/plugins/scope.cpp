// Pattern matching for the file-system and URL scopes. Both matchers run in time bounded by the
// product of the pattern and text lengths (no exponential backtracking), since the page chooses the
// text and a scope may hold any pattern.

#include "pv/viewer_app/plugins/scope.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

namespace pv::viewer_app::plugins {
namespace fs = std::filesystem;
namespace {

// One character of a UTF-8 text (an invalid byte counts as one character of its own).
std::size_t char_length(std::string_view s, std::size_t i) {
  // Lead bytes F0 to F4 start four-byte sequences, other bytes from E0 up start three-byte ones,
  // and C2 to DF start two-byte ones; any other byte, a continuation byte or C0/C1 included,
  // stands alone.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    n = 2;
  }
  // A sequence cut off by the end of the text, or one whose next bytes are not all of the form
  // 10xxxxxx, falls back to one byte, so "\xE2A" splits into "\xE2" and "A".
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The pieces are views into `s` and, joined in order, give back `s`; an empty text gives no
// pieces.
std::vector<std::string_view> split_chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = char_length(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// One element of a compiled pattern: a literal character, "?" for any one character, "*" for any
// run, or a bracket set of inclusive ranges that may be negated.
struct Token {
  enum class Kind : std::uint8_t { literal, any, star, set };
  Kind kind = Kind::literal;
  std::string_view text;  // literal: the character
  bool negated = false;   // set
  std::vector<std::pair<std::string_view, std::string_view>> ranges;  // set: inclusive ranges
};

// A character compared as its bytes: for UTF-8 that is code point order.
bool in_range(std::string_view c, std::string_view lo, std::string_view hi) { return lo <= c && c <= hi; }

// In a path, no wildcard matches "/"; in a URL every wildcard does.
bool token_matches(const Token& t, std::string_view c, bool path_mode) {
  switch (t.kind) {
    case Token::Kind::literal:
      return t.text == c;
    case Token::Kind::any:
      return !path_mode || c != "/";
    case Token::Kind::set: {
      // In a path, a set never matches "/", even a negated one such as "[!a]".
      if (path_mode && c == "/") return false;
      const bool hit = std::any_of(t.ranges.begin(), t.ranges.end(),
                                   [&](const auto& r) { return in_range(c, r.first, r.second); });
      // Negation flips the hit, so "[!a-c]" matches "d" but not "b".
      return hit != t.negated;
    }
    // A star never matches one character here, because tokens_match consumes stars itself before
    // calling this.
    case Token::Kind::star:
      break;
  }
  return false;
}

// The tokens of a glob part. A "[" without its closing "]" is a literal "[".
std::vector<Token> glob_tokens(std::string_view part) {
  const auto chars = split_chars(part);
  std::vector<Token> out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string_view c = chars[i];
    if (c == "*") {
      // Consecutive stars collapse into one, so "a**b" compiles to the same tokens as "a*b", which
      // keeps backtracking bounded.
      if (out.empty() || out.back().kind != Token::Kind::star) out.push_back({Token::Kind::star, {}, false, {}});
    } else if (c == "?") {
      out.push_back({Token::Kind::any, {}, false, {}});
    } else if (c == "\\" && i + 1 < chars.size()) {
      out.push_back({Token::Kind::literal, chars[++i], false, {}});
    } else if (c == "[") {
      std::size_t j = i + 1;
      Token set{Token::Kind::set, {}, false, {}};
      if (j < chars.size() && (chars[j] == "!" || chars[j] == "^")) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < chars.size()) {
        // A "]" directly after "[" or "[!" is a member rather than the end, so "[]a]" matches "]"
        // or "a".
        if (chars[j] == "]" && !first) {
          closed = true;
          break;
        }
        first = false;
        // A range needs a character, "-", then a character other than "]": in "[a-]" the "-" is a
        // member, giving members "a" and "-".
        if (j + 2 < chars.size() && chars[j + 1] == "-" && chars[j + 2] != "]") {
          set.ranges.emplace_back(chars[j], chars[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(chars[j], chars[j]);
          ++j;
        }
      }
      if (closed) {
        out.push_back(std::move(set));
        i = j;
      } else {
        // With no closing "]", only the "[" turns literal, and scanning resumes at the next
        // character, so the pattern "[ab" matches the text "[ab".
        out.push_back({Token::Kind::literal, c, false, {}});
      }
    } else {
      out.push_back({Token::Kind::literal, c, false, {}});
    }
  }
  return out;
}

// Wildcard matching with one remembered star: linear in practice, quadratic at worst.
bool tokens_match(const std::vector<Token>& tokens, const std::vector<std::string_view>& chars, bool path_mode) {
  // On a mismatch, matching restarts just after the most recent star, which then consumes one more
  // character; earlier stars never need revisiting, which bounds the work by tokens times
  // characters.
  std::size_t t = 0;
  std::size_t c = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_c = 0;
  while (c < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::star) {
      star_t = t++;
      star_c = c;
    } else if (t < tokens.size() && token_matches(tokens[t], chars[c], path_mode)) {
      ++t;
      ++c;
    } else if (star_t && (!path_mode || chars[star_c] != "/")) {
      t = *star_t + 1;
      c = ++star_c;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::star) ++t;
  // Trailing stars match an empty rest: tokens "a*" against "a" stop at the star, skip it, and
  // succeed.
  return t == tokens.size();
}

// Splits on each "/" and keeps empty parts, so "/a//b/" gives "", "a", "", "b", "" and an empty
// text gives one empty part.
std::vector<std::string_view> split_parts(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// One "/"-separated part of a pattern: either "**", covering any number of whole path parts, or
// the tokens of an ordinary part.
struct GlobPart {
  bool globstar = false;
  std::vector<Token> tokens;
};

bool part_matches(const GlobPart& p, std::string_view name, GlobOptions options) {
  const auto chars = split_chars(name);
  // When dots must be literal, a name starting with "." matches only a part whose first token is a
  // literal ".", so "*" does not match ".git" but ".*" does.
  if (options.require_literal_leading_dot && !chars.empty() && chars.front() == ".") {
    if (p.tokens.empty() || p.tokens.front().kind != Token::Kind::literal || p.tokens.front().text != ".") return false;
  }
  return tokens_match(p.tokens, chars, true);
}

std::string lower_scheme(std::string_view text) {
  std::string out(text);
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) {
    const char ch = out[i];
    if (ch >= 'A' && ch <= 'Z') {
      out[i] = static_cast<char>(ch - 'A' + 'a');
    } else if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.')) {
      return std::string(text);  // no scheme: nothing to fold
    }
  }
  return out;
}

// "." and ".." resolved, repeated and trailing "/" dropped; `path` is absolute.
std::string lexical_normal(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view part : split_parts(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root stays at the root, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view part : kept) {
    out += '/';
    out += part;
  }
  // A path whose parts all drop away, such as "/./..", normalizes to "/".
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path, GlobOptions options) {
  std::vector<GlobPart> parts;
  for (std::string_view p : split_parts(pattern)) {
    if (p == "**") {
      // Repeated "**" parts collapse into one, since a second one could consume nothing the first
      // could not.
      if (parts.empty() || !parts.back().globstar) parts.push_back({true, {}});
    } else {
      parts.push_back({false, glob_tokens(p)});
    }
  }
  const auto names = split_parts(path);
  // reach[j]: the pattern parts seen so far can consume exactly the first j path parts.
  std::vector<char> reach(names.size() + 1, 0);
  reach[0] = 1;
  for (const GlobPart& p : parts) {
    std::vector<char> next(names.size() + 1, 0);
    if (p.globstar) {
      bool open = false;
      for (std::size_t j = 0; j <= names.size(); ++j) {
        if (reach[j]) open = true;
        next[j] = open ? 1 : 0;
        // A "**" does not swallow a dot name when dots must be literal.
        if (open && j < names.size() && options.require_literal_leading_dot && !names[j].empty() &&
            names[j].front() == '.') {
          open = false;
        }
      }
    } else {
      for (std::size_t j = 0; j < names.size(); ++j) {
        // An ordinary part consumes exactly one path part; the empty part before a leading "/" has
        // no tokens and matches only the empty first name.
        if (reach[j] && part_matches(p, names[j], options)) next[j + 1] = 1;
      }
    }
    reach = std::move(next);
  }
  return reach[names.size()] != 0;
}

std::string forbidden_path_text(std::string_view path) { return "forbidden path: " + std::string(path); }

// The lone pattern "**" reaches every position of any path, and with literal dots off, dot names
// need no special match.
FsScope FsScope::allow_everything() { return FsScope({"**"}, {}, GlobOptions{false}); }

bool FsScope::allows(std::string_view resolved) const {
  auto hit = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, resolved, options_); });
  };
  // A deny match wins over any allow match; with no allow patterns, nothing is allowed.
  return !hit(deny_) && hit(allow_);
}

Result<fs::path> FsScope::check(std::string_view path) const {
  // A path containing NUL is refused outright, before any normalization or file-system call.
  if (path.find('\0') != std::string_view::npos) return fail(forbidden_path_text(path));
  if (path.empty() || path.front() != '/') return fail("path must be absolute: " + std::string(path));
  const std::string normal = lexical_normal(path);
  std::error_code ec;
  // weakly_canonical resolves symbolic links for the part of the path that exists. If it fails,
  // the lexical form stands in, so that form is effectively checked twice.
  const fs::path real = fs::weakly_canonical(fs::path(normal), ec);
  const std::string resolved = ec ? normal : real.string();
  // Both the lexical form and the link-resolved form must pass, so a link inside the scope that
  // points outside it is refused; the lexical form is what is returned.
  if (!allows(normal) || !allows(resolved)) return fail(forbidden_path_text(path));
  return fs::path(normal);
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  const std::string p = lower_scheme(pattern);
  const std::string u = lower_scheme(url);
  std::vector<Token> tokens;
  for (std::string_view c : split_chars(p)) {
    if (c == "*") {
      if (tokens.empty() || tokens.back().kind != Token::Kind::star) tokens.push_back({Token::Kind::star, {}, false, {}});
    } else if (c == "?") {
      tokens.push_back({Token::Kind::any, {}, false, {}});
    } else {
      tokens.push_back({Token::Kind::literal, c, false, {}});
    }
  }
  return tokens_match(tokens, split_chars(u), false);
}

std::string url_not_allowed_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

// By default only mailto, tel, http and https URLs pass, with nothing denied.
UrlScope UrlScope::application_default() { return UrlScope({"mailto:*", "tel:*", "http://*", "https://*"}, {}); }

bool UrlScope::allows(std::string_view url) const {
  auto hit = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return url_pattern_match(p, url); });
  };
  return !hit(deny_) && hit(allow_);
}

Result<void> UrlScope::check(std::string_view url) const {
  if (!allows(url)) return fail(url_not_allowed_text(url));
  return {};
}

}  // namespace pv::viewer_app::plugins
