/*
 * Parses JSON text into a Value tree with a single-pass recursive-descent Parser. It keeps a
 * cursor into the text and stops at the first error, reporting its line and column. Nesting is
 * capped at max_depth, and repeated object keys are kept or replaced according to the
 * DuplicateKeys setting. Strings are checked as UTF-8 and scanned eight bytes at a time. Numbers
 * become unsigned or signed 64-bit integers when they fit; otherwise they become a Floating
 * holding a double and a separately rounded float. Value::find looks up an object member by key.
 */
#include "pv/json/parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pv::json {

// A linear scan that returns the first member with the key, so when duplicates are kept the
// earliest wins; a non-object gives nullptr.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash, control characters and
// every non-ASCII byte (which needs UTF-8 validation).
constexpr auto make_special() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kSpecial = make_special();

// The power of ten of a JSON number's leading non-zero digit (1.5e3 -> 3, 0.02 -> -2), saturating
// far beyond any float's range; a number without a non-zero digit counts as very small.
long long decimal_order(const char* begin, const char* end) {
  const char* p = begin;
  if (p != end && *p == '-') ++p;
  long long order = 0;
  bool found = false;
  long long int_digits = 0;
  const char* q = p;
  while (q != end && *q >= '0' && *q <= '9') {
    if (!found && *q != '0') {
      found = true;
      order = -int_digits;  // corrected below once the integer part's length is known
    }
    ++int_digits;
    ++q;
  }
  // Turns the first non-zero integer digit's position into its order: "120" finds it at index 0 of
  // 3 digits, giving 0 + 3 - 1 = 2.
  if (found) order += int_digits - 1;
  if (q != end && *q == '.') {
    ++q;
    long long frac_index = 0;
    while (q != end && *q >= '0' && *q <= '9') {
      ++frac_index;
      if (!found && *q != '0') {
        found = true;
        // In the fraction the order is minus the digit's position: "0.02" finds the 2 at position
        // 2, giving -2.
        order = -frac_index;
      }
      ++q;
    }
  }
  if (!found) return -1'000'000'000'000LL;
  long long exp = 0;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool exp_negative = false;
    if (q != end && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
    while (q != end && *q >= '0' && *q <= '9') {
      // Accumulation stops near a billion, so a huge written exponent cannot overflow yet still
      // dwarfs any float's range.
      if (exp < 1'000'000'000LL) exp = exp * 10 + (*q - '0');
      ++q;
    }
    if (exp_negative) exp = -exp;
  }
  return order + exp;
}

// Holds the cursor p_ between begin_ and end_. Each parse_ method starts at its first character
// and leaves p_ just past what it consumed, or returns false with err_ set by error().
class Parser {
 public:
  Parser(std::string_view text, DuplicateKeys dups) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), dups_(dups) {}

  // Whitespace may surround the value; anything else after it fails as trailing characters.
  Result<Value> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return fail(std::move(err_));
    skip_ws();
    if (p_ != end_) {
      error("trailing characters");
      return fail(std::move(err_));
    }
    return v;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  DuplicateKeys dups_;
  std::string err_;

  bool error(std::string_view what) {
    std::size_t line = 1, col = 0;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (p_ < end_) ++col;
    err_ = fmt::format("{} at line {} column {}", what, line, col);
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Matches the keyword byte by byte: "nul" at end of text reports EOF, and "nulx" reports
  // expected ident.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return error("EOF while parsing a value");
      if (*p_ != c) return error("expected ident");
      ++p_;
    }
    return true;
  }

  // depth counts enclosing arrays and objects. A top-level array is checked at depth 1 against
  // max_depth before any element is read.
  bool parse_value(Value& out, std::size_t depth) {
    if (p_ == end_) return error("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        out = Value(Null{});
        return true;
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return error("expected value");
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > max_depth) return error("recursion limit exceeded");
    ++p_;  // [
    Array arr;
    skip_ws();
    // An empty array is handled here, so a ']' met at the top of the loop can only follow a comma.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value(std::move(arr));
      return true;
    }
    while (true) {
      skip_ws();
      if (p_ != end_ && *p_ == ']') return error("trailing comma");
      arr.emplace_back();
      if (!parse_value(arr.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return error("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        out = Value(std::move(arr));
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth > max_depth) return error("recursion limit exceeded");
    ++p_;  // {
    Object obj;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value(std::move(obj));
      return true;
    }
    while (true) {
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ == '}') return error("trailing comma");
      if (*p_ != '"') return error("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ != ':') return error("expected `:`");
      ++p_;
      skip_ws();
      Value v;
      if (!parse_value(v, depth)) return false;
      // insert decides what a repeated key does; members otherwise keep their order of appearance.
      insert(obj, std::move(key), std::move(v));
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        out = Value(std::move(obj));
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  // With last_wins a repeated key overwrites the earlier value in place, keeping the first
  // position. Any other setting appends, so the object may hold the key twice. The search is
  // linear in the members so far.
  void insert(Object& obj, std::string key, Value v) {
    if (dups_ == DuplicateKeys::last_wins) {
      for (auto& m : obj) {
        if (m.first == key) {
          m.second = std::move(v);
          return;
        }
      }
    }
    obj.emplace_back(std::move(key), std::move(v));
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits into cp, high digit first, and fails on EOF or a non-hex byte.
  bool read_hex4(unsigned& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return error("EOF while parsing a string");
      int h = hex(*p_);
      if (h < 0) return error("invalid escape");
      cp = cp * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return true;
  }

  // Encodes a code point up to 0x10FFFF as one to four UTF-8 bytes; U+00E9 gives C3 A9.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Validates one UTF-8 sequence starting at p_ (a byte >= 0x80) and advances past it.
  bool utf8_sequence() {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](std::ptrdiff_t i) { return p_ + i < end_ && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, fall to the final branch; C0
    // and C1 could only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return error("invalid unicode code point");
      p_ += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return error("invalid unicode code point");
      unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      // Rejects overlong three-byte forms below U+0800 and encoded surrogates.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return error("invalid unicode code point");
      p_ += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return error("invalid unicode code point");
      unsigned cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      // Four-byte forms must fall in U+10000 to U+10FFFF; an F4 lead with a second byte above 8F
      // lands past the top.
      if (cp < 0x10000 || cp > 0x10FFFF) return error("invalid unicode code point");
      p_ += 4;
    } else {
      return error("invalid unicode code point");
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      const char* run = p_;
      // Eight bytes at a time while none is special; long texts (base64 payloads) are mostly this.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        // Flags any byte that is '"' or '\\', below 0x20, or has its high bit set. A flag only
        // ends the fast loop, and the byte loop below decides, so a spurious flag costs speed, not
        // correctness.
        const std::uint64_t special = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                                      ((w - ones * 0x20) & ~w & highs) | (w & highs);
        if (special != 0) break;
        p_ += 8;
      }
      while (p_ != end_ && !kSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      // The run of ordinary bytes is appended in one call; escapes and multi-byte sequences are
      // handled one at a time below.
      out.append(run, p_);
      if (p_ == end_) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const char* start = p_;
        if (!utf8_sequence()) return false;
        // Valid UTF-8 is copied as it stands, not re-encoded.
        out.append(start, p_);
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) return error("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          // A code unit in DC00 to DFFF cannot begin a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("unexpected end of hex escape");
            p_ += 2;
            unsigned lo = 0;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error column points at the escape letter.
          --p_;
          return error("invalid escape");
      }
    }
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return error("EOF while parsing a value");
    // A zero may not be followed by more integer digits, so "01" fails while "0" and "0.5" pass.
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return error("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return error("invalid number");
    }
    // int_end marks the end of the integer part, which is all the integer path hands to
    // from_chars.
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t mag = 0;
      auto [ptr, ec] = std::from_chars(digits, int_end, mag);
      if (ec == std::errc() && ptr == int_end) {
        if (!negative) {
          out = Value(mag);
          return true;
        }
        // The magnitude limit is 2^63, so -9223372036854775808 fits. 0 - mag is computed unsigned
        // and converts to the int64 minimum in that case. "-0" becomes a signed integer zero.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out = Value(static_cast<std::int64_t>(0 - mag));
          return true;
        }
      }
      // Too large for 64 bits: kept as the nearest float.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the float range: decide by the number's decimal order of magnitude, not by the sign
      // of its written exponent (1000…0e-10 is huge, 0.000…1 with no exponent is tiny). Too small
      // reads as zero; too large is refused.
      if (decimal_order(start, p_) > 0) {
        // p_ goes back to the number's start so the error position points at it.
        p_ = start;
        return error("number out of range");
      }
      // An underflowing value keeps its sign: a negative one reads as -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      p_ = start;
      return error("invalid number");
    }
    // The float is rounded from the text itself, not from `d`: one rounding, not two.
    float f = 0;
    // "1e39" fits a double but overflows a float, so d holds 1e39 and f becomes infinity.
    if (std::from_chars(start, p_, f).ec == std::errc::result_out_of_range) {
      // Rounded to nearest, a magnitude beyond the float range is an infinity and one below its
      // smallest step is a zero, each with the number's sign.
      f = decimal_order(start, p_) >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
      if (negative) f = -f;
    }
    out = Value(Floating{d, f});
    return true;
  }
};

}  // namespace

// Each call builds a fresh Parser, so no state carries over between parses.
Result<Value> parse(std::string_view text, DuplicateKeys dups) { return Parser(text, dups).run(); }

}  // namespace pv::json
