#pragma once
// How the core sends front-end events: a name and a JSON payload. Implemented by the transport
// (the window shell evaluates it in the page, the harness prints it); the emitters of session
// events and the commands call it from any thread.

#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::viewer_app::bridge {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is one compact JSON value. Events from one thread reach the page in the order
  // they were emitted. Fails when the page cannot be reached; callers log and go on.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace pv::viewer_app::bridge
