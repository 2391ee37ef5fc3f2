/*
 * Reads duration settings in seconds from environment variables and turns them into the
 * millisecond and nanosecond values the QUIC config holds. parse_secs accepts a positive decimal
 * integer with an optional '+' and Unicode white space around it, after checking that the text is
 * well-formed UTF-8. env_secs falls back to the default when the variable is unset or invalid,
 * logging only the invalid case. Every unit conversion goes through saturating_mul, so large
 * settings clamp to a cap instead of wrapping.
 */
#include "pv/transport/tunables.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "pv/base/log.h"

namespace pv::transport {
namespace {

constexpr std::uint64_t max_deadline_ns = std::uint64_t{1} << 62;

// Decodes one UTF-8 code point at `i`; nullopt on malformed input (overlong forms, surrogates
// and values above U+10FFFF included).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte fixes the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a stray
  // continuation byte or 11111xxx fails.
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is rejected before any byte past the end is read.
  if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length; an overlong form such as C0 80 decodes to 0, which is below 0x80, and is
  // rejected.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(len);
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims White_Space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto cp = decode_utf8(s, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t keep_end = begin;
  while (end < s.size()) {
    auto cp = decode_utf8(s, end);
    if (!cp) break;
    if (!is_white_space(*cp)) keep_end = end;
  }
  return s.substr(begin, keep_end - begin);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  // With integer division, b > cap / a is exactly the case a * b > cap, so the cap is returned
  // before the product could overflow; a of 0 gives 0.
  if (a != 0 && b > cap / a) return cap;
  return std::min(a * b, cap);
}

}  // namespace

std::optional<std::uint64_t> parse_secs(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  auto t = trim_white_space(text);
  // A lone "+" becomes empty and is rejected below; white space between the sign and the digits
  // fails as a non-digit.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the largest value that fits is accepted and one more digit is
    // rejected rather than wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero is refused like bad syntax, so "0" or "000" makes env_secs use the default; leading zeros
  // on other values are fine ("007" gives 7).
  if (value == 0) return std::nullopt;
  return value;
}

std::uint64_t env_secs(const char* name, std::uint64_t default_secs) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return default_secs;
  std::string_view text(raw);
  // Invalid UTF-8 falls back silently, so the warning below only ever quotes text that is valid
  // UTF-8.
  if (!valid_utf8(text)) return default_secs;
  if (auto v = parse_secs(text)) return *v;
  pv::log::warn(pv::log::target::transport, "invalid value; using default",
                {pv::log::field("key", std::string_view(name)), pv::log::quoted("value", text),
                 pv::log::field("default_secs", default_secs)});
  return default_secs;
}

std::uint64_t idle_timeout_ms(std::uint64_t secs) { return saturating_mul(secs, 1000, max_quic_varint); }

std::uint64_t QuicTransportConfig::keep_alive_ns() const {
  return saturating_mul(keep_alive_secs, 1'000'000'000, max_deadline_ns);
}

std::uint64_t QuicTransportConfig::max_idle_timeout_ns() const {
  return saturating_mul(max_idle_timeout_ms, 1'000'000, max_deadline_ns);
}

std::shared_ptr<QuicTransportConfig> quic_transport_config() {
  auto cfg = std::make_shared<QuicTransportConfig>();
  cfg->keep_alive_secs = env_secs(keep_alive_variable, default_keep_alive_secs);
  // Seconds become milliseconds here, clamped at max_quic_varint; max_idle_timeout_ns later turns
  // those milliseconds into nanoseconds.
  cfg->max_idle_timeout_ms = idle_timeout_ms(env_secs(idle_timeout_variable, default_idle_timeout_secs));
  return cfg;
}

}  // namespace pv::transport
