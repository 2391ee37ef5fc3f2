// Frame sealing and opening (seal_frame + open_frame) against raw OpenSSL AES-256-GCM through EVP
// with the same key and nonce scheme, one context reused and buffers allocated once: the limit
// that our per-frame allocation, counter and error handling are measured against.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pv/proto/e2e.h"
#include "ratio.h"

namespace {

// Both benchmarks key their sealing and opening sides with these same 32 bytes, so every frame
// opens and the two sides run the same key schedule.
constexpr std::array<std::uint8_t, 32> kKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_SealOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The sealing and opening keys are two objects built from the same raw bytes, one for each end,
  // as the two peers of a session would hold them.
  auto send = pv::proto::FrameKey::from_raw(kKey);
  auto recv = pv::proto::FrameKey::from_raw(kKey);
  const std::vector<std::uint8_t> plaintext(size, 0x5a);
  for (auto _ : state) {
    auto frame = pv::proto::seal_frame(*send, plaintext);
    auto plain = pv::proto::open_frame(*recv, *frame);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  // Counts the plaintext once per iteration, although each iteration both seals and opens it. For
  // example, the 1400 argument over 1000 iterations reports 1,400,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The three sizes match those of BM_RawEvpGcm, so each PV_BENCH_RATIO below can pair the two runs
// by name.
BENCHMARK(BM_SealOpen)->Arg(1400)->Arg(16 * 1024)->Arg(64 * 1024);

void BM_RawEvpGcm(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int n = static_cast<int>(size);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once here with no IV. Each iteration then passes only the nonce, so the key
  // schedule is not rebuilt per frame.
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  const std::vector<std::uint8_t> plaintext(size, 0x5a);
  // Holds the 16-byte tag first and the ciphertext after it, so it is size + 16 bytes long.
  std::vector<std::uint8_t> frame(size + 16);
  std::vector<std::uint8_t> plain(size);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 12> nonce{};
    // The first 4 nonce bytes stay zero and the counter fills bytes 4 to 11 big-endian. For
    // example, counter 258 gives nonce[10] = 1 and nonce[11] = 2.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, frame.data() + 16, &len, plaintext.data(), n);
    // GCM finalisation here only completes the tag. The output pointer sits just past the
    // ciphertext, and len is not read afterwards.
    EVP_EncryptFinal_ex(enc, frame.data() + 16 + size, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, frame.data());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec, plain.data(), &len, frame.data() + 16, n);
    // The expected tag must be set before DecryptFinal_ex, which returns 1 only when the computed
    // tag matches it.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, frame.data());
    if (EVP_DecryptFinal_ex(dec, plain.data() + size, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_RawEvpGcm)->Arg(1400)->Arg(16 * 1024)->Arg(64 * 1024);

// Each name is the benchmark name plus its Arg value, so these must change together with the Arg
// lists above.
PV_BENCH_RATIO("BM_SealOpen/1400", "BM_RawEvpGcm/1400");
PV_BENCH_RATIO("BM_SealOpen/16384", "BM_RawEvpGcm/16384");
PV_BENCH_RATIO("BM_SealOpen/65536", "BM_RawEvpGcm/65536");

}  // namespace
