#pragma once
// minisign public keys and signatures, and their verification (Ed25519 through OpenSSL).
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed" + an 8-byte key
// id + the 32-byte Ed25519 key. A signature file is four lines: "untrusted comment: ...", the
// base64 of the algorithm ("Ed": the signature covers the data; "ED": it covers the data's
// BLAKE2b-512 hash) + the key id + the 64-byte signature, "trusted comment: <text>", and the base64
// of the 64-byte global signature over the signature followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::viewer_app::plugins {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key from the file's text (the comment line is optional: the key line alone is
// accepted), or from the base64 of that text as the updater's settings hold it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Reads a signature from the file's text or from the base64 of that text (as update manifests
// carry it).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature over `data` with `key`: the key ids must agree, the signature must verify
// over the data (or its BLAKE2b-512 hash) and the global signature over the signature and the
// trusted comment. Errors: "signature was made with another key (key id {sig} instead of {key})",
// "signature does not match the data", "trusted comment signature does not match".
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

}  // namespace pv::viewer_app::plugins
