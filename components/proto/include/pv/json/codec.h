#pragma once
// The record machinery. A record is a declaration: its JSON name and a table of members (wire
// name, pointer to member, default, writer flags). Variant records are std::variant-based types
// whose alternatives are such declarations, with a tag key and, where the vocabulary has one, a
// catch-all alternative. Reading and writing are written once here for every declared type.
//
// Three reading modes share the rules:
//  - one frame: the bytes of a frame, parsed keeping duplicate members so they can be refused;
//  - a command argument: a value tree already parsed (duplicates collapsed, last one wins);
//  - buffered: the members of a variant record and everything nested inside them. Only there may a
//    variant tag be an integer, which selects a variant by its position.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/error.h"
#include "pv/json/base64.h"
#include "pv/json/parse.h"
#include "pv/json/time.h"
#include "pv/json/uuid.h"
#include "pv/json/value.h"
#include "pv/json/writer.h"

namespace pv {

// A byte string written as standard base64 text.
struct Bytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

}  // namespace pv

namespace pv::json {

// ---------------------------------------------------------------------------------------------
// Reading context and the error texts

struct ReadCtx {
  bool buffered = false;
  std::string error;
};

// "integer `5`", "string \"abc\"", "map" ...: what was found, as reading errors quote it.
std::string describe(const Value& v);

bool err_invalid_type(ReadCtx& ctx, const Value& got, std::string_view expected);
bool err_invalid_value(ReadCtx& ctx, std::string_view unexpected, std::string_view expected);
bool err_invalid_length(ReadCtx& ctx, std::size_t len, std::string_view expected);
bool err_missing_field(ReadCtx& ctx, std::string_view name);
bool err_duplicate_field(ReadCtx& ctx, std::string_view name);
bool err_unknown_variant(ReadCtx& ctx, std::string_view name, std::span<const std::string_view> expected);
bool err_custom(ReadCtx& ctx, std::string message);

// "struct X with 2 elements", "struct variant T::V with 1 element".
std::string count_text(std::string_view description, std::size_t n);
// "2 elements in sequence": the expectation quoted when an array has elements left over.
std::string extra_elements_text(std::size_t n);

template <class T, class Enable = void>
struct Codec;  // specialised per kind below

// ---------------------------------------------------------------------------------------------
// Member tables

template <class C, class M>
struct MemberDesc {
  using Class = C;
  using Type = M;
  std::string_view name;
  M C::*ptr;
  M (*default_fn)() = nullptr;   // a missing member takes this value (may also end an array early)
  bool omit_when_absent = false;  // the writer leaves an absent optional out instead of writing null

  [[nodiscard]] constexpr MemberDesc with_default(M (*fn)()) const {
    MemberDesc d = *this;
    d.default_fn = fn;
    return d;
  }
  // The value-initialised default: false, 0, the empty list, absent.
  [[nodiscard]] constexpr MemberDesc defaulted() const {
    return with_default(+[]() -> M { return M{}; });
  }
  [[nodiscard]] constexpr MemberDesc omitted_when_absent() const {
    MemberDesc d = *this;
    d.omit_when_absent = true;
    return d;
  }
};

template <class C, class M>
constexpr MemberDesc<C, M> member(std::string_view name, M C::*ptr) {
  return MemberDesc<C, M>{name, ptr};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A plain record: `json_name` and a tuple of members.
template <class T>
concept RecordType = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_members;
} && !requires { T::json_tag_key; };

// A variant record: derives from TaggedVariant and names its tag key.
template <class... Alts>
struct TaggedVariant : std::variant<Alts...> {
  using std::variant<Alts...>::variant;
  using Base = std::variant<Alts...>;
  using Alternatives = std::tuple<Alts...>;
  [[nodiscard]] const Base& base() const { return *this; }
  [[nodiscard]] Base& base() { return *this; }
};

template <class T>
concept VariantRecordType = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  { T::json_tag_key } -> std::convertible_to<std::string_view>;
  typename T::Alternatives;
};

// The tag text of a variant alternative: `json_tag` where it differs from `json_name`.
template <class A>
constexpr std::string_view tag_of() {
  if constexpr (requires { A::json_tag; }) {
    return A::json_tag;
  } else {
    return A::json_name;
  }
}
// A record or variant record that declares `json_object_only = true` is read from a JSON object
// only; its array form is refused as a value of the wrong type.
template <class T>
constexpr bool is_object_only() {
  if constexpr (requires { T::json_object_only; }) {
    return T::json_object_only;
  } else {
    return false;
  }
}

