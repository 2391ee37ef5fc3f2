/*
 * Checks SipHash-1-3 against reference outputs, then pins the clipboard image hash to it. The
 * image hash covers the buffer's length as eight little-endian bytes followed by the bytes
 * themselves. le64_then rebuilds that message by hand, so any change to the prefix or to the key
 * shows as a mismatch.
 */
#include "pv/viewer_app/clipboard/image_hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace pv::viewer_app::clipboard {
namespace {

// SipHash-1-3 of the messages 00, 00 01, 00 01 02, ... (length = index) under the all-zero key,
// from the reference implementation.
constexpr std::uint64_t kZeroKeyVectors[] = {
    0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL, 0x7cc43f98813e4dbdULL,
    0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL, 0xead411e67ebe2eeaULL, 0x75927f9d95124362ULL,
    0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL, 0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL,
    0xf30eb725bb91c9eaULL, 0x8972188433a5c5b7ULL, 0x4883c49a2c009c1dULL, 0xadc2c0b63044067dULL, 0x091f4a3329f87d19ULL,
    0x639e355ae68c0100ULL, 0xb17bef2cb5213239ULL,
};

TEST(SipHash13, MatchesTheReferenceVectors) {
  const std::array<std::uint8_t, 16> key{};
  std::vector<std::uint8_t> message;
  for (std::size_t len = 0; len < std::size(kZeroKeyVectors); ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(siphash13(key, message), kZeroKeyVectors[len]);
    // The byte equal to the current length is appended after the check, so at length n the message
    // holds 0 through n−1.
    message.push_back(static_cast<std::uint8_t>(len));
  }
}

// Puts the bytes of n lowest first: for n = 8 the message starts 8,0,0,0,0,0,0,0 and the eight
// pixel bytes follow, 16 bytes in all.
std::vector<std::uint8_t> le64_then(std::uint64_t n, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

TEST(ClipboardImageHash, HashesTheLengthThenTheBytesUnderTheZeroKey) {
  const std::array<std::uint8_t, 16> zero{};
  const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(clipboard_image_hash(pixels), siphash13(zero, le64_then(8, pixels)));
  EXPECT_EQ(clipboard_image_hash({}), siphash13(zero, le64_then(0, {})));
  // The length counts: a buffer that is a prefix of another hashes differently.
  EXPECT_NE(clipboard_image_hash(pixels),
            clipboard_image_hash(std::vector<std::uint8_t>(pixels.begin(), pixels.end() - 4)));
  // Flipping the lowest bit of the last byte must change the hash.
  std::vector<std::uint8_t> changed = pixels;
  changed[7] ^= 1;
  EXPECT_NE(clipboard_image_hash(pixels), clipboard_image_hash(changed));
}

}  // namespace
}  // namespace pv::viewer_app::clipboard
