// Records per second through the logging facade: a debug record the default filter drops, and
// an info record with three fields written to /dev/null, against fwrite of the same line in the
// same run (flushed per line, which is one write(2) as the logger does, and left buffered).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pv/base/log.h"
#include "ratio.h"

namespace {

const std::string kSessionId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The process-wide logger: the default "info" filter in front of one uncoloured output on /dev/null.
void install_null_logger() {
  static const bool installed = [] {
    auto out = pv::log::FdOutput::open_append("/dev/null");
    if (!out) return false;
    return pv::log::install(std::make_unique<pv::log::Logger>(pv::log::Filter{},
                                                              std::vector<std::shared_ptr<pv::log::Output>>{*out}))
        .has_value();
  }();
  if (!installed) std::abort();
}

void BM_FilteredDebug(benchmark::State& state) {
  install_null_logger();
  std::uint64_t n = 0;
  for (auto _ : state) {
    pv::log::debug(
        pv::log::target::core, "viewer: frame decoded",
        {pv::log::field("session_id", kSessionId), pv::log::field("bytes", ++n), pv::log::quoted("codec", "h264")});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebug);

void BM_InfoThreeFields(benchmark::State& state) {
  install_null_logger();
  std::uint64_t n = 0;
  for (auto _ : state) {
    pv::log::info(
        pv::log::target::core, "viewer: frame decoded",
        {pv::log::field("session_id", kSessionId), pv::log::field("bytes", ++n), pv::log::quoted("codec", "h264")});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoThreeFields);

std::string same_line() {
  return pv::log::format_record(pv::log::Level::info, pv::log::target::core, "viewer: frame decoded",
                                {pv::log::field("session_id", kSessionId), pv::log::field("bytes", 123456),
                                 pv::log::quoted("codec", "h264")}) +
         "\n";
}

void BM_FwriteFlushedLine(benchmark::State& state) {
  const std::string line = same_line();
  std::FILE* f = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteFlushedLine);

void BM_FwriteBufferedLine(benchmark::State& state) {
  const std::string line = same_line();
  std::FILE* f = std::fopen("/dev/null", "w");
  for (auto _ : state) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteBufferedLine);

PV_BENCH_RATIO("BM_InfoThreeFields", "BM_FwriteFlushedLine");
PV_BENCH_RATIO("BM_InfoThreeFields", "BM_FwriteBufferedLine");
PV_BENCH_RATIO("BM_FilteredDebug", "BM_FwriteFlushedLine");
PV_BENCH_RATIO("BM_FilteredDebug", "BM_FwriteBufferedLine");

}  // namespace
