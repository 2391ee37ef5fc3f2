#include "plugin_support.h"

#include "pv/json/parse.h"

namespace pv::viewer_app::plugins::detail {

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

std::string value_json(const json::Value& v) { return json::value_text(v); }

}  // namespace pv::viewer_app::plugins::detail
