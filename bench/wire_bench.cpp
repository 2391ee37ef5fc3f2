// The session vocabulary on its hot paths: a 1 MiB download chunk read from a frame, a 1 MiB upload
// chunk written, and the small records that arrive many times a second (monitor lists, input
// events), each against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pv/proto/file_stream.h"
#include "pv/proto/host_notices.h"
#include "pv/proto/input_event.h"
#include "ratio.h"

namespace {

using pv::proto::FileStreamClient;
using pv::proto::FileStreamServer;

// 1 << 20 = 1048576 bytes.
constexpr std::size_t kMiB = 1 << 20;

// Fixed seed 1, so every run encodes and decodes the same bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A non-owning view of the string's bytes, valid only while `s` is alive and unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// memcpy of n bytes, counted as bytes and as one record per copy.
void memcpy_loop(benchmark::State& state, std::size_t n) {
  // The copy size matches the paired decode or encode benchmark, so the ratio compares the two per
  // byte.
  std::vector<std::uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // DoNotOptimize and ClobberMemory keep the copy from being removed as unused.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // One item per copy, so items per second line up with the decode benchmarks, which count one
  // record per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Memcpy1MiB(benchmark::State& state) { memcpy_loop(state, kMiB); }
BENCHMARK(BM_Memcpy1MiB);

void BM_DecodeDownloadChunk1MiB(benchmark::State& state) {
  // The frame is serialized once outside the loop, so only deserialize is timed.
  const std::string frame = pv::json::to_json(
      FileStreamServer(pv::proto::file_stream_server::DownloadChunk{7, kMiB, {random_bytes(kMiB)}, false}));
  for (auto _ : state) {
    auto r = FileStreamServer::deserialize(as_bytes(frame));
    benchmark::DoNotOptimize(std::get<pv::proto::file_stream_server::DownloadChunk>(*r).bytes.data.data());
  }
  // Counted as the 1 MiB chunk and not the longer frame text, so the ratio is per payload byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DecodeDownloadChunk1MiB);

void BM_EncodeUploadChunk1MiB(benchmark::State& state) {
  const FileStreamClient msg(pv::proto::file_stream_client::UploadChunk{7, kMiB, {random_bytes(kMiB)}});
  for (auto _ : state) {
    // A new string every iteration, so allocation of the output is part of the measured cost.
    std::string json = pv::json::to_json(msg);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EncodeUploadChunk1MiB);

// Two monitors with the modes a host typically lists.
const std::string kMonitorList = [] {
  pv::proto::MonitorList list;
  for (int m = 0; m < 2; ++m) {
    // The first monitor has both boolean flags true and the second has both false; in C++ the
    // literal gives names \\.\DISPLAY1 and \\.\DISPLAY2.
    pv::proto::MonitorInfo info{
        "\\\\.\\DISPLAY" + std::to_string(m + 1), "Generic PnP Monitor", 2560, 1440, m == 0, m == 0, {}};
    for (auto [w, h] : {std::pair{2560u, 1440u},
                        {1920u, 1080u},
                        {1680u, 1050u},
                        {1600u, 900u},
                        {1280u, 720u},
                        {1024u, 768u},
                        {800u, 600u}}) {
      // Seven modes per monitor, 14 in the list.
      info.available_modes.push_back({w, h});
    }
    list.monitors.push_back(std::move(info));
  }
  return pv::json::to_json(list);
}();

// Copies exactly as many bytes as the serialized list.
void BM_MemcpyMonitorList(benchmark::State& state) { memcpy_loop(state, kMonitorList.size()); }
BENCHMARK(BM_MemcpyMonitorList);

void BM_DecodeMonitorList(benchmark::State& state) {
  for (auto _ : state) {
    auto r = pv::proto::MonitorList::from_json(as_bytes(kMonitorList));
    benchmark::DoNotOptimize(r->monitors.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMonitorList.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeMonitorList);

// The send-input road: the page's argument parsed into a value tree, then read as an event.
const std::string kMouseMove = R"({"kind":"MouseMove","x":0.4871794871794872,"y":0.6123456789})";
const std::string kKey =
    R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":true,"alt":false,"meta":false},"repeat":false})";

void decode_event(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Two steps each iteration: the text is parsed into a value tree, keeping the last value of
    // any duplicate key, and the tree is then read as an input event.
    auto v = pv::json::parse(text, pv::json::DuplicateKeys::last_wins);
    auto ev = pv::proto::InputEvent::deserialize(*v);
    // Reading the variant index uses the result, so the decode is not optimized away.
    benchmark::DoNotOptimize(ev->index());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_MemcpyMouseMove(benchmark::State& state) { memcpy_loop(state, kMouseMove.size()); }
BENCHMARK(BM_MemcpyMouseMove);
void BM_DecodeMouseMove(benchmark::State& state) { decode_event(state, kMouseMove); }
BENCHMARK(BM_DecodeMouseMove);
void BM_MemcpyKey(benchmark::State& state) { memcpy_loop(state, kKey.size()); }
BENCHMARK(BM_MemcpyKey);
void BM_DecodeKey(benchmark::State& state) { decode_event(state, kKey); }
BENCHMARK(BM_DecodeKey);

PV_BENCH_RATIO("BM_DecodeDownloadChunk1MiB", "BM_Memcpy1MiB");
PV_BENCH_RATIO("BM_EncodeUploadChunk1MiB", "BM_Memcpy1MiB");
PV_BENCH_RATIO("BM_DecodeMonitorList", "BM_MemcpyMonitorList");
PV_BENCH_RATIO("BM_DecodeMouseMove", "BM_MemcpyMouseMove");
PV_BENCH_RATIO("BM_DecodeKey", "BM_MemcpyKey");

}  // namespace
