#pragma once
// The table of record types the developer tools can decode by name: pv-wire and the wire fuzzer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/json/codec.h"

namespace pv::wire {

enum class Mode : unsigned char {
  frame,     // the bytes of one frame
  value,     // a command argument: a value tree the window shell already parsed
  buffered,  // content nested among a variant record's members
};

struct WireType {
  std::string_view name;
  // Decodes `text` in `mode` and returns the compact re-encoding.
  std::function<Result<std::string>(std::string_view text, Mode mode)> decode;
};

template <class T>
Result<std::string> decode_as(std::string_view text, Mode mode) {
  Result<T> r = [&]() -> Result<T> {
    if (mode == Mode::frame) return json::from_frame<T>(text);
    auto v = json::parse(text, mode == Mode::value ? json::DuplicateKeys::last_wins : json::DuplicateKeys::keep);
    if (!v) return fail(std::move(v.error()));
    return mode == Mode::value ? json::from_value<T>(*v) : json::from_buffered<T>(*v);
  }();
  if (!r) return fail(std::move(r.error()));
  return json::to_json(*r);
}

template <class T>
WireType wire_type(std::string_view name) {
  return WireType{name, &decode_as<T>};
}

// Every type, in a fixed order (the fuzzer picks by index).
const std::vector<WireType>& all_types();

}  // namespace pv::wire
