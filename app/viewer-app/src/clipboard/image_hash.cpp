#include "pv/viewer_app/clipboard/image_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace pv::viewer_app::clipboard {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched once for the process; EVP_MAC objects are safe to share between threads.
EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

// The MAC cannot fail with a valid key and parameters; a failure here means a broken OpenSSL
// installation, and a hash that silently differs would resend every picture forever.
[[noreturn]] void broken_openssl() { std::abort(); }

class Sip13 {
 public:
  explicit Sip13(const std::array<std::uint8_t, 16>& key) : ctx_(EVP_MAC_CTX_new(siphash_mac())) {
    if (!ctx_) broken_openssl();
    unsigned size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) broken_openssl();
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) broken_openssl();
  }
  std::uint64_t finish() {
    std::uint8_t out[8];
    std::size_t written = 0;
    if (EVP_MAC_final(ctx_.get(), out, &written, sizeof out) != 1 || written != 8) broken_openssl();
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

}  // namespace

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> message) {
  Sip13 mac(key);
  mac.update(message);
  return mac.finish();
}

std::uint64_t clipboard_image_hash(std::span<const std::uint8_t> rgba) {
  static constexpr std::array<std::uint8_t, 16> zero_key{};
  Sip13 mac(zero_key);
  std::uint8_t length[8];
  std::uint64_t n = rgba.size();
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  mac.update(length);
  mac.update(rgba);
  return mac.finish();
}

}  // namespace pv::viewer_app::clipboard
