/*
 * Performs end-to-end encryption of a session. An X25519 key pair is made from the operating
 * system's random source, and transcript_hasher hashes the protocol version and both public keys.
 * derive_session_keys then mixes the X25519 shared secret with that digest through HKDF-SHA256
 * into two AES-256-GCM FrameKeys. derive_stream_key derives further keys from a FrameKey's raw
 * bytes. seal_frame and open_frame build each nonce from the key's counter and advance it only on
 * success, so both ends must handle a key's frames in the same order. Secret buffers are wiped
 * with OPENSSL_cleanse when released.
 */
#include "pv/proto/e2e.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "pv/base/log.h"
#include "pv/proto/e2e_labels.h"

namespace pv::proto {
namespace {

// Deleters so the OpenSSL objects below are freed on every return path of the functions that
// create them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Wipes a stack buffer of key material when the scope ends, whichever way it ends.
template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The oldest queued library error as text, and the queue emptied so it cannot leak into later calls.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A zero code means nothing was queued, as when a call failed without recording a reason.
  if (code == 0) return "unknown library error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fmt::format("library error {:#x}", code);
}

// Builds the AEAD nonce from the frame counter: bytes 4 to 11 hold it big-endian and the rest stay
// zero. Counter 0x0102 ends the nonce in 01 02, and distinct counters give distinct nonces.
std::array<std::uint8_t, kAeadNonceLen> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, kAeadNonceLen> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// EVP takes int lengths; frames may be larger, so the data goes through in pieces. GCM is a stream
// mode: each piece yields exactly as many bytes as it takes.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  // A piece of 2^30 bytes fits easily in int; a call that writes a different count than it was
  // given is treated as failure.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (len > 0) {
    const int n = static_cast<int>(std::min(len, kPiece));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, n) != 1 || written != n) return false;
    out += n;
    in += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs OpenSSL's HKDF with SHA-256 in the given mode and writes out.size() bytes into out. On
