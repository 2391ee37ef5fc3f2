#pragma once
// Reads a text in one of the three reading modes and answers "OK <compact re-encoding>" or
// "ERR <error text>", so a table row states input and outcome on one line.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "pv/json/codec.h"

namespace pv::test {

struct Row {
  const char* in;
  const char* out;
};

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "OK " + json::to_json(*r) : "ERR " + r.error().to_string();
}

// The bytes of one frame.
template <class T>
std::string frame(std::string_view text) {
  return outcome(json::from_frame<T>(text));
}

// A command argument: a value tree the window shell parsed (a repeated key: the last one wins).
template <class T>
std::string value(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::last_wins);
  if (!v) return "ERR " + v.error().to_string();
  return outcome(json::from_value<T>(*v));
}

// Content nested among a variant record's members.
template <class T>
std::string buffered(std::string_view text) {
  auto v = json::parse(text, json::DuplicateKeys::keep);
  if (!v) return "ERR " + v.error().to_string();
  return outcome(json::from_buffered<T>(*v));
}

// Calls f(position, value) for a default value of every alternative of a variant record, in
// declared order.
template <class T, class F>
void for_each_alternative(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(I, T(std::in_place_index<I>)), ...); }
  (std::make_index_sequence<std::tuple_size_v<typename T::Alternatives>>{});
}

}  // namespace pv::test
