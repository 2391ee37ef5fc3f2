// The native decode fallback's per-frame cost (H.264 decode, bilinear scale to 1280x720 YUVJ420P,
// MJPEG at quantiser 7) against the ffmpeg command doing the same decode, scale and encode of the
// same 1080p clip, both single-threaded; and the frame server's pictures per second to a local
// WebSocket client against a bare Beast write loop of the same messages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pv/codec/h264_decoder.h"
#include "pv/codec/mjpeg_encoder.h"
#include "pv/codec_test/media_fixtures.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "ratio.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr int kClipFrames = 120;

// The 1080p clip, made once with the ffmpeg command at the first use.
struct Clip {
  pv::codec_test::TempDir dir;
  std::filesystem::path path;
  std::vector<pv::codec_test::AccessUnit> units;
};

const Clip& clip() {
  static const std::unique_ptr<Clip> c = [] {
    auto made = std::make_unique<Clip>();
    made->path = made->dir.path() / "clip1080.h264";
    if (!pv::codec_test::make_h264_clip(made->path, 1920, 1080, kClipFrames, 30)) std::abort();
    auto bytes = pv::codec_test::read_file(made->path);
    if (!bytes) std::abort();
    made->units = pv::codec_test::split_access_units(*bytes);
    return made;
  }();
  return *c;
}

void BM_NativeDecodeScaleJpeg(benchmark::State& state) {
  const auto& units = clip().units;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto decoder = pv::codec::H264Decoder::create();
    if (!decoder) state.SkipWithError("decoder");
    pv::codec::MjpegEncoder encoder;
    for (const auto& unit : units) {
      auto picture = (*decoder)->decode(unit.data);
      if (!picture || !*picture) continue;
      auto jpeg = encoder.encode(**picture, pv::viewer_app::kJpegMaxWidth, pv::viewer_app::kJpegMaxHeight,
                                 pv::viewer_app::kJpegQuality);
      if (!jpeg) state.SkipWithError("encode");
      benchmark::DoNotOptimize(jpeg->data());
      ++frames;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_NativeDecodeScaleJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double time_ffmpeg(const std::string& extra) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = pv::codec_test::run_ffmpeg("-threads 1 -i '" + clip().path.string() + "' " + extra +
                                      " -filter_threads 1 -vf scale=1280:720:flags=bilinear -pix_fmt yuvj420p"
                                      " -c:v mjpeg -q:v 7 -threads 1 -f null -");
  if (!r) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The command's marginal cost per frame: a whole-clip run minus a one-frame run, so process
// start-up and probing are not counted against it.
void BM_FfmpegCommandDecodeScaleJpeg(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(clip().units.size());
  for (auto _ : state) {
    const double whole = time_ffmpeg("");
    const double one = time_ffmpeg("-frames:v 1");
    state.SetIterationTime((whole - one) * static_cast<double>(frames) / static_cast<double>(frames - 1));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_FfmpegCommandDecodeScaleJpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

PV_BENCH_RATIO("BM_NativeDecodeScaleJpeg/iterations:3/real_time",
               "BM_FfmpegCommandDecodeScaleJpeg/iterations:3/manual_time");

// One real message: a 1280x720 JPEG of the clip's first picture with its count prefix.
const pv::viewer_app::NativeWsFrame& sample_frame() {
  static const pv::viewer_app::NativeWsFrame frame = [] {
    auto decoder = pv::codec::H264Decoder::create();
    auto picture = (*decoder)->decode(clip().units[0].data);
    pv::codec::MjpegEncoder encoder;
    auto jpeg = encoder.encode(**picture, 1280, 720, 7);
    return pv::viewer_app::make_native_ws_frame(clip().units[0].data.size(), *jpeg);
  }();
  return frame;
}

constexpr int kMessagesPerIteration = 300;

std::size_t read_messages(websocket::stream<tcp::socket>& ws, int n) {
  boost::beast::flat_buffer buffer;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    buffer.consume(buffer.size());
    bytes += ws.read(buffer);
  }
  return bytes;
}

// The frame server with a producer that behaves like the encode thread: reserve a slot, fill it,
// and sleep 2 ms when the client's queue is full (`poll` 1), so two slots per 2 ms bound the rate by
// design; with `poll` 0 the producer only yields, which shows what the server and queue can carry.
void BM_FrameServerPictures(benchmark::State& state) {
  const bool poll = state.range(0) != 0;
  const auto& frame = sample_frame();  // made before the clock starts
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  auto ws_state = pv::viewer_app::start_native_ws(server_io.get_executor(), "bench-token");
  std::thread server([&] { server_io.run(); });

  asio::io_context client_io;
  websocket::stream<tcp::socket> ws(client_io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), ws_state->port));
  ws.handshake("127.0.0.1", "/?session=bench&token=bench-token");
  while (!ws_state->client_sender("bench")) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) {
      auto queue = ws_state->client_sender("bench");
      auto slot = queue ? queue->try_reserve() : std::nullopt;
      if (!slot) {
        if (poll) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
          std::this_thread::yield();
        }
        continue;
      }
      std::move(*slot).fill(frame);
    }
  });
  std::size_t bytes = 0;
  for (auto _ : state) bytes += read_messages(ws, kMessagesPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessagesPerIteration);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);

  stop = true;
  producer.join();
  boost::system::error_code ec;
  ws.next_layer().close(ec);
  work.reset();
  server_io.stop();
  server.join();
}
BENCHMARK(BM_FrameServerPictures)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The limit: a Beast server thread writing the same message back to back.
void BM_BareBeastPictures(benchmark::State& state) {
  const auto& frame = sample_frame();
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<bool> stop{false};
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.binary(true);
    boost::system::error_code ec;
    while (!stop.load() && !ec) ws.write(asio::buffer(frame), ec);
  });

  asio::io_context client_io;
  websocket::stream<tcp::socket> ws(client_io);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.handshake("127.0.0.1", "/");
  std::size_t bytes = 0;
  for (auto _ : state) bytes += read_messages(ws, kMessagesPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessagesPerIteration);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  stop = true;
  boost::system::error_code ec;
  ws.next_layer().close(ec);
  server.join();
}
BENCHMARK(BM_BareBeastPictures)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

PV_BENCH_RATIO("BM_FrameServerPictures/1/min_time:1.000/real_time", "BM_BareBeastPictures/min_time:1.000/real_time");
PV_BENCH_RATIO("BM_FrameServerPictures/0/min_time:1.000/real_time", "BM_BareBeastPictures/min_time:1.000/real_time");

}  // namespace