// failure out is wiped, so no partial key survives, and the library's reason is carried as the
// error detail.
KeyResult<void> hkdf(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  auto hkdf_error = [] {
    return tl::unexpected(KeyDerivationError{KeyDerivationError::Kind::HkdfExpand, take_openssl_error()});
  };
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return hkdf_error();
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);  // the context holds its own reference
  if (!ctx) return hkdf_error();

  // OSSL_PARAM wants mutable pointers; HKDF only reads these buffers.
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  // Digest, mode, key, optional salt, optional info and the terminator make at most six entries.
  std::array<OSSL_PARAM, 6> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0);
  // The parameter keeps a pointer to mode rather than its value; mode outlives the derive call
  // below.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  // An empty salt or info is left out of the parameters rather than passed with zero length.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return hkdf_error();
  }
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void abort_without_key(std::string_view why) {
  // A key pair from a failed source would be predictable; no session may start on it.
  log::error(log::target::transport, "e2e key pair: cannot make a secret; aborting",
             {log::field("cause", std::string(why))});
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string_view to_string(FrameCryptoError e) {
  switch (e) {
    case FrameCryptoError::SealFailed:
      return "AEAD seal failed";
    case FrameCryptoError::OpenFailed:
      return "AEAD open failed (tampering, wrong key, or out-of-order frame)";
    case FrameCryptoError::CounterExhausted:
      return "nonce counter exhausted (2^64 frames in one session); rekey required";
    case FrameCryptoError::TooShort:
      return "ciphertext shorter than AEAD tag length";
  }
  return "unknown frame crypto error";
}

std::string KeyDerivationError::text() const {
  switch (kind) {
    case Kind::HkdfExpand:
      return fmt::format("HKDF expand failed: {}", detail);
    case Kind::AeadKey:
      return "AEAD key construction failed";
    case Kind::KeyAgreement:
      return fmt::format("X25519 key agreement failed: {}", detail);
  }
  return "unknown key derivation error";
}

// ---------------------------------------------------------------------------------------------
// Key pair

E2eSecret::E2eSecret(std::span<const std::uint8_t, kE2eKeyLen> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

// Moves copy the bytes and wipe the source, so only one live copy of the secret remains.
E2eSecret::E2eSecret(E2eSecret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

E2eSecret& E2eSecret::operator=(E2eSecret&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void E2eSecret::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Fills out from getrandom. It loops because a call may return fewer bytes than asked, and retries
// when a signal interrupts. Any other error returns false. With flags 0 the call waits until the
// kernel's pool is initialised, and an empty span returns true without a call.
bool os_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

E2eKeyPair generate_e2e_keypair() { return generate_e2e_keypair(&os_random_fill); }

// The fill function decides where the secret's bytes come from. A failing source, or a private key
// OpenSSL will not accept, wipes the secret and ends the process, so this never returns an
// unusable pair.
E2eKeyPair generate_e2e_keypair(RandomFill fill) {
  E2eKeyPair pair{};
  if (!fill(pair.secret.mutable_bytes())) {
    pair.secret.wipe();
    abort_without_key("secure random source failed");
  }
  // OpenSSL clamps a copy of the scalar itself and wipes its copy of the key when freed.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.secret.bytes().data(), kE2eKeyLen));
  std::size_t len = pair.public_key.size();
  // The public key is read back from OpenSSL; a length other than kE2eKeyLen counts as a failure.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != kE2eKeyLen) {
    pair.secret.wipe();
    abort_without_key(take_openssl_error());
  }
  return pair;
}

// ---------------------------------------------------------------------------------------------
// Transcript

TranscriptHasher::TranscriptHasher(TranscriptHasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// Frees this object's own digest context before taking the other's, which is left null.
TranscriptHasher& TranscriptHasher::operator=(TranscriptHasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

TranscriptHasher::~TranscriptHasher() { EVP_MD_CTX_free(ctx_); }

// Starts a SHA-256 transcript over the transcript label, a zero separator byte, the protocol
// version as four big-endian bytes, and then the viewer's and host's public keys in that order.
// Version 2 adds 00 00 00 00 02. Since the digest becomes the HKDF salt, both ends must pass the
// same version and the keys in the same order to agree.
TranscriptHasher transcript_hasher(std::uint32_t protocol_version, const E2ePublicKey& viewer_public,
                                   const E2ePublicKey& host_public) {
  std::array<std::uint8_t, 5> sep_and_version{
      0x00, static_cast<std::uint8_t>(protocol_version >> 24), static_cast<std::uint8_t>(protocol_version >> 16),
      static_cast<std::uint8_t>(protocol_version >> 8), static_cast<std::uint8_t>(protocol_version)};
  TranscriptHasher h;
  h.ctx_ = EVP_MD_CTX_new();
  const auto label = as_bytes(e2e_labels::transcript);
  const bool ok = h.ctx_ != nullptr && EVP_DigestInit_ex(h.ctx_, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(h.ctx_, label.data(), label.size()) == 1 &&
                  EVP_DigestUpdate(h.ctx_, sep_and_version.data(), sep_and_version.size()) == 1 &&
                  EVP_DigestUpdate(h.ctx_, viewer_public.data(), viewer_public.size()) == 1 &&
                  EVP_DigestUpdate(h.ctx_, host_public.data(), host_public.size()) == 1;
  if (!ok) {
    // No failure result here: derive_session_keys reports it when it finds no state to finish.
    EVP_MD_CTX_free(h.ctx_);
    h.ctx_ = nullptr;
    ERR_clear_error();
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Frame keys

KeyResult<FrameKey> FrameKey::from_raw(std::span<const std::uint8_t, kE2eKeyLen> raw) {
  // Keeps a copy of the raw key for derive_stream_key and sets up an AES-256-GCM context with the
  // key but no nonce; seal_frame and open_frame set the nonce per frame.
  FrameKey key;
  std::ranges::copy(raw, key.raw_.begin());
  key.cipher_ = EVP_CIPHER_CTX_new();
  if (key.cipher_ == nullptr || EVP_EncryptInit_ex(key.cipher_, EVP_aes_256_gcm(), nullptr, raw.data(), nullptr) != 1) {
    ERR_clear_error();
    return tl::unexpected(KeyDerivationError{KeyDerivationError::Kind::AeadKey, {}});  // `key` wipes itself
  }
  return key;
}

// The moved-from key keeps its counter but loses its context and raw bytes, so sealing or opening
// with it fails.
FrameKey::FrameKey(FrameKey&& other) noexcept
    : counter(other.counter), cipher_(std::exchange(other.cipher_, nullptr)), raw_(other.raw_) {
  OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
}

FrameKey& FrameKey::operator=(FrameKey&& other) noexcept {
  if (this != &other) {
    // The destination's old context and raw key are released and wiped before the other's are
    // taken.
    wipe_frame_key(*this);
    counter = other.counter;
    cipher_ = std::exchange(other.cipher_, nullptr);
    raw_ = other.raw_;
    OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
  }
  return *this;
}

FrameKey::~FrameKey() { wipe_frame_key(*this); }

// Leaves the key with a null context, which seal_frame reports as SealFailed and open_frame as
// OpenFailed. A second call frees nothing, because the context is already null.
void wipe_frame_key(FrameKey& key) noexcept {
  OPENSSL_cleanse(key.raw_.data(), key.raw_.size());
  // Freeing the context cleanses the expanded AES key and the GCM state as well.
  EVP_CIPHER_CTX_free(key.cipher_);
  key.cipher_ = nullptr;
}

// Takes the secret and the transcript by value, so both are consumed. The shared secret is
// extracted with the transcript digest as salt, and the result is expanded with the session label
// into two keys' worth of bytes. The first half becomes v2h and the second h2v, in that order
// within SessionKeys. The shared, prk and okm buffers are wiped on every return.
KeyResult<SessionKeys> derive_session_keys(E2eSecret secret, const E2ePublicKey& peer_public,
                                           TranscriptHasher transcript) {
  WipedBytes<kE2eKeyLen> shared;
  WipedBytes<2 * kE2eKeyLen> okm;
  WipedBytes<kE2eKeyLen> prk;
  auto agreement_error = [](std::string detail) {
    return tl::unexpected(KeyDerivationError{KeyDerivationError::Kind::KeyAgreement, std::move(detail)});
  };

  {
    PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), kE2eKeyLen));
    secret.wipe();  // OpenSSL holds its own copy now, wiped when `mine` is freed
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!mine || !peer) return agreement_error(take_openssl_error());
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
      return agreement_error(take_openssl_error());
    }
    // len carries the buffer size in and the written length out.
    std::size_t len = shared.bytes.size();
    // OpenSSL's X25519 itself refuses an all-zero result (the peer sent a small-order point), so a
    // failed derivation here means exactly that; the explicit test below keeps the guarantee ours.
    if (EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &len) != 1) {
      ERR_clear_error();
      return agreement_error("all-zero shared secret");
    }
    static constexpr std::array<std::uint8_t, kE2eKeyLen> kZero{};
    // A result shorter than kE2eKeyLen, or one that is all zero, is refused; CRYPTO_memcmp
    // compares without timing that depends on the data.
    if (len != kE2eKeyLen || CRYPTO_memcmp(shared.bytes.data(), kZero.data(), kZero.size()) == 0) {
      return agreement_error("all-zero shared secret");
    }
  }

  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  // A null context means transcript_hasher failed; SHA-256 yields 32 bytes, so any other length is
  // refused. Finalising uses up the transcript's state.
  if (transcript.ctx_ == nullptr || EVP_DigestFinal_ex(transcript.ctx_, digest.data(), &digest_len) != 1 ||
      digest_len != 32) {
    return agreement_error("transcript hash failed");
  }

  if (auto r = hkdf_sha256_extract(std::span(digest.data(), digest_len), shared.bytes, prk.bytes); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (auto r = hkdf_sha256_expand(prk.bytes, as_bytes(e2e_labels::session), okm.bytes); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // first and last pick the two halves of okm; from_raw copies them, and okm is wiped when the
  // function returns.
  auto v2h = FrameKey::from_raw(std::span(okm.bytes).first<kE2eKeyLen>());
  if (!v2h) return tl::unexpected(std::move(v2h.error()));
  auto h2v = FrameKey::from_raw(std::span(okm.bytes).last<kE2eKeyLen>());
  if (!h2v) return tl::unexpected(std::move(h2v.error()));
  return SessionKeys{std::move(*v2h), std::move(*h2v)};
}

// Derives a key for one named stream from the parent's raw bytes: extract with an all-zero salt,
// then expand with the stream label. The parent's counter and context are not used.
KeyResult<FrameKey> derive_stream_key(const FrameKey& parent, std::string_view stream_label) {
  // "No salt" in RFC 5869 is a salt of HashLen zero bytes; spelt out so it does not depend on the
  // library's reading of an absent salt.
  static constexpr std::array<std::uint8_t, kE2eKeyLen> kNoSalt{};
  WipedBytes<kE2eKeyLen> prk;
  WipedBytes<kE2eKeyLen> key;
  if (auto r = hkdf_sha256_extract(kNoSalt, parent.raw(), prk.bytes); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = hkdf_sha256_expand(prk.bytes, as_bytes(stream_label), key.bytes); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return FrameKey::from_raw(key.bytes);
}

// ---------------------------------------------------------------------------------------------
// Sealing

FrameResult<std::vector<std::uint8_t>> seal_frame(FrameKey& key, std::span<const std::uint8_t> plaintext) {
  // A wiped or moved-from key has no context and cannot seal.
  if (key.cipher_ == nullptr) return tl::unexpected(FrameCryptoError::SealFailed);
  const auto nonce = nonce_for(key.counter);
  // One allocation per frame: the tag goes in front, the ciphertext is written straight behind it.
  std::vector<std::uint8_t> frame(kAeadTagLen + plaintext.size());
  int final_len = 0;
  // Re-initialising with only a nonce keeps the key and sets the context to encrypt. GCM writes
  // nothing in Final, so any final output counts as failure. The tag is then fetched into the
  // frame's first kAeadTagLen bytes.
  if (EVP_CipherInit_ex(key.cipher_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      !cipher_update(key.cipher_, frame.data() + kAeadTagLen, plaintext.data(), plaintext.size()) ||
      EVP_CipherFinal_ex(key.cipher_, frame.data() + frame.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(key.cipher_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLen), frame.data()) != 1) {
    // The counter is not advanced when sealing fails.
    ERR_clear_error();
    return tl::unexpected(FrameCryptoError::SealFailed);
  }
  // The last counter value would need a successor to stay unique; the frame is discarded.
  if (key.counter == std::numeric_limits<std::uint64_t>::max())
    return tl::unexpected(FrameCryptoError::CounterExhausted);
  ++key.counter;
  return frame;
}

FrameResult<std::vector<std::uint8_t>> open_frame(FrameKey& key, std::span<const std::uint8_t> frame) {
  // A frame must at least hold the tag; one of exactly kAeadTagLen bytes opens to an empty
  // plaintext.
  if (frame.size() < kAeadTagLen) return tl::unexpected(FrameCryptoError::TooShort);
  if (key.cipher_ == nullptr) return tl::unexpected(FrameCryptoError::OpenFailed);
  const auto nonce = nonce_for(key.counter);
  std::array<std::uint8_t, kAeadTagLen> tag{};
  std::copy_n(frame.begin(), kAeadTagLen, tag.begin());
  const auto ciphertext = frame.subspan(kAeadTagLen);
  // The buffer has the frame's length so its capacity stays that; the plaintext fills its front.
  std::vector<std::uint8_t> plain(frame.size());
  int final_len = 0;
  // The tag check in CipherFinal compares in constant time.
  if (EVP_CipherInit_ex(key.cipher_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      !cipher_update(key.cipher_, plain.data(), ciphertext.data(), ciphertext.size()) ||
      EVP_CIPHER_CTX_ctrl(key.cipher_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagLen), tag.data()) != 1 ||
      EVP_CipherFinal_ex(key.cipher_, plain.data() + ciphertext.size(), &final_len) != 1 || final_len != 0) {
    // When authentication fails the decrypted bytes are wiped before returning, and the counter
    // stays put, so the next frame is still expected under the same nonce.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return tl::unexpected(FrameCryptoError::OpenFailed);
  }
  // As in seal_frame, no frame is returned under the last counter value.
  if (key.counter == std::numeric_limits<std::uint64_t>::max()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return tl::unexpected(FrameCryptoError::CounterExhausted);
  }
  ++key.counter;
  // Shrinks to the plaintext length, dropping the kAeadTagLen spare bytes at the end.
  plain.resize(ciphertext.size());
  return plain;
}

// ---------------------------------------------------------------------------------------------
// HKDF building blocks

KeyResult<void> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                    std::span<std::uint8_t, kE2eKeyLen> prk) {
  // Extract mode: the salt and input keying material give a kE2eKeyLen pseudorandom key, and no
  // info is passed.
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
}

// Expand mode: prk and info give okm.size() bytes, and no salt is passed.
KeyResult<void> hkdf_sha256_expand(std::span<const std::uint8_t, kE2eKeyLen> prk, std::span<const std::uint8_t> info,
                                   std::span<std::uint8_t> okm) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, okm);
}

}  // namespace pv::proto
