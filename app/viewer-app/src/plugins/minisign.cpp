/*
 * Parses minisign public keys and signatures and checks a signature against data with OpenSSL's
 * Ed25519. Each input may be the minisign text itself or the base64 of that text. The expected
 * order is: parse the key, parse the signature, then call verify_minisign. That call first
 * compares key ids. It then checks the data signature, made either over the raw data or over its
 * BLAKE2b-512 digest. Last, it checks the global signature, which covers the signature bytes
 * followed by the trusted comment.
 */
#include "pv/viewer_app/plugins/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pv/json/base64.h"

namespace pv::viewer_app::plugins {
namespace {

// Splits on '\n' and drops one trailing '\r' from each line, so CRLF files parse alike. Only
// trailing empty lines are removed, so "a\r\nb\n\n" gives ["a","b"], while a blank line in the
// middle is kept and changes the line count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = eol + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Strips only spaces and tabs; other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space is part of the prefix, so the text after it is exactly the signed trusted
// comment.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The text itself when it is already a minisign file (or key line), else its base64 decoding.
Result<std::string> unwrap(std::string_view text, std::string_view what) {
  text = trim(text);
  if (text.starts_with(untrusted_prefix)) return std::string(text);
  // A bare key line also decodes, into the binary key record. So a successful decode alone does
  // not mean wrapped text, and the prefix test after it decides which string to return.
  auto decoded = base64::decode(text);
  if (!decoded) return fail(std::string(what) + " is neither minisign text nor its base64");
  std::string s(decoded->begin(), decoded->end());
  if (s.starts_with(untrusted_prefix)) return s;
  // A bare key line: the text itself was the base64 of the key record.
  return std::string(text);
}

// The bytes are written from last to first, high nibble first. For the id bytes 01 02 03 04 05 06
// 07 08 the result is "0807060504030201".
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += digits[id[static_cast<std::size_t>(i)] >> 4];
    out += digits[id[static_cast<std::size_t>(i)] & 0xF];
  }
  return out;
}

// These deleters free the OpenSSL handles on every early return in ed25519_verify.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 in OpenSSL needs a null digest and one-shot EVP_DigestVerify. Any setup failure also
// returns false, so callers see it as a mismatch.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  // The length check rejects a digest shorter than the 64 bytes the array holds.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size()) {
    return fail("BLAKE2b-512 digest failed");
  }
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto unwrapped = unwrap(text, "public key");
  if (!unwrapped) return fail(std::move(unwrapped.error()));
  auto lines = lines_of(*unwrapped);
  // The untrusted comment line is optional for keys; exactly one line, the key, must remain.
  if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("public key: expected one key line after the comment");
  auto raw = base64::decode(trim(lines.front()));
  // The decoded record is 42 bytes: a two-byte algorithm tag ("Ed"), an 8-byte key id and a
  // 32-byte Ed25519 key.
  if (!raw || raw->size() != 42) return fail("public key: the key line is not a 42-byte minisign key in base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("public key: not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto unwrapped = unwrap(text, "signature");
  if (!unwrapped) return fail(std::move(unwrapped.error()));
  const auto lines = lines_of(*unwrapped);
  // The four lines must be, in order: the untrusted comment, the signature line, the trusted
  // comment and the global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return fail("signature: not a minisign signature (four lines with an untrusted and a trusted comment)");
  }
  auto raw = base64::decode(trim(lines[1]));
  // 74 bytes: a two-byte algorithm tag, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return fail("signature: the signature line is not 74 bytes in base64");
  MinisignSignature sig;
  // "Ed" signs the data itself; "ED" signs the BLAKE2b-512 digest of the data, and verify_minisign
  // follows this flag.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail("signature: unknown signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The comment is stored untrimmed, byte for byte, because the global signature covers these
  // exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64::decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail("signature: the global signature is not 64 bytes in base64");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  // Ids are compared first, so a signature made with another key is reported as such rather than
  // as a mismatch.
  if (key.key_id != signature.key_id) {
    return fail("signature was made with another key (key id " + hex_id(signature.key_id) + " instead of " +
                hex_id(key.key_id) + ")");
  }
  bool ok = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail(std::move(digest.error()));
    ok = ed25519_verify(key.key, *digest, signature.signature);
  } else {
    ok = ed25519_verify(key.key, data, signature.signature);
  }
  if (!ok) return fail("signature does not match the data");
  // The global signature covers the 64 data-signature bytes followed by the trusted comment. It is
  // checked only after the data signature has passed.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global, signature.global_signature)) {
    return fail("trusted comment signature does not match");
  }
  return {};
}

}  // namespace pv::viewer_app::plugins