template <class A>
constexpr bool is_catch_all() {
  if constexpr (requires { A::json_catch_all; }) {
    return A::json_catch_all;
  } else {
    return false;
  }
}

// A plain enumeration declares its names, in declared order, through an ADL-found function:
//   constexpr auto json_enum(QualityLevel) { return EnumInfo<QualityLevel, 3>{"QualityLevel", {...}, false}; }
// With a catch-all, the last name is it: an unknown name reads as the last value.
template <class E, std::size_t N>
struct EnumInfo {
  std::string_view type_name;
  std::array<std::string_view, N> names;
  bool last_is_catch_all;
};

template <class E>
concept EnumType = std::is_enum_v<E> && requires(E e) { json_enum(e); };

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
void append_json(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
}

// The compact JSON text of a record: one buffer, first capacity 128 bytes.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  append_json(out, value);
  return out;
}

// Two-space indentation, as the settings file is written.
template <class T>
std::string to_json_indented(const T& value) {
  std::string out;
  Writer w(out, Writer::Style::indented);
  Codec<T>::write(w, value);
  return out;
}

template <class T>
Result<T> read_value(const Value& v, bool buffered) {
  ReadCtx ctx{buffered, {}};
  T out{};
  if (!Codec<T>::read(v, out, ctx)) return fail(std::move(ctx.error));
  return out;
}

