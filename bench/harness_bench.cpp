// The application core end to end through the viewer-harness binary, against the loopback peers:
//
// 1. Video messages per second on `onVideo` for 100 KiB frames: the test host seals them, the core
//    reads, opens and forwards them, the harness prints them, and this process parses every line.
//    Baseline: the same messages formatted by the harness writer alone (the video message, the
//    channel line, one locked write per line) into a pipe, read and parsed here the same way. The
//    ratio is what the transport, the crypto and the session engine cost on top of the output.
// 2. Pictures per second from the frame server to a local WebSocket client with native decoding
//    on, the host sending an all-intra 1280x720 clip. Baseline: the same clip decoded and turned
//    into the same JPEGs in this process on one thread. The ratio is what the decode and encode
//    threads, the frame server and the WebSocket deliver against the bare codec work.
//    (media_bench measures the frame server alone against a bare Beast writer.)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "harness.h"
#include "harness_client.h"
#include "loopback_peers.h"
#include "pv/codec/h264_decoder.h"
#include "pv/codec/mjpeg_encoder.h"
#include "pv/codec_test/media_fixtures.h"
#include "pv/json/base64.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/media/video_frame.h"
#include "ratio.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFrameBytes = 100 * 1024;
constexpr int kFramesPerIteration = 50;
constexpr auto kWait = 30s;
const std::string kChannel = "v-bench";

std::vector<std::uint8_t> frame_payload() {
  std::mt19937 gen(3);
  std::vector<std::uint8_t> out(kFrameBytes);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// What the bench does with every line, for the harness and the baseline alike: parse it and take
// the video message's data. Counts the messages; a malformed one counts as bad.
class VideoCounter {
 public:
  // False for a line that is not a video message (the caller keeps it).
  bool take(std::string_view line) {
    if (!line.starts_with(R"({"channel":)")) return false;
    auto parsed = pv::json::parse(line);
    const pv::json::Value* message = parsed ? parsed->find("message") : nullptr;
    const pv::json::Value* data = message ? message->find("data_b64") : nullptr;
    const bool good =
        data != nullptr && data->is_string() && data->as_string().size() == pv::base64::encoded_size(kFrameBytes);
    {
      std::lock_guard lock(mu_);
      ++(good ? frames_ : bad_);
    }
    cv_.notify_all();
    return true;
  }
  // Waits until `count` messages have come; false when the deadline passed first.
  bool wait(std::uint64_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return frames_ + bad_ >= count; });
  }
  std::uint64_t bad() {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t frames_ = 0;  // guarded by mu_
  std::uint64_t bad_ = 0;     // guarded by mu_
};

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "pv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The peers and a harness with one paired code session whose video goes to `kChannel`.
struct World {
  TempRoot root;
  std::unique_ptr<pv::test::LoopbackPeers> peers;
  std::unique_ptr<pv::harness::HarnessClient> harness;

  static std::unique_ptr<World> start(std::function<bool(std::string_view)> tap, std::string& error) {
    auto w = std::make_unique<World>();
    pv::test::PeersOptions options;
    options.direct = pv::test::DirectMode::none;
    auto peers = pv::test::LoopbackPeers::start(options);
    if (!peers) {
      error = peers.error().to_string();
      return nullptr;
    }
    w->peers = std::move(*peers);
    pv::harness::HarnessClient::Options ho;
    ho.binary = PV_HARNESS_BINARY;
    ho.env = {{"HOME", w->root.path.string()},
              {"XDG_CONFIG_HOME", (w->root.path / "config").string()},
              {"PV_CONDUCTOR_URL", std::nullopt},
              {"PV_HARNESS_CREDENTIALS", std::nullopt},
              {"PV_LOG", "warn"}};
    ho.tap = std::move(tap);
    auto harness = pv::harness::HarnessClient::start(std::move(ho));
    if (!harness || !(*harness)->wait_ready(kWait)) {
      error = harness ? "harness not ready" : harness.error().to_string();
      return nullptr;
    }
    w->harness = std::move(*harness);
    const std::string args = R"({"sessionId":"b","args":{"mode":"code","relay_addr":")" +
                             w->peers->relay().address_text() + R"(","code":"123456789","relay_tls_fingerprint":")" +
                             w->peers->relay().fingerprint_hex() + R"("},"onVideo":{"__channel":")" + kChannel +
                             R"("}})";
    auto opened = w->harness->call("multi_open", args);
    const std::string paired =
        R"({"event":"multi-session-event","payload":{"status":"paired","message":null,"path":"relay","relay":null,"session_id":"b"}})";
    if (!opened || !opened->ok || !w->harness->wait_for(pv::harness::is_line(paired), kWait)) {
      error = "session did not pair";
      return nullptr;
    }
    return w;
  }
};

