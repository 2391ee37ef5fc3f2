#pragma once
// End-to-end keys and frame sealing. Every frame on a session stream is sealed on top of QUIC's own
// TLS so that the relay forwarding the streams can neither read nor alter it:
//  - one ephemeral X25519 key pair per connection attempt;
//  - a SHA-256 transcript binding the protocol version and both public keys;
//  - HKDF-SHA256 from the shared secret to two direction keys, and from those to per-stream keys;
//  - AES-256-GCM per frame, the nonce being the key's frame counter.
//
// Everything here belongs to one connection attempt; nothing locks. Each FrameKey has exactly one
// user at a time (the task that writes or reads its stream and direction). Key material is wiped
// with OPENSSL_cleanse whenever it is released, on failure paths too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <tl/expected.hpp>

#include "pv/base/error.h"

namespace pv::proto {

inline constexpr std::size_t kE2eKeyLen = 32;            // X25519 keys, shared secret, AES-256 keys
inline constexpr std::size_t kAeadTagLen = 16;           // AES-256-GCM tag, in front of the ciphertext
inline constexpr std::size_t kAeadNonceLen = 12;         // 4 zero bytes, then the counter big-endian
inline constexpr std::uint32_t kE2eProtocolVersion = 4;  // also sent as protocol_version when joining

using E2ePublicKey = std::array<std::uint8_t, kE2eKeyLen>;

// ---------------------------------------------------------------------------------------------
// Errors

// Errors of sealing and opening one frame.
enum class FrameCryptoError : std::uint8_t { SealFailed, OpenFailed, CounterExhausted, TooShort };

std::string_view to_string(FrameCryptoError e);
inline Error to_error(FrameCryptoError e) { return Error(std::string(to_string(e))); }

// Errors of the key schedule.
struct KeyDerivationError {
  enum class Kind : std::uint8_t {
    HkdfExpand,    // an HKDF step failed; `detail` holds the library's message
    AeadKey,       // the AES-256-GCM key state could not be built
    KeyAgreement,  // X25519 refused: an all-zero shared secret, or the library failed; `detail` says which
  };
  Kind kind;
  std::string detail;

  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }
  friend bool operator==(const KeyDerivationError&, const KeyDerivationError&) = default;
};

template <class T>
using KeyResult = tl::expected<T, KeyDerivationError>;
template <class T>
using FrameResult = tl::expected<T, FrameCryptoError>;

// ---------------------------------------------------------------------------------------------
// Key pair

// 32 secret bytes that are wiped when destroyed, when moved from, and by wipe().
class E2eSecret {
 public:
  E2eSecret() = default;  // all zero
  explicit E2eSecret(std::span<const std::uint8_t, kE2eKeyLen> bytes);
  E2eSecret(E2eSecret&& other) noexcept;
  E2eSecret& operator=(E2eSecret&& other) noexcept;
  E2eSecret(const E2eSecret&) = delete;
  E2eSecret& operator=(const E2eSecret&) = delete;
  ~E2eSecret() { wipe(); }

  [[nodiscard]] std::span<const std::uint8_t, kE2eKeyLen> bytes() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, kE2eKeyLen> mutable_bytes() { return bytes_; }
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, kE2eKeyLen> bytes_{};
};

struct E2eKeyPair {
  E2eSecret secret;         // exactly as drawn, not clamped; X25519 clamps a copy on every use
  E2ePublicKey public_key;  // X25519(secret, 9), little-endian u-coordinate
};

// Fills `out` from a cryptographically secure source; false when the source fails.
using RandomFill = bool (*)(std::span<std::uint8_t> out);

// The operating system's source (getrandom), retried on interruption and short reads.
bool os_random_fill(std::span<std::uint8_t> out);

// A fresh key pair from the operating system's source. A key pair is never made from a failed
// source: the process logs the failure and aborts rather than continue with a predictable secret.
E2eKeyPair generate_e2e_keypair();
// The same from another source (deterministic key pairs in tests); aborts likewise when it fails.
E2eKeyPair generate_e2e_keypair(RandomFill fill);

// ---------------------------------------------------------------------------------------------
// Transcript

struct SessionKeys;

// The running SHA-256 state after the 98 transcript bytes. Move-only; consumed by
// derive_session_keys.
class TranscriptHasher {
 public:
  TranscriptHasher(TranscriptHasher&& other) noexcept;
  TranscriptHasher& operator=(TranscriptHasher&& other) noexcept;
  TranscriptHasher(const TranscriptHasher&) = delete;
  TranscriptHasher& operator=(const TranscriptHasher&) = delete;
  ~TranscriptHasher();

