/*
 * Builds the error texts used while reading typed values from JSON. describe renders a value's
 * kind and content for messages. Each err_ helper stores its text in ctx.error and returns false,
 * so a reader can fail with a single return statement. The remaining helpers format element counts
 * and write a list of strings as a JSON array.
 */
#include "pv/json/codec.h"

#include <fmt/format.h>

namespace pv::json {

std::string describe(const Value& v) {
  // Integers, floats and strings show their content, so a message reads like "invalid type:
  // integer `5`, expected a string".
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int: return fmt::format("integer `{}`", v.as_u64());
    case Value::Kind::signed_int: return fmt::format("integer `{}`", v.as_i64());
    case Value::Kind::floating: {
      std::string f;
      append_f64(f, v.as_f64());
      return fmt::format("floating point `{}`", f);
    }
    case Value::Kind::string: {
      std::string s;
      append_escaped(s, v.as_string());
      return "string " + s;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  // Reached only when the kind matches none of the listed enumerators.
  return "value";
}

bool err_invalid_type(ReadCtx& ctx, const Value& got, std::string_view expected) {
  ctx.error = fmt::format("invalid type: {}, expected {}", describe(got), expected);
  return false;
}
bool err_invalid_value(ReadCtx& ctx, std::string_view unexpected, std::string_view expected) {
  ctx.error = fmt::format("invalid value: {}, expected {}", unexpected, expected);
  return false;
}
bool err_invalid_length(ReadCtx& ctx, std::size_t len, std::string_view expected) {
  ctx.error = fmt::format("invalid length {}, expected {}", len, expected);
  return false;
}
bool err_missing_field(ReadCtx& ctx, std::string_view name) {
  ctx.error = fmt::format("missing field `{}`", name);
  return false;
}
bool err_duplicate_field(ReadCtx& ctx, std::string_view name) {
  ctx.error = fmt::format("duplicate field `{}`", name);
  return false;
}
// Joins the expected names by count. None gives "there are no variants" and drops the word
// "expected". One or two names are written out directly. Three or more read "one of `a`, `b`,
// `c`".
bool err_unknown_variant(ReadCtx& ctx, std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
  }
  ctx.error = expected.empty() ? fmt::format("unknown variant `{}`, {}", name, list)
                               : fmt::format("unknown variant `{}`, expected {}", name, list);
  return false;
}
bool err_custom(ReadCtx& ctx, std::string message) {
  ctx.error = std::move(message);
  return false;
}

// Pluralises by count: a count of 1 gives "with 1 element", while 0 or 2 give "elements".
std::string count_text(std::string_view description, std::size_t n) {
  return fmt::format("{} with {} element{}", description, n, n == 1 ? "" : "s");
}

std::string extra_elements_text(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

// Each string goes through Writer, so it is escaped as Writer escapes strings; an empty span
// yields only the array's opening and closing.
std::string string_list_to_json(std::span<const std::string> items) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return out;
}

}  // namespace pv::json
