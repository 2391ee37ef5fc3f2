#pragma once
// Helpers shared by the window shell's tests.

#include <string>

#include "pv/json/value.h"
#include "pv/json/writer.h"

namespace pv::viewer_app::shell::testing {

// The compact JSON text of a value, members in their order.
inline std::string to_text(const json::Value& v) { return json::value_text(v); }

}  // namespace pv::viewer_app::shell::testing
