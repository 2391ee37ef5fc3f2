/*
 * Shared main for the benchmarks that use ratio.h, whose PV_BENCH_RATIO lines call compare during
 * static initialisation, before main runs, to queue name pairs. RatioReporter stores a rate per
 * run name while passing every run on to the console table, then in Finalize prints one ratio for
 * each queued pair whose two rates were both recorded. Unrecognised command-line arguments end the
 * program with status 1 before anything runs.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ratio.h"

namespace pv::bench {
namespace {

// A function-local static is built on its first call, so compare can append to it from static
// initialisers in any file, whatever their order.
std::vector<std::pair<std::string, std::string>>& comparisons() {
  static std::vector<std::pair<std::string, std::string>> c;
  return c;
}

// Keeps every run's rate while the console reporter prints the table as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates other than the mean are left out; the rate comes from bytes_per_second, else
      // items_per_second, and a run with neither gets no entry, so its pairs print nothing.
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "mean") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [cand, base] : comparisons()) {
      auto c = rates_.find(cand);
      auto b = rates_.find(base);
      // A pair is skipped when either run is absent (filtered out or failed) or the baseline rate
      // is 0, which avoids dividing by zero.
      if (c == rates_.end() || b == rates_.end() || b->second == 0) continue;
      std::printf("ratio %s / %s = %.3f\n", cand.c_str(), base.c_str(), c->second / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

bool compare(std::string candidate, std::string baseline) {
  comparisons().emplace_back(std::move(candidate), std::move(baseline));
  return true;
}

}  // namespace pv::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
