#pragma once
// Change detection for clipboard pictures: only to tell whether the picture on the clipboard is the
// one seen last time, never as a security measure. Any thread.

#include <array>
#include <cstdint>
#include <span>

namespace pv::viewer_app::clipboard {

// SipHash-1-3 (OpenSSL's SipHash MAC with one compression and three finalisation rounds) of
// `message` under `key`, as the 64-bit little-endian number the algorithm produces.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> message);

// SipHash-1-3 under the all-zero key over the buffer's length as an 8-byte little-endian number
// followed by the bytes. Width and height are left out: 2x8 and 8x2 pictures with the same bytes
// hash alike.
std::uint64_t clipboard_image_hash(std::span<const std::uint8_t> rgba);

}  // namespace pv::viewer_app::clipboard
