// Encode and decode of a record carrying a 1 MiB byte string (base64 on the wire) and of a small
// record, against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "pv/json/codec.h"
#include "pv/proto/user_view.h"
#include "ratio.h"

namespace {

// The json_members tuple maps each wire name to a member pointer; to_json and from_frame use it to
// encode and decode a Chunk.
struct Chunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  pv::Bytes bytes;
  static constexpr std::string_view json_name = "Chunk";
  static constexpr auto json_members = std::tuple{pv::json::member("transfer_id", &Chunk::transfer_id),
                                                  pv::json::member("offset", &Chunk::offset),
                                                  pv::json::member("bytes", &Chunk::bytes)};
};

Chunk make_chunk(std::size_t n) {
  // Fixed values for transfer_id and offset (1 << 20 = 1048576), so only the size of bytes differs
  // between uses.
  Chunk c{7, 1 << 20, {}};
  c.bytes.data.resize(n);
  // A fixed seed gives the same byte content in every run, so results stay comparable. Each 32-bit
  // draw is cut to its low 8 bits.
  std::mt19937 rng(1);
  for (auto& b : c.bytes.data) b = static_cast<std::uint8_t>(rng());
  return c;
}

constexpr std::size_t kMiB = 1 << 20;

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<std::uint8_t> src(kMiB, 1), dst(kMiB);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kMiB);
    benchmark::DoNotOptimize(dst.data());
    // Makes the stores to dst count as observed, so the copy cannot be dropped as dead.
    benchmark::ClobberMemory();
  }
  // The throughput is counted on the 1 MiB of raw bytes, not on the longer JSON text. Encode and
  // decode rates then line up with memcpy of the same payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_EncodeChunk1MiB(benchmark::State& state) {
  auto chunk = make_chunk(kMiB);
  for (auto _ : state) {
    auto json = pv::json::to_json(chunk);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EncodeChunk1MiB);

void BM_DecodeChunk1MiB(benchmark::State& state) {
  // The record is encoded once, outside the loop, so only decoding is timed.
  auto json = pv::json::to_json(make_chunk(kMiB));
  for (auto _ : state) {
    auto r = pv::json::from_frame<Chunk>(json);
    benchmark::DoNotOptimize(r->bytes.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DecodeChunk1MiB);

// A small user record, kept as JSON text. The small benchmarks decode it, encode it, or just copy
// its bytes.
const char* kUser =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"ann@example.com","email_verified":true,"is_admin":false,"default_org_id":null})";

void BM_MemcpySmall(benchmark::State& state) {
  const std::size_t n = std::strlen(kUser);
  std::vector<char> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), kUser, n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpySmall);

void BM_DecodeSmall(benchmark::State& state) {
  const std::size_t n = std::strlen(kUser);
  for (auto _ : state) {
    auto r = pv::json::from_frame<pv::proto::UserView>(kUser);
    benchmark::DoNotOptimize(r->email.data());
  }
  // Unlike the 1 MiB cases, the small cases count bytes by the length of the JSON input text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecodeSmall);

void BM_EncodeSmall(benchmark::State& state) {
  // Decoded once before the loop, so BM_EncodeSmall times only encoding.
  auto u = *pv::json::from_frame<pv::proto::UserView>(kUser);
  const std::size_t n = std::strlen(kUser);
  for (auto _ : state) {
    auto s = pv::json::to_json(u);
    benchmark::DoNotOptimize(s.data());
  }
  // The count uses the length of the input text, not the length of s.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeSmall);

// Each ratio pairs a JSON benchmark with a memcpy of the byte count that benchmark reports.
PV_BENCH_RATIO("BM_EncodeChunk1MiB", "BM_Memcpy1MiB");
PV_BENCH_RATIO("BM_DecodeChunk1MiB", "BM_Memcpy1MiB");
PV_BENCH_RATIO("BM_EncodeSmall", "BM_MemcpySmall");
PV_BENCH_RATIO("BM_DecodeSmall", "BM_MemcpySmall");

}  // namespace
