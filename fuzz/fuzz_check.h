#pragma once
// A property the code under fuzzing must keep: when one fails, the target says which (and for which
// input, where that reads as text) and aborts, so the fuzzer keeps the input and a seed replay fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pv::fuzzing {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property fails: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "property fails: %s, for %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace pv::fuzzing