// One frame's bytes: exactly one JSON value, surrounded by nothing but JSON whitespace.
template <class T>
Result<T> from_frame(std::string_view bytes) {
  auto v = parse(bytes, DuplicateKeys::keep);
  if (!v) return fail(std::move(v.error()));
  return read_value<T>(*v, false);
}
template <class T>
Result<T> from_frame(std::span<const std::uint8_t> bytes) {
  return from_frame<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// A command argument the window shell already parsed.
template <class T>
Result<T> from_value(const Value& v) {
  return read_value<T>(v, false);
}
// Content nested among a variant record's members.
template <class T>
Result<T> from_buffered(const Value& v) {
  return read_value<T>(v, true);
}

// ---------------------------------------------------------------------------------------------
// Primitive kinds

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, ReadCtx& ctx) {
    if (v.kind() != Value::Kind::boolean) return err_invalid_type(ctx, v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T>
constexpr std::string_view int_kind_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(const Value& v, T& out, ReadCtx& ctx) {
    constexpr auto name = int_kind_name<T>();
    if (v.kind() == Value::Kind::unsigned_int) {
      std::uint64_t u = v.as_u64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return err_invalid_value(ctx, describe(v), name);
      out = static_cast<T>(u);
      return true;
    }
    if (v.kind() == Value::Kind::signed_int) {
      std::int64_t i = v.as_i64();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return err_invalid_value(ctx, describe(v), name);
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return err_invalid_value(ctx, describe(v), name);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return err_invalid_value(ctx, describe(v), name);
      }
      out = static_cast<T>(i);
      return true;
    }
    return err_invalid_type(ctx, v, name);
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

// Every number is rounded once, to the member's own width: an integer converts directly, and a
// number with a fraction or an exponent brings its float along (value.h).
template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T from_floating(const Value& v) {
    if constexpr (std::is_same_v<T, float>) {
      return v.as_f32();
    } else {
      return static_cast<T>(v.as_f64());
    }
  }
  static bool read(const Value& v, T& out, ReadCtx& ctx) {
    switch (v.kind()) {
      case Value::Kind::unsigned_int: out = static_cast<T>(v.as_u64()); return true;
      case Value::Kind::signed_int: out = static_cast<T>(v.as_i64()); return true;
      case Value::Kind::floating: out = from_floating(v); return true;
      default: return err_invalid_type(ctx, v, std::is_same_v<T, float> ? "f32" : "f64");
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, ReadCtx& ctx) {
    if (!v.is_string()) return err_invalid_type(ctx, v, "a string");
    out = v.as_string();
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<Bytes> {
  static bool read(const Value& v, Bytes& out, ReadCtx& ctx) {
    if (!v.is_string()) return err_invalid_type(ctx, v, "a base64 string");
    auto d = base64::decode(v.as_string());
    if (!d) return err_custom(ctx, d.error().to_string());
    out.data = std::move(*d);
    return true;
  }
  static void write(Writer& w, const Bytes& b) { w.base64(b.data); }
};

template <>
struct Codec<Uuid> {
  static bool read(const Value& v, Uuid& out, ReadCtx& ctx) {
    if (!v.is_string()) return err_invalid_type(ctx, v, "a UUID string");
    auto u = Uuid::parse(v.as_string());
    if (!u) return err_custom(ctx, "UUID parsing failed: " + describe(v) + " is not a UUID in text form");
    out = *u;
    return true;
  }
  static void write(Writer& w, const Uuid& u) { w.string(u.to_string()); }
};

template <>
struct Codec<Timestamp> {
  static bool read(const Value& v, Timestamp& out, ReadCtx& ctx) {
    if (!v.is_string()) return err_invalid_type(ctx, v, "an RFC 3339 formatted date and time string");
    auto t = Timestamp::parse_rfc3339(v.as_string());
    if (!t) return err_custom(ctx, t.error().to_string());
    out = *t;
    return true;
  }
  static void write(Writer& w, const Timestamp& t) { w.string(t.to_rfc3339_utc()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, ReadCtx& ctx) {
    if (!v.is_array()) return err_invalid_type(ctx, v, "a sequence");
    const auto& arr = v.as_array();
    out.clear();
    out.reserve(arr.size());
    for (const auto& e : arr) {
      T item{};
      if (!Codec<T>::read(e, item, ctx)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Fixed-size byte arrays (public keys, session codes): exactly N integers 0 to 255.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static std::string expected() { return "an array of length " + std::to_string(N); }
  static bool read(const Value& v, std::array<std::uint8_t, N>& out, ReadCtx& ctx) {
    if (!v.is_array()) return err_invalid_type(ctx, v, expected());
    const auto& arr = v.as_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= arr.size()) return err_invalid_length(ctx, i, expected());
      if (!Codec<std::uint8_t>::read(arr[i], out[i], ctx)) return false;
    }
    if (arr.size() != N) return err_invalid_length(ctx, arr.size(), expected());
    return true;
  }
  static void write(Writer& w, const std::array<std::uint8_t, N>& a) {
    w.begin_array();
    for (auto b : a) w.u64(b);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------------------------
// Plain enumerations

template <EnumType E>
struct Codec<E> {
  static constexpr auto info = json_enum(E{});

  static bool from_name(std::string_view name, E& out, ReadCtx& ctx) {
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      if (info.names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    if (info.last_is_catch_all) {
      out = static_cast<E>(info.names.size() - 1);
      return true;
    }
    return err_unknown_variant(ctx, name, info.names);
  }

  // A name, or an object whose one member is named by it and holds null or an empty object.
  // Never a position.
  static bool read(const Value& v, E& out, ReadCtx& ctx) {
    if (v.is_string()) return from_name(v.as_string(), out, ctx);
    if (v.is_object()) {
      const auto& obj = v.as_object();
      if (obj.size() != 1) return err_invalid_value(ctx, "map", "map with a single key");
      if (!from_name(obj.front().first, out, ctx)) return false;
      const Value& unit = obj.front().second;
      if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
      return err_invalid_type(ctx, unit, "unit variant");
    }
    return err_invalid_type(ctx, v, std::string("enum ") + std::string(info.type_name));
  }
  static void write(Writer& w, E e) {
    auto i = static_cast<std::size_t>(e);
    w.string(i < info.names.size() ? info.names[i] : info.names.back());
  }
  static std::string_view name(E e) {
    auto i = static_cast<std::size_t>(e);
    return i < info.names.size() ? info.names[i] : std::string_view("?");
  }
};

template <EnumType E>
std::string_view enum_name(E e) {
  return Codec<E>::name(e);
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

// Calls f(member) for the member at runtime position `idx`; false when there is none.
template <class Members, class F, std::size_t... I>
bool visit_member(const Members& members, std::size_t idx, F&& f, std::index_sequence<I...>) {
  bool found = false;
  ((idx == I ? (f(std::get<I>(members)), found = true) : false) || ...);
  return found;
}

template <class Members>
std::size_t member_index(const Members& members, std::string_view key) {
  std::size_t idx = 0;
  bool found = false;
  std::apply([&](const auto&... m) { ((m.name == key ? (found = true) : (++idx, false)) || ...); }, members);
  return found ? idx : std::tuple_size_v<Members>;
}

// Object form: any order, undeclared members ignored, a repeated member refused, then the first
// missing required member (in declared order) named.
template <class T, class Members>
bool read_members_object(const Members& members, const Object& pairs, std::string_view skip_key, T& out,
                         ReadCtx& ctx) {
  constexpr std::size_t n = std::tuple_size_v<Members>;
  constexpr auto seq = std::make_index_sequence<n>{};
  std::array<bool, n> seen{};
  for (const auto& pair : pairs) {
    // Named references rather than a structured binding: lambdas below capture them.
    const std::string& key = pair.first;
    const Value& value = pair.second;
    if (!skip_key.empty() && key == skip_key) continue;
    const std::size_t idx = member_index(members, key);
    if (idx == n) continue;
    bool ok = true;
    visit_member(
        members, idx,
        [&](const auto& m) {
          using M = typename std::remove_cvref_t<decltype(m)>::Type;
          if (seen[idx]) {
            ok = err_duplicate_field(ctx, m.name);
          } else {
            seen[idx] = true;
            ok = Codec<M>::read(value, out.*(m.ptr), ctx);
          }
        },
        seq);
    if (!ok) return false;
  }
  for (std::size_t idx = 0; idx < n; ++idx) {
    if (seen[idx]) continue;
    bool ok = true;
    visit_member(
        members, idx,
        [&](const auto& m) {
          using M = typename std::remove_cvref_t<decltype(m)>::Type;
          if (m.default_fn != nullptr) {
            out.*(m.ptr) = m.default_fn();
          } else if constexpr (is_optional<M>::value) {
            out.*(m.ptr) = std::nullopt;
          } else {
            ok = err_missing_field(ctx, m.name);
          }
        },
        seq);
    if (!ok) return false;
  }
  return true;
}

// Array form: the members' values in declared order; it may stop early only where every later
// member has a default.
template <class T, class Members>
bool read_members_array(const Members& members, std::span<const Value> elems, const std::string& description, T& out,
                        ReadCtx& ctx) {
  constexpr std::size_t n = std::tuple_size_v<Members>;
  constexpr auto seq = std::make_index_sequence<n>{};
  for (std::size_t idx = 0; idx < n; ++idx) {
    bool ok = true;
    visit_member(
        members, idx,
        [&](const auto& m) {
          using M = typename std::remove_cvref_t<decltype(m)>::Type;
          if (idx < elems.size()) {
            ok = Codec<M>::read(elems[idx], out.*(m.ptr), ctx);
          } else if (m.default_fn != nullptr) {
            out.*(m.ptr) = m.default_fn();
          } else {
            ok = err_invalid_length(ctx, elems.size(), count_text(description, n));
          }
        },
        seq);
    if (!ok) return false;
  }
  if (elems.size() > n) return err_invalid_length(ctx, elems.size(), extra_elements_text(n));
  return true;
}

template <class T, class Members>
void write_members(Writer& w, const Members& members, const T& v) {
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(m)>::Type;
              if constexpr (is_optional<M>::value) {
                if (m.omit_when_absent && !(v.*(m.ptr))) return;
              }
              w.key(m.name);
              Codec<M>::write(w, v.*(m.ptr));
            }(),
            ...);
      },
      members);
}

}  // namespace detail

template <RecordType T>
struct Codec<T> {
  static std::string description() { return "struct " + std::string(T::json_name); }

  static bool read(const Value& v, T& out, ReadCtx& ctx) {
    if (v.is_object()) return detail::read_members_object(T::json_members, v.as_object(), {}, out, ctx);
    if (v.is_array() && !is_object_only<T>())
      return detail::read_members_array(T::json_members, v.as_array(), description(), out, ctx);
    return err_invalid_type(ctx, v, description());
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_members(w, T::json_members, v);
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Variant records

template <VariantRecordType T>
struct Codec<T> {
  using Alts = typename T::Alternatives;
  static constexpr std::size_t count = std::tuple_size_v<Alts>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, count> tags(std::index_sequence<I...>) {
    return {tag_of<std::tuple_element_t<I, Alts>>()...};
  }
  static constexpr auto tag_names = tags(std::make_index_sequence<count>{});

  template <std::size_t... I>
  static constexpr std::size_t catch_all_index(std::index_sequence<I...>) {
    std::size_t idx = count;
    ((is_catch_all<std::tuple_element_t<I, Alts>>() && idx == count ? (idx = I) : 0), ...);
    return idx;
  }
  static constexpr std::size_t catch_all = catch_all_index(std::make_index_sequence<count>{});

  // The tag's value selects an alternative: a name, or (buffered content only) a position.
  static bool select(const Value& tag, std::size_t& out, ReadCtx& ctx) {
    if (tag.is_string()) {
      const auto& name = tag.as_string();
      for (std::size_t i = 0; i < count; ++i) {
        if (i != catch_all && tag_names[i] == name) {
          out = i;
          return true;
        }
      }
      if (catch_all != count) {
        out = catch_all;
        return true;
      }
      std::array<std::string_view, count> expected = tag_names;
      return err_unknown_variant(ctx, name, expected);
    }
    if (ctx.buffered && (tag.kind() == Value::Kind::unsigned_int ||
                         (tag.kind() == Value::Kind::signed_int && tag.as_i64() >= 0))) {
      std::uint64_t n = tag.kind() == Value::Kind::unsigned_int ? tag.as_u64() : static_cast<std::uint64_t>(tag.as_i64());
      if (n < count && (catch_all == count || n < catch_all)) {
        out = static_cast<std::size_t>(n);
        return true;
      }
      if (catch_all != count) {
        out = catch_all;
        return true;
      }
      return err_invalid_value(ctx, describe(tag), "variant index 0 <= i < " + std::to_string(count));
    }
    return err_invalid_type(ctx, tag, "variant identifier");
  }

  template <class A>
  static std::string alt_description() {
    std::string d = std::tuple_size_v<decltype(A::json_members)> == 0 ? "unit variant " : "struct variant ";
    return d + std::string(T::json_name) + "::" + std::string(A::json_name);
  }

  template <std::size_t I>
  static bool read_alt(const Value* object, std::span<const Value> rest, T& out, ReadCtx& ctx) {
    using A = std::tuple_element_t<I, Alts>;
    A alt{};
    constexpr std::size_t n = std::tuple_size_v<decltype(A::json_members)>;
    bool ok = true;
    if (object != nullptr) {
      if constexpr (n > 0) ok = detail::read_members_object(A::json_members, object->as_object(), T::json_tag_key, alt, ctx);
    } else if constexpr (n > 0) {
      ok = detail::read_members_array(A::json_members, rest, alt_description<A>(), alt, ctx);
    } else if (!rest.empty()) {
      ok = err_invalid_length(ctx, rest.size(), extra_elements_text(0));
    }
    if (ok) out = T(std::move(alt));
    return ok;
  }

  template <std::size_t... I>
  static bool read_selected(std::size_t which, const Value* object, std::span<const Value> rest, T& out, ReadCtx& ctx,
                            std::index_sequence<I...>) {
    bool ok = false;
    (void)((which == I ? (ok = read_alt<I>(object, rest, out, ctx), true) : false) || ...);
    return ok;
  }

  static bool read(const Value& v, T& out, ReadCtx& ctx) {
    std::size_t which = 0;
    const bool outer_buffered = ctx.buffered;
    bool ok = false;
    if (v.is_object()) {
      const Value* tag = nullptr;
      for (const auto& [key, value] : v.as_object()) {
        if (key != T::json_tag_key) continue;
        if (tag != nullptr) return err_duplicate_field(ctx, T::json_tag_key);
        tag = &value;
        if (!select(value, which, ctx)) return false;
      }
      if (tag == nullptr) return err_missing_field(ctx, T::json_tag_key);
      ctx.buffered = true;
      ok = read_selected(which, &v, {}, out, ctx, std::make_index_sequence<count>{});
    } else if (v.is_array() && !is_object_only<T>()) {
      const auto& arr = v.as_array();
      if (arr.empty()) return err_missing_field(ctx, T::json_tag_key);
      if (!select(arr.front(), which, ctx)) return false;
      ctx.buffered = true;
      ok = read_selected(which, nullptr, std::span<const Value>(arr).subspan(1), out, ctx,
                         std::make_index_sequence<count>{});
    } else {
      return err_invalid_type(ctx, v, "internally tagged enum " + std::string(T::json_name));
    }
    ctx.buffered = outer_buffered;
    return ok;
  }

  static void write(Writer& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(T::json_tag_key);
          w.string(tag_of<A>());
          detail::write_members(w, A::json_members, alt);
          w.end_object();
        },
        v.base());
  }
};

// The tag text of the alternative a variant record holds.
template <VariantRecordType T>
std::string_view tag_name(const T& v) {
  return std::visit([](const auto& alt) { return tag_of<std::remove_cvref_t<decltype(alt)>>(); }, v.base());
}

// A list of texts as one compact JSON array of strings.
std::string string_list_to_json(std::span<const std::string> items);

}  // namespace pv::json
