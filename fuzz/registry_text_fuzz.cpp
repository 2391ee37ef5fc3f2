// The guard's readers of registry data and of the settings file. The first input byte picks the
// value type; the rest is the value's bytes, and also a settings file's text.
//
// Checked: decoded text is valid UTF-8 without a trailing NUL (a multi-string has no NUL left at
// all), and it encodes and decodes back unchanged; trimming only removes from the ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pv/webview2_guard/guard.h"
#include "pv/webview2_guard/registry_text.h"
#include "pv/webview2_guard/settings_file.h"

namespace {

using namespace pv::webview2_guard;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    const char32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t type = data[0] % 12;
  const std::span<const std::byte> value(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto text = decode_registry_text(type, value)) {
    check(type == value_type::sz || type == value_type::expand_sz || type == value_type::multi_sz);
    check(valid_utf8(*text));
    check(text->empty() || text->back() != '\0');
    if (type == value_type::multi_sz) check(text->find('\0') == std::string::npos);
    check(decode_registry_text(value_type::sz, encode_registry_text(*text)) == *text);
    check_trim(*text);
    (void)version_names_installed_runtime(*text);
    (void)parse_install_ui_level(*text);
  }

  check_trim(raw);
  if (const auto setting = settings_value(raw, install_ui_level_value)) (void)parse_install_ui_level(*setting);
  return 0;
}
