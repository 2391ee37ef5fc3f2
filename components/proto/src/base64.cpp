#include "pv/json/base64.h"

#include <array>

#include <fmt/format.h>

namespace pv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr auto make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

void encode_append(std::string& out, std::span<const std::uint8_t> in) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(in.size()));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string s;
  encode_append(s, bytes);
  return s;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::size_t n = text.size();
  auto sym = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Symbols that are neither in the alphabet nor padding are named first, wherever they stand.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kDecode[sym(i)] != kInvalid) {
      if (pad != 0) return fail(fmt::format("Invalid symbol {}, offset {}.", sym(i), i));
      continue;
    }
    if (sym(i) != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", sym(i), i));
    ++pad;
  }
  if (n % 4 == 1 && pad == 0) return fail("Invalid input length.");
  if (n % 4 != 0 || pad > 2) return fail("Invalid padding");
  const std::size_t data = n - pad;  // symbols carrying data
  if (data % 4 == 1) return fail("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data; i += 4) {
    std::uint32_t v = (std::uint32_t{kDecode[sym(i)]} << 18) | (std::uint32_t{kDecode[sym(i + 1)]} << 12) |
                      (std::uint32_t{kDecode[sym(i + 2)]} << 6) | kDecode[sym(i + 3)];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t rest = data - i;
  if (rest == 2) {
    std::uint32_t v = (std::uint32_t{kDecode[sym(i)]} << 18) | (std::uint32_t{kDecode[sym(i + 1)]} << 12);
    if ((v & 0xFFFF) != 0 || (kDecode[sym(i + 1)] & 0x0F) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", sym(i + 1), i + 1));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else if (rest == 3) {
    std::uint32_t v = (std::uint32_t{kDecode[sym(i)]} << 18) | (std::uint32_t{kDecode[sym(i + 1)]} << 12) |
                      (std::uint32_t{kDecode[sym(i + 2)]} << 6);
    if ((kDecode[sym(i + 2)] & 0x03) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", sym(i + 2), i + 2));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace pv::base64
