// Host video frames of 100 KiB through the whole receive road of the primary stream: sealed and
// framed by a host, carried by an in-memory stream, read, opened, decoded and copied out by the
// video reader into a counting sink. Compared with memcpy of the same payload bytes: the floor of
// the one copy the reader must make.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pv/transport/encrypted.h"
#include "pv/transport/memory_stream.h"
#include "pv/viewer_core/host_frame.h"
#include "pv/viewer_core/video_reader.h"
#include "ratio.h"

namespace {

namespace asio = boost::asio;
using pv::viewer_core::SessionEvent;

constexpr std::size_t kPayload = 100 * 1024;
constexpr std::array<std::uint8_t, 32> kKey{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                            7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

// The reader's only caller on this single-threaded context is the reader itself.
class CountingVideoSink final : public pv::viewer_core::VideoSink {
 public:
  void on_video_frame(std::vector<std::uint8_t> payload, std::uint64_t, bool) override {
    ++frames;
    bytes += payload.size();
  }
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

class NoEvents final : public pv::viewer_core::EventSink {
 public:
  void on_event(SessionEvent) override {}
};

asio::awaitable<void> run_reader(std::shared_ptr<CountingVideoSink> sink, pv::transport::MemoryRecvStream recv,
                                 pv::viewer_core::DirectRecvHandoffReceiver handoff) {
  auto result = co_await pv::viewer_core::video_reader_task(
      std::move(sink), std::make_shared<NoEvents>(), std::move(*pv::proto::FrameKey::from_raw(kKey)),
      std::make_unique<pv::transport::MemoryRecvStream>(std::move(recv)), std::move(handoff));
  benchmark::DoNotOptimize(result);
}

asio::awaitable<void> send_one(pv::transport::SendStream& send, pv::proto::FrameKey& key,
                               const std::vector<std::uint8_t>& plaintext) {
  auto sent = co_await pv::transport::encrypted::send_encrypted_frame(send, key, plaintext);
  if (!sent) throw std::runtime_error(sent.error().to_string());
}

void BM_HostVideoThroughReader(benchmark::State& state) {
  asio::io_context io(1);
  auto pipe = pv::transport::make_memory_pipe(io.get_executor());
  auto sink = std::make_shared<CountingVideoSink>();
  auto [handoff_tx, handoff_rx] = pv::viewer_core::make_direct_recv_handoff();
  asio::co_spawn(io, run_reader(sink, std::move(pipe.recv), std::move(handoff_rx)), asio::detached);
  auto host_key = pv::proto::FrameKey::from_raw(kKey);

  const auto header = pv::viewer_core::HostFrameHeader{1, pv::viewer_core::host_flag::kKeyframe}.encode();
  std::vector<std::uint8_t> plaintext(header.begin(), header.end());
  plaintext.resize(header.size() + kPayload, 0x5a);

  for (auto _ : state) {
    asio::co_spawn(io, send_one(pipe.send, *host_key, plaintext), asio::detached);
    io.poll();  // the host's write, then the reader's read, open, decode and sink call
  }
  if (sink->frames != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("the reader did not keep up");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  pipe.send.reset(pv::Error("bench over"));
  io.run();  // the reader ends on the reset
}
BENCHMARK(BM_HostVideoThroughReader);

void BM_MemcpyHostVideo(benchmark::State& state) {
  const std::vector<std::uint8_t> src(kPayload, 0x5a);
  std::vector<std::uint8_t> dst(kPayload);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPayload);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MemcpyHostVideo);

PV_BENCH_RATIO("BM_HostVideoThroughReader", "BM_MemcpyHostVideo");

}  // namespace
