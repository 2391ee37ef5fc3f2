/*
 * Reads session codes from user text and formats them for display and debugging. Parsing keeps
 * only the ASCII digits of the input and requires exactly as many as the code holds. Display
 * checks that the stored bytes form valid UTF-8, falling back to a row of question marks, and
 * splits the text into groups of three characters, three characters and the rest, joined by
 * hyphens. The debug forms print the raw byte values, with Some/None around an optional code.
 */
#include "pv/proto/session_code.h"

#include <fmt/format.h>

namespace pv::proto {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length; continuation bytes, C0, C1 and F5 upward as leads
    // give 0 and are rejected, which rules out the two-byte overlong forms.
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Rejects three- and four-byte overlong forms, surrogates and values past 0x10FFFF; for
    // example ED A0 80 decodes to 0xD800 and fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The first `n` characters (Unicode scalar values) of valid UTF-8 text, and the rest.
std::pair<std::string_view, std::string_view> split_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return {s.substr(0, i), s.substr(i)};
}

}  // namespace

std::optional<SessionCode> parse_session_code(std::string_view text) {
  SessionCode code;
  std::size_t n = 0;
  // Only ASCII digits count; bytes of multi-byte characters are never in '0'..'9', so a byte walk
  // sees exactly the ASCII digits of the text.
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    // One digit more than the code holds fails at once rather than being dropped.
    if (n == code.bytes.size()) return std::nullopt;
    code.bytes[n++] = static_cast<std::uint8_t>(c);
  }
  // Too few digits also fail, so only an exact count yields a code.
  if (n != code.bytes.size()) return std::nullopt;
  return code;
}

std::string SessionCode::display() const {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The bytes may hold anything, since a code need not come from parse_session_code; invalid text
  // is replaced before splitting so no broken character is cut.
  if (!valid_utf8(text)) text = "?????????";
  auto [a, rest1] = split_chars(text, 3);
  auto [b, c] = split_chars(rest1, 3);
  return fmt::format("{}-{}-{}", a, b, c);
}

std::string SessionCode::debug() const { return fmt::format("SessionCode([{}])", fmt::join(bytes, ", ")); }

std::string debug(const std::optional<SessionCode>& code) {
  return code ? "Some(" + code->debug() + ")" : std::string("None");
}

}  // namespace pv::proto
