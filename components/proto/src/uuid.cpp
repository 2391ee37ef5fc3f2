/*
 * Parses, generates and prints 128-bit UUIDs. Parsing accepts four text forms by their length and
 * shape, and each reduces to 32 hex digits decoded pairwise into the 16 bytes in either letter
 * case. Random identifiers are filled from the system random source, retrying after interruptions
 * and short reads, and then stamped with the version 4 and variant bits. Printing always gives the
 * lowercase hyphenated 8-4-4-4-12 form.
 */
#include "pv/json/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pv {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_simple(std::string_view hex32) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Reads 32 characters; callers pass exactly that many, either by the size check in Uuid::parse
    // or by parse_hyphenated's rebuilt string.
    int hi = hexval(hex32[2 * i]), lo = hexval(hex32[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips the four hyphens that the size and position check has already confirmed.
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex += s[i];
  }
  return parse_simple(hex);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Bare 32 digits, hyphenated 36, the same in braces, or with the urn:uuid: prefix; any other
  // length fails.
  if (text.size() == 32) return parse_simple(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop carries on from where the last call
    // stopped.
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never hand out an identifier that is not random: it may serve as an access token.
      std::fputs("fatal: system random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the variant's top two bits to 10, leaving the other 122 bits
  // random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace pv
