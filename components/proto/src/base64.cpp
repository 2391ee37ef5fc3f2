/*
 * Converts bytes to and from standard base64 text with '=' padding. Encoding sizes the output once
 * and fills it, three input bytes to four symbols at a time. Decoding first checks length and
 * padding, then decodes blocks of four while OR-ing the table lookups. Only when that OR shows a
 * bad symbol does a slower scan run to name it. Decoding refuses text whose length is not a
 * multiple of four, so unpadded "QQ" fails with "Invalid padding".
 */
#include "pv/json/base64.h"

#include <array>

#include <fmt/format.h>

namespace pv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Builds the 256-entry reverse table at compile time: each alphabet symbol maps to its index
// 0..63, and every other byte, '=' included, maps to kInvalid.
constexpr auto make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

// Four symbols for each started group of three bytes, padding included: n = 4 gives (6 / 3) * 4 =
// 8, and n = 0 gives 0.
std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

void encode_append(std::string& out, std::span<const std::uint8_t> in) {
  const std::size_t start = out.size();
  // The output grows once to its final size and is written through a raw pointer; whatever out
  // already held stays in front.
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
  // One or two leftover bytes fill a last group whose missing bits are zero and whose missing
  // symbols are '='; one byte yields two symbols and then "==".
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

namespace {

// The slow path that names the first symbol that is neither in the alphabet nor trailing padding.
Result<void> first_invalid_symbol(std::string_view text) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] != kInvalid) {
      if (pad != 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
      continue;
    }
    if (c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    ++pad;
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::size_t n = text.size();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pad = 0;
  while (pad < n && in[n - 1 - pad] == '=') ++pad;
  // These lengths cannot decode: not a multiple of four, more than two trailing '=', or a data
  // part leaving one symbol in its last group. The slow scan reports an out-of-alphabet symbol in
  // preference to the length or padding message.
  if (n % 4 != 0 || pad > 2 || (n - pad) % 4 == 1) {
    if (auto bad = first_invalid_symbol(text); !bad) return fail(std::move(bad.error()));
    if (n % 4 == 1 && pad == 0) return fail("Invalid input length.");
    return fail("Invalid padding");
  }
  const std::size_t data = n - pad;  // symbols carrying data
  const std::size_t rest = data % 4;
  // Each full group gives three bytes, and a last group of two or three symbols gives one or two:
  // "QUI=" has data 3 and rest 3, so 0 * 3 + 2 = 2 bytes.
  std::vector<std::uint8_t> out(data / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint8_t* o = out.data();
  // Valid symbols decode below 64, so one OR over the lookups tells whether any was invalid; the
  // slow path then names it.
  std::uint8_t seen = 0;
  std::size_t i = 0;
  for (; i + 4 <= data; i += 4, o += 3) {
    const std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    seen |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Symbols of the last partial group were not looked up by the block loop, so they join the OR
  // here.
  for (std::size_t k = i; k < data; ++k) seen |= kDecode[in[k]];
  // Every invalid lookup is 0xFF, so bit 6 or 7 set in the OR means some symbol was outside the
  // alphabet, such as an '=' inside the data.
  if ((seen & 0xC0) != 0) {
    auto bad = first_invalid_symbol(text);
    return fail(bad ? Error("Invalid padding") : std::move(bad.error()));
  }
  if (rest == 2) {
    // The second symbol of a two-symbol group contributes only its top two bits to the byte, so
    // nonzero low bits mean a non-canonical encoding and are refused.
    if ((kDecode[in[i + 1]] & 0x0F) != 0) return fail(fmt::format("Invalid last symbol {}, offset {}.", in[i + 1], i + 1));
    o[0] = static_cast<std::uint8_t>((kDecode[in[i]] << 2) | (kDecode[in[i + 1]] >> 4));
  } else if (rest == 3) {
    // Likewise the third symbol of a three-symbol group adds only four bits, so its low two bits
    // must be zero.
    if ((kDecode[in[i + 2]] & 0x03) != 0) return fail(fmt::format("Invalid last symbol {}, offset {}.", in[i + 2], i + 2));
    const std::uint32_t v =
        (std::uint32_t{kDecode[in[i]]} << 18) | (std::uint32_t{kDecode[in[i + 1]]} << 12) | (std::uint32_t{kDecode[in[i + 2]]} << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace pv::base64
