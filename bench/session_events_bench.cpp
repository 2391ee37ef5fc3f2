// Session events per second through dispatch_session_event into the harness's emitter (one JSON
// line per event, written to /dev/null), for the steady traffic of a session: cursor shapes and
// positions and network statistics. Two baselines in the same run: the same payloads formatted with
// the bare JSON writer, and the same formatted payloads written as the same harness lines. The
// second ratio is the cost of the dispatcher and emitters alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "ratio.h"

namespace {

using pv::viewer_core::SessionEvent;
namespace bridge = pv::viewer_app::bridge;

const std::string kSessionId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The mix, cycled: per cursor shape, several position updates and one statistics tick.
SessionEvent mix_event(std::uint64_t i) {
  switch (i % 8) {
    case 0:
      return SessionEvent::CursorShape{static_cast<std::uint8_t>(i % 14)};
    case 7:
      return SessionEvent::NetStats{12.5 + static_cast<double>(i % 100) / 10, 0.25};
    default:
      return SessionEvent::CursorPosition{static_cast<float>(i % 1920) + 0.5f, static_cast<float>(i % 1080)};
  }
}

// The payload the emitters write for event `i`, written here with the writer alone; the name is
// returned as the emitter would pick it.
std::string_view format_bare(std::uint64_t i, std::string& out) {
  out.clear();
  pv::json::Writer w(out);
  w.begin_object();
  std::string_view name;
  switch (i % 8) {
    case 0:
      w.key("cursor");
      w.string(bridge::cursor_name(static_cast<std::uint8_t>(i % 14)));
      name = "multi-cursor-event";
      break;
    case 7:
      w.key("rtt_ms");
      w.f64(12.5 + static_cast<double>(i % 100) / 10);
      w.key("loss_pct");
      w.f64(0.25);
      name = "multi-netstats-event";
      break;
    default:
      w.key("x");
      w.f32(static_cast<float>(i % 1920) + 0.5f);
      w.key("y");
      w.f32(static_cast<float>(i % 1080));
      name = "multi-cursor-position-event";
  }
  w.key("session_id");
  w.string(kSessionId);
  w.end_object();
  return name;
}

int dev_null() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void BM_DispatchToHarnessLines(benchmark::State& state) {
  pv::harness::LineOutput out(dev_null());
  bridge::SessionEventContext ctx{bridge::AppHandle{std::make_shared<pv::harness::HarnessEmitter>(out), {}},
                                  bridge::SessionEventRelay{"Frankfurt 1", "eu"}, kSessionId,
                                  std::make_shared<std::atomic<bool>>(false)};
  std::uint64_t i = 0;
  for (auto _ : state) bridge::dispatch_session_event(ctx, mix_event(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchToHarnessLines);

void BM_BareWriter(benchmark::State& state) {
  std::string payload;
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_bare(i++, payload));
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriter);

void BM_BareWriterToHarnessLines(benchmark::State& state) {
  pv::harness::LineOutput out(dev_null());
  std::string payload;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string_view name = format_bare(i++, payload);
    out.write_line(pv::harness::event_line(name, payload));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriterToHarnessLines);

PV_BENCH_RATIO("BM_DispatchToHarnessLines", "BM_BareWriter");
PV_BENCH_RATIO("BM_DispatchToHarnessLines", "BM_BareWriterToHarnessLines");

}  // namespace
