// Host video frames of 100 KiB through the whole receive road of the primary stream: sealed and
// framed by a host, carried by an in-memory stream, read, opened, decoded and copied out by the
// video reader into a counting sink. Compared with memcpy of the same payload bytes: the floor of
// the one copy the reader must make.
//
// Then the same frames through whole connection attempts against the loopback test peers, over the
// relay path and over the direct path, each compared with the in-memory road above; and the time
// from dialling the relay to the first video frame at the sink (median over many attempts).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host_frame.h"
#include "loopback_peers.h"
#include "pv/proto/session_code.h"
#include "pv/runtime/channel.h"
#include "pv/runtime/task.h"
#include "pv/viewer_core/attempt.h"
#include "test_host.h"
#include "wait.h"

#include "pv/transport/encrypted.h"
#include "pv/transport/memory_stream.h"
#include "pv/viewer_core/host_frame.h"
#include "pv/viewer_core/video_reader.h"
#include "ratio.h"

namespace {

namespace asio = boost::asio;
using pv::viewer_core::SessionEvent;

constexpr std::size_t kPayload = 100 * 1024;
// Frames the host may be ahead of the sink in the attempt benchmarks: enough to keep both paths busy.
constexpr std::uint64_t kInFlightFrames = 8;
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

// --- Whole attempts against the loopback peers -----------------------------------------------------

using namespace std::chrono_literals;
namespace vc = pv::viewer_core;

class SignallingVideoSink final : public vc::VideoSink {
 public:
  void on_video_frame(std::vector<std::uint8_t>, std::uint64_t, bool) override {
    std::lock_guard lock(mu_);
    ++frames_;
    cv_.notify_all();
  }
  bool wait_for(std::uint64_t frames, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_ >= frames; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t frames_ = 0;
};

class PathEvents final : public vc::EventSink {
 public:
  void on_event(SessionEvent e) override {
    if (e.get_if<SessionEvent::Paired>() != nullptr) paired = true;
    if (const auto* p = e.get_if<SessionEvent::PathChanged>()) direct = p->direct;
  }
  std::atomic<bool> paired{false};
  std::atomic<bool> direct{false};
};

// One attempt on a runtime of its own, ended by closing its input channel.
class AttemptRun {
 public:
  explicit AttemptRun(pv::test::LoopbackPeers& peers) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    vc::AttemptTiming timing;
    timing.end_grace = 0ms;
    pv::conductor::JoinCode join;
    join.code = *pv::proto::parse_session_code("123456789");
    auto body = vc::run_viewer_session(events, video, input_rx_, file_rx_, join, peers.relay().address(),
                                       peers.relay().fingerprint(), timing);
    task_ = pv::rt::spawn(io_.get_executor(), std::move(body));
  }
  ~AttemptRun() {
    // The input channel's end ends the attempt; the file channel stays open until it has (a closed
    // file channel would hold the attempt's loop in its long wait).
    input_tx_.reset();
    (void)pv::test::eventually([this] { return task_.is_finished(); }, 10s);
    file_tx_.reset();
    work_.reset();
    if (!pv::test::eventually([this] { return io_.stopped(); }, 10s)) io_.stop();
    for (auto& t : threads_) t.join();
  }
  AttemptRun(const AttemptRun&) = delete;
  AttemptRun& operator=(const AttemptRun&) = delete;

  std::shared_ptr<SignallingVideoSink> video = std::make_shared<SignallingVideoSink>();
  std::shared_ptr<PathEvents> events = std::make_shared<PathEvents>();

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::pair<pv::rt::Sender<pv::proto::InputEvent>, pv::rt::Receiver<pv::proto::InputEvent>> input_ =
      pv::rt::unbounded_channel<pv::proto::InputEvent>();
  std::optional<pv::rt::Sender<pv::proto::InputEvent>> input_tx_{std::move(input_.first)};
  pv::rt::Receiver<pv::proto::InputEvent> input_rx_{std::move(input_.second)};
  std::pair<pv::rt::Sender<pv::proto::FileStreamClient>, pv::rt::Receiver<pv::proto::FileStreamClient>> files_ =
      pv::rt::unbounded_channel<pv::proto::FileStreamClient>();
  std::optional<pv::rt::Sender<pv::proto::FileStreamClient>> file_tx_{std::move(files_.first)};
  pv::rt::Receiver<pv::proto::FileStreamClient> file_rx_{std::move(files_.second)};
  pv::rt::Task<pv::Result<void>> task_;
};

std::unique_ptr<pv::test::LoopbackPeers> start_peers(pv::test::DirectMode mode, std::vector<pv::test::HostFrame> greeting = {}) {
  pv::test::PeersOptions options;
  options.direct = mode;
  options.host.greeting = std::move(greeting);
  auto peers = pv::test::LoopbackPeers::start(std::move(options));
  if (!peers) throw std::runtime_error(peers.error().to_string());
  return std::move(*peers);
}

void BM_DialToFirstVideoFrame(benchmark::State& state) {
  auto peers = start_peers(pv::test::DirectMode::none, {pv::test::video_frame(std::vector<std::uint8_t>(1024, 1), true)});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    AttemptRun run(*peers);
    if (!run.video->wait_for(1, 10s)) {
      state.SkipWithError("no video frame within 10 s");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK(BM_DialToFirstVideoFrame)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void video_through_attempt(benchmark::State& state, pv::test::DirectMode mode) {
  auto peers = start_peers(mode);
  AttemptRun run(*peers);
  const bool want_direct = mode != pv::test::DirectMode::none;
  if (!pv::test::eventually([&] { return run.events->paired && (!want_direct || run.events->direct); }, 10s)) {
    state.SkipWithError("the session did not reach its path");
    return;
  }
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    peers->host().send_video(payload, true, sent);
    ++sent;
    if (sent > kInFlightFrames && !run.video->wait_for(sent - kInFlightFrames, 10s)) {
      state.SkipWithError("frames stopped arriving");
      break;
    }
  }
  if (!run.video->wait_for(sent, 10s)) state.SkipWithError("frames stopped arriving");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_HostVideoOverRelayPath(benchmark::State& state) { video_through_attempt(state, pv::test::DirectMode::none); }
void BM_HostVideoOverDirectPath(benchmark::State& state) { video_through_attempt(state, pv::test::DirectMode::accept); }
BENCHMARK(BM_HostVideoOverRelayPath)->UseRealTime();
BENCHMARK(BM_HostVideoOverDirectPath)->UseRealTime();

PV_BENCH_RATIO("BM_HostVideoOverRelayPath/real_time", "BM_HostVideoThroughReader");
PV_BENCH_RATIO("BM_HostVideoOverDirectPath/real_time", "BM_HostVideoThroughReader");

}  // namespace
