/*
 * Writes an InputEvent as JSON appended to out, and reads one from a parsed value via
 * json::from_value.
 */
#include "pv/proto/input_event.h"

namespace pv::proto {

void InputEvent::serialize(std::string& out) const { json::append_json(out, *this); }

Result<InputEvent> InputEvent::deserialize(const json::Value& v) { return json::from_value<InputEvent>(v); }

}  // namespace pv::proto
