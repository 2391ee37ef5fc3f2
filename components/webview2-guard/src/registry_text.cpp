/*
 * Converts between registry string data (little-endian UTF-16 ending in a zero unit) and the
 * guard's UTF-8 text, and handles the buffer-size exchange of registry queries. Decoding turns
 * unpaired surrogates into U+FFFD, and encoding turns each invalid UTF-8 byte into U+FFFD.
 * read_registry_text repeats a query with the capacity the answer asks for, then decodes the data.
 * trim_unicode_whitespace shares the UTF-8 decoder, so malformed bytes stop the trimming instead
 * of being removed.
 */
#include "pv/webview2_guard/registry_text.h"

#include <utility>

namespace pv::webview2_guard {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The decoder only passes code points up to U+10FFFF outside the surrogate range. For example,
// U+00A0 becomes C2 A0 and U+3000 becomes E3 80 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One code point from the front of `text`; an invalid or shortened sequence yields U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte gives the sequence length and its payload bits. min is the smallest code point
    // that needs that length, so an overlong form such as C0 80 is rejected below.
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return replacement_character;
  }
  // A sequence cut short by the end of the text gives U+FFFD and consumes one byte, so the bytes
  // after it are decoded on their own.
  if (pos + length > text.size()) {
    ++pos;
    return replacement_character;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return replacement_character;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Values above U+10FFFF and the UTF-16 surrogate range are rejected too, because neither is a
  // valid scalar value.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return replacement_character;
  }
  pos += length;
  return c;
}

// The code point that ends at `end` (exclusive) and where it starts; nullopt when the bytes there
// are not a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> last_code_point(std::string_view text, std::size_t end) {
  // Steps back at most four bytes, stopping at the first byte that is not a continuation byte. It
  // then decodes forward and accepts only a sequence that ends exactly at end. For "a\xC2\xA0"
  // with end 3, start stops at 1, and U+00A0 is returned with start 1.
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  const char32_t c = next_code_point(text.substr(0, end), pos);
  if (pos != end) return std::nullopt;
  return std::pair{c, start};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Follows the registry's size rule. Data longer than capacity gives more_data, the required size
// and no data. Otherwise the status is ok with the type and the data.
RegistryQuery answer_query(std::uint32_t type, std::vector<std::byte> data, std::size_t capacity) {
  RegistryQuery q;
  if (data.size() > capacity) {
    q.status = RegistryQuery::Status::more_data;
    q.required = data.size();
    return q;
  }
  q.status = RegistryQuery::Status::ok;
  q.type = type;
  q.data = std::move(data);
  return q;
}

std::optional<std::string> decode_registry_text(std::uint32_t type, std::span<const std::byte> data) {
  // Only the three string types decode. A DWORD value gives nullopt, so a number stored as DWORD
  // never counts as a level or a version.
  if (type != value_type::sz && type != value_type::expand_sz && type != value_type::multi_sz) return std::nullopt;
  const std::size_t units = data.size() / 2;  // an odd last byte is no code unit
  const auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(std::to_integer<unsigned>(data[2 * i]) |
                                 (std::to_integer<unsigned>(data[2 * i + 1]) << 8));
  };
  std::string text;
  text.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate followed by a low one combines into a single code point: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Either half on its own becomes U+FFFD.
    if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(unit(i + 1))) {
      const char16_t low = unit(++i);
      append_utf8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(text, replacement_character);
    } else {
      append_utf8(text, u);
    }
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The trailing zeros from the terminator are already gone, so a multi-string stored as "2\0"
  // "3\0\0" becomes "2\n3". The level parser then rejects that text because of the newline.
  if (type == value_type::multi_sz) {
    for (char& c : text) {
      if (c == '\0') c = '\n';
    }
  }
  return text;
}

// Writes each code point as one or two little-endian units and always adds a zero unit, so "4"
// gives 34 00 00 00. Each invalid UTF-8 byte becomes U+FFFD.
std::vector<std::byte> encode_registry_text(std::string_view text) {
  std::vector<std::byte> out;
  out.reserve(2 * text.size() + 2);
  const auto push = [&](char16_t u) {
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c >= 0x10000) {
      push(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      push(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      push(static_cast<char16_t>(c));
    }
  }
  push(0);
  return out;
}

std::optional<std::string> read_registry_text(RegistryReader& registry, Hive hive, std::string_view key,
                                              std::string_view value_name) {
  // Starts at initial_query_capacity and retries with the size the answer asks for. A more_data
  // answer that asks for no more than was already offered ends with nullopt instead of looping
  // forever.
  std::size_t capacity = initial_query_capacity;
  for (;;) {
    RegistryQuery q = registry.query_registry_value(hive, key, value_name, capacity);
    switch (q.status) {
      case RegistryQuery::Status::ok:
        return decode_registry_text(q.type, q.data);
      case RegistryQuery::Status::more_data:
        if (q.required <= capacity) return std::nullopt;
        capacity = q.required;
        break;
      // Missing keys, missing values and failures all read as no text, so callers cannot tell them
      // apart.
      case RegistryQuery::Status::key_missing:
      case RegistryQuery::Status::value_missing:
      case RegistryQuery::Status::failed:
        return std::nullopt;
    }
  }
}

// Trims the front by decoding forward and the back with last_code_point. It stops at the first
// code point that is not whitespace or not well formed. The back never passes begin, so an
// all-whitespace text gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = next_code_point(text, next);
    if (!is_unicode_whitespace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto last = last_code_point(text, end);
    if (!last || last->second < begin || !is_unicode_whitespace(last->first)) break;
    end = last->second;
  }
  return text.substr(begin, end - begin);
}

}  // namespace pv::webview2_guard
