#pragma once
// Standard base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /, padded with "=". Decoding is
// canonical only: padding present and in place, unused low bits of the last symbol zero, no blanks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::base64 {

[[nodiscard]] std::size_t encoded_size(std::size_t n);
void encode_append(std::string& out, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);

// The error text describes the fault ("Invalid symbol 45, offset 3.", "Invalid padding").
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace pv::base64
