#pragma once
// The generic in-memory JSON value: what a reader holds while it cannot yet know the target type
// (the members of a variant record wait here until the tag is known), and the tree a command
// argument arrives as.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pv::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in arrival order; a key may repeat (a frame's text keeps duplicates so readers can refuse them).
using Object = std::vector<Member>;
struct Null {
  friend bool operator==(Null, Null) = default;
};

// A double rounded to the nearest float, a magnitude beyond the float range becoming an infinity of
// its sign. A plain cast of such a value is undefined behaviour, so the overflow is decided here:
// from halfway between the largest float and 2^128 up, rounding to nearest (ties to even) goes to
// infinity; below that, to the largest float.
constexpr float narrow_to_f32(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  constexpr double halfway = 0x1.ffffffp+127;
  if (d >= halfway) return std::numeric_limits<float>::infinity();
  if (d <= -halfway) return -std::numeric_limits<float>::infinity();
  if (d > max) return std::numeric_limits<float>::max();
  if (d < -max) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// A number with a fraction or an exponent, or an integer beyond 64 bits: the double nearest to its
// decimal value and, beside it, the float nearest to that same decimal value. A 32-bit member takes
// `f32`: narrowing `f64` instead would round twice, and the first rounding can land exactly on a
// tie between two floats (1.000000059604644775390626 is 1.0000001f, but its double is the tie
// 1 + 2^-24, which rounds to 1.0f).
struct Floating {
  double f64 = 0;
  float f32 = 0;
  friend bool operator==(const Floating&, const Floating&) = default;
};

class Value {
 public:
  // Integers without a minus sign are unsigned; with one, signed; a fraction or an exponent makes a
  // float, and so does an integer too large for 64 bits.
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, Floating, std::string, Array, Object>;
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

  Value() = default;
  Value(Null) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) : v_(i) {}
  // A number known only as a double (not read from text): its float is the double's nearest.
  Value(double d) : v_(Floating{d, narrow_to_f32(d)}) {}
  Value(Floating f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::object; }

  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_f64() const { return std::get<Floating>(v_).f64; }
  [[nodiscard]] float as_f32() const { return std::get<Floating>(v_).f32; }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

  // The first member named `key` of an object, or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;

  [[nodiscard]] const Storage& storage() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

}  // namespace pv::json
