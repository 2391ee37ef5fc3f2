#include "plugin_support.h"

#include "pv/json/parse.h"

namespace pv::viewer_app::plugins::detail {

void write_value(json::Writer& w, const json::Value& v) {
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

json::Value header_values(const json::Value& headers) {
  if (!headers.is_object()) return json::Value(json::Object{});
  json::Object out;
  for (const auto& [key, value] : headers.as_object()) {
    if (value.is_string() && (key == "rid" || key == "options")) {
      // A value the page left undefined arrives as the text "undefined": it was not given.
      if (value.as_string() == "undefined") continue;
      if (auto parsed = json::parse(value.as_string(), json::DuplicateKeys::last_wins)) {
        out.emplace_back(key, std::move(*parsed));
        continue;
      }
    }
    out.emplace_back(key, value);
  }
  return json::Value(std::move(out));
}

std::string value_json(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace pv::viewer_app::plugins::detail
