#pragma once
// What every front-end event emitter shares: the choice between the plain and the `multi-` name,
// and the one failure line. Private to the emitter sources.

#include <optional>
#include <string>
#include <string_view>

#include "pv/base/log.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/session_events.h"

namespace pv::viewer_app::bridge::detail {

// Both forms of one event's name, spelled out so each stays a literal the reader can grep for.
struct EventNames {
  std::string_view plain;
  std::string_view multi;
  [[nodiscard]] std::string_view pick(const std::optional<std::string>& session_id) const {
    return session_id ? multi : plain;
  }
};

// Emits, or writes "<failure>" at WARN under `viewer_app_lib` with the bridge's error text. The
// event is dropped either way; nothing reaches the caller.
inline void emit_or_log(const AppHandle& app, std::string_view name, std::string payload, std::string_view failure) {
  auto sent = emit_event(app, name, std::move(payload));
  if (!sent) log::warn(log::target::app, failure, {log::field("error", sent.error().to_string())});
}

// The trailing `session_id` key most payloads end with.
inline void trailing_session_id(json::Writer& w, const std::optional<std::string>& session_id) {
  if (!session_id) return;
  w.key("session_id");
  w.string(*session_id);
}

}  // namespace pv::viewer_app::bridge::detail
