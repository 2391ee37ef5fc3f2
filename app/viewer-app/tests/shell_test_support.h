#pragma once
// Helpers shared by the window shell's tests.

#include <string>

#include "pv/json/value.h"
#include "pv/json/writer.h"

namespace pv::viewer_app::shell::testing {

inline void write_value(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null:
      w.null();
      break;
    case json::Value::Kind::boolean:
      w.boolean(v.as_bool());
      break;
    case json::Value::Kind::unsigned_int:
      w.u64(v.as_u64());
      break;
    case json::Value::Kind::signed_int:
      w.i64(v.as_i64());
      break;
    case json::Value::Kind::floating:
      w.f64(v.as_f64());
      break;
    case json::Value::Kind::string:
      w.string(v.as_string());
      break;
    case json::Value::Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      break;
    case json::Value::Kind::object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
  }
}

// The compact JSON text of a value, members in their order.
inline std::string to_text(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace pv::viewer_app::shell::testing