 private:
  friend TranscriptHasher transcript_hasher(std::uint32_t, const E2ePublicKey&, const E2ePublicKey&);
  friend KeyResult<SessionKeys> derive_session_keys(E2eSecret, const E2ePublicKey&, TranscriptHasher);
  TranscriptHasher() = default;

  EVP_MD_CTX* ctx_ = nullptr;  // null when the library could not hash: derivation then fails
};

// label (29) | 0x00 | protocol_version (u32 big-endian) | viewer's public key | host's public key.
TranscriptHasher transcript_hasher(std::uint32_t protocol_version, const E2ePublicKey& viewer_public,
                                   const E2ePublicKey& host_public);

// ---------------------------------------------------------------------------------------------
// Frame keys

// One AES-256-GCM key with its frame counter. Move-only; wiped when released. Owned by exactly one
// task at a time (the writer or reader of one stream direction).
class FrameKey {
 public:
  // Builds the prepared key state from raw bytes; fails with AeadKey.
  static KeyResult<FrameKey> from_raw(std::span<const std::uint8_t, kE2eKeyLen> raw);

  FrameKey(FrameKey&& other) noexcept;
  FrameKey& operator=(FrameKey&& other) noexcept;
  FrameKey(const FrameKey&) = delete;
  FrameKey& operator=(const FrameKey&) = delete;
  ~FrameKey();

  // Kept so that further keys can be derived from this one; all zero once wiped.
  [[nodiscard]] std::span<const std::uint8_t, kE2eKeyLen> raw() const { return raw_; }
  // False once wiped (or moved from): the key then seals and opens nothing.
  [[nodiscard]] bool usable() const { return cipher_ != nullptr; }

  // Frames sealed (sending key) or opened (receiving key) so far; forms the nonce. At 2^64-1 the
  // key seals and opens nothing more: there is no rekeying within an attempt.
  std::uint64_t counter = 0;

 private:
  friend void wipe_frame_key(FrameKey& key) noexcept;
  friend FrameResult<std::vector<std::uint8_t>> seal_frame(FrameKey& key, std::span<const std::uint8_t> plaintext);
  friend FrameResult<std::vector<std::uint8_t>> open_frame(FrameKey& key, std::span<const std::uint8_t> frame);
  FrameKey() = default;

  EVP_CIPHER_CTX* cipher_ = nullptr;  // the prepared key, reused for every frame of this key
  std::array<std::uint8_t, kE2eKeyLen> raw_{};
};

// Zeroes the raw bytes and releases the prepared key state. Runs on every release of a FrameKey.
void wipe_frame_key(FrameKey& key) noexcept;

// The two direction keys; only parents of the stream keys, released as soon as those exist.
struct SessionKeys {
  FrameKey v2h;  // viewer to host: OKM bytes 0-31
  FrameKey h2v;  // host to viewer: OKM bytes 32-63
};

// X25519 with the secret (wiped here on every path) and the peer's public key, then HKDF-SHA256
// salted with the transcript digest, info = session label, 64 bytes split into v2h and h2v.
// Refuses an all-zero shared secret (a small-order peer key) with KeyAgreement.
KeyResult<SessionKeys> derive_session_keys(E2eSecret secret, const E2ePublicKey& peer_public,
                                           TranscriptHasher transcript);

// HKDF-SHA256 with no salt over the parent's raw key, info = the stream label (any bytes), 32 bytes.
KeyResult<FrameKey> derive_stream_key(const FrameKey& parent, std::string_view stream_label);

// ---------------------------------------------------------------------------------------------
// Sealing

// tag (16) | ciphertext (as long as the plaintext). The counter advances only on success.
FrameResult<std::vector<std::uint8_t>> seal_frame(FrameKey& key, std::span<const std::uint8_t> plaintext);
// The plaintext, in a buffer whose capacity is the frame's length. Frames must be opened in the
// order they were sealed, each once; any failure leaves the counter unchanged.
FrameResult<std::vector<std::uint8_t>> open_frame(FrameKey& key, std::span<const std::uint8_t> frame);

// ---------------------------------------------------------------------------------------------
// HKDF building blocks (RFC 5869, HMAC-SHA256)

// PRK = HMAC-SHA256(salt, ikm). Fails with HkdfExpand carrying the library's message.
KeyResult<void> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                    std::span<std::uint8_t, kE2eKeyLen> prk);
// OKM of okm.size() bytes (at most 255 * 32). Fails with HkdfExpand carrying the library's message.
KeyResult<void> hkdf_sha256_expand(std::span<const std::uint8_t, kE2eKeyLen> prk, std::span<const std::uint8_t> info,
                                   std::span<std::uint8_t> okm);

}  // namespace pv::proto