void BM_VideoMessagesThroughHarness(benchmark::State& state) {
  const auto payload = frame_payload();
  VideoCounter counter;
  std::string error;
  auto world = World::start([&](std::string_view line) { return !counter.take(line); }, error);
  if (!world) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::uint64_t sent = 0;
  std::uint64_t pts = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerIteration; ++i) world->peers->host().send_video(payload, i == 0, pts += 16'667);
    sent += kFramesPerIteration;
    if (!counter.wait(sent)) {
      state.SkipWithError("video messages stopped coming");
      break;
    }
  }
  if (counter.bad() != 0) state.SkipWithError("malformed video messages");
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kFrameBytes));
}
BENCHMARK(BM_VideoMessagesThroughHarness)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoMessagesFormattedByHarnessWriter(benchmark::State& state) {
  const auto payload = frame_payload();
  VideoCounter counter;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The reader side as the harness client does it: whole lines split off a read buffer.
  std::thread reader([&] {
    std::string buffer;
    std::size_t scanned = 0;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = start = nl + 1) {
        counter.take(std::string_view(buffer.data() + start, nl - start));
      }
      buffer.erase(0, start);
      scanned = buffer.size();
    }
  });
  pv::harness::LineOutput out(fds[1]);
  std::uint64_t sent = 0;
  std::uint64_t pts = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
      const pv::viewer_app::VideoFrame frame{payload, pts += 16'667, i == 0};
      out.write_line(pv::harness::channel_line(kChannel, pv::viewer_app::video_frame_json(frame)));
    }
    sent += kFramesPerIteration;
    if (!counter.wait(sent)) {
      state.SkipWithError("reader stalled");
      break;
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  if (counter.bad() != 0) state.SkipWithError("malformed video messages");
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kFrameBytes));
}
BENCHMARK(BM_VideoMessagesFormattedByHarnessWriter)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

PV_BENCH_RATIO("BM_VideoMessagesThroughHarness/iterations:40/real_time",
               "BM_VideoMessagesFormattedByHarnessWriter/iterations:40/real_time");

// ---------------------------------------------------------------------------------------------
// Native pictures

constexpr int kClipFrames = 30;
constexpr int kPicturesPerIteration = 20;

// An all-intra 1280x720 clip, so that every frame the decode thread gets can be decoded whatever
// it had to drop; made once with the ffmpeg command. Empty when ffmpeg or libx264 is missing.
const std::vector<pv::codec_test::AccessUnit>& intra_clip() {
  static const std::vector<pv::codec_test::AccessUnit> units = [] {
    auto made = pv::codec_test::h264_clip_units(1280, 720, kClipFrames, 1);
    return made ? std::move(*made) : std::vector<pv::codec_test::AccessUnit>{};
  }();
  return units;
}

void BM_NativePicturesThroughHarness(benchmark::State& state) {
  const auto& clip = intra_clip();
  if (clip.empty()) {
    state.SkipWithError("no ffmpeg with libx264");
    return;
  }
  std::string error;
  auto world = World::start({}, error);
  if (!world) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto& h = *world->harness;
  auto info = h.call("native_ws_info");
  auto on = h.call("set_native_decode", R"({"sessionId":"b","enabled":true})");
  pv::harness::FrameClient client;
  if (!info || !info->ok || !on || !on->ok ||
      !client.connect(static_cast<std::uint16_t>(info->value.find("port")->as_u64()),
                      pv::harness::FrameClient::target("b", info->value.find("token")->as_string()), kWait)) {
    state.SkipWithError("frame server not reachable");
    return;
  }
  // The host sends as fast as its writer drains, a few frames ahead, so the queue of host commands
  // stays short and the decoder always has a frame waiting.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::uint64_t pts = 0;
    for (std::size_t i = 0; !stop.load(); ++i) {
      const auto& unit = clip[i % clip.size()];
      world->peers->host().send_video(unit.data, unit.keyframe, pts += 16'667);
      if (i % 4 == 3 && !world->peers->host().drain(kWait)) return;
    }
  });
  std::uint64_t pictures = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPicturesPerIteration; ++i) {
      auto picture = client.read(kWait);
      if (!picture || picture->size() < 6 || (*picture)[4] != 0xff || (*picture)[5] != 0xd8) {
        state.SkipWithError("no picture");
        break;
      }
      ++pictures;
      bytes += picture->size();
    }
  }
  stop = true;
  feeder.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(pictures));
  state.counters["KiB/picture"] =
      static_cast<double>(bytes) / 1024.0 / static_cast<double>(std::max<std::uint64_t>(pictures, 1));
}
BENCHMARK(BM_NativePicturesThroughHarness)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecodeAndJpegInProcess(benchmark::State& state) {
  const auto& clip = intra_clip();
  if (clip.empty()) {
    state.SkipWithError("no ffmpeg with libx264");
    return;
  }
  auto decoder = pv::codec::H264Decoder::create();
  if (!decoder) {
    state.SkipWithError("no decoder");
    return;
  }
  pv::codec::MjpegEncoder encoder;
  std::uint64_t pictures = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPicturesPerIteration; ++i) {
      auto picture = (*decoder)->decode(clip[next++ % clip.size()].data);
      if (!picture || !*picture) continue;
      auto jpeg = encoder.encode(**picture, pv::viewer_app::kJpegMaxWidth, pv::viewer_app::kJpegMaxHeight,
                                 pv::viewer_app::kJpegQuality);
      if (!jpeg) {
        state.SkipWithError("encode");
        break;
      }
      benchmark::DoNotOptimize(jpeg->data());
      ++pictures;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(pictures));
}
BENCHMARK(BM_DecodeAndJpegInProcess)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

PV_BENCH_RATIO("BM_NativePicturesThroughHarness/iterations:8/real_time",
               "BM_DecodeAndJpegInProcess/iterations:8/real_time");

}  // namespace
