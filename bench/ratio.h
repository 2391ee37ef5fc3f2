#pragma once
// Benchmarks state their figure against a baseline measured in the same run; the shared main
// prints "ratio <candidate> / <baseline> = x" after the usual table. Times are never asserted.

#include <string>

namespace pv::bench {

// Registers a comparison of two benchmarks by their full run names, on their bytes_per_second
// (or items_per_second when there is no byte rate).
bool compare(std::string candidate, std::string baseline);

}  // namespace pv::bench

#define PV_BENCH_CONCAT2(a, b) a##b
#define PV_BENCH_CONCAT(a, b) PV_BENCH_CONCAT2(a, b)
#define PV_BENCH_RATIO(candidate, baseline) \
  static const bool PV_BENCH_CONCAT(pv_bench_ratio_, __LINE__) = ::pv::bench::compare(candidate, baseline)
