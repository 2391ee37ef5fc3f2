// The events of what the host reports about itself and the session: cursor, monitors, encoder,
// network statistics, host information, audio, control and admission, lock state.

#include <array>

#include "event_payload.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/media/native_audio.h"

namespace pv::viewer_app::bridge {

using detail::emit_or_log;
using detail::EventNames;
using detail::trailing_session_id;

namespace {

// Each pair holds an event's name without and with a session id. pick returns the multi- form
// whenever session_id holds a value, even an empty string.
constexpr EventNames kCursor{"cursor-event", "multi-cursor-event"};
constexpr EventNames kMonitors{"monitors-event", "multi-monitors-event"};
constexpr EventNames kEncoder{"encoder-event", "multi-encoder-event"};
constexpr EventNames kNetStats{"netstats-event", "multi-netstats-event"};
constexpr EventNames kHostInfo{"host-info-event", "multi-host-info-event"};
constexpr EventNames kAudio{"audio-event", "multi-audio-event"};
constexpr EventNames kHostControl{"host-control-event", "multi-host-control-event"};
constexpr EventNames kHostLocked{"host-locked-event", "multi-host-locked-event"};
constexpr EventNames kCursorImage{"cursor-image-event", "multi-cursor-image-event"};
constexpr EventNames kCursorPosition{"cursor-position-event", "multi-cursor-position-event"};
// These three have no plain form: without a session id they keep the `multi-` name.
constexpr std::string_view kControlState = "multi-control-state-event";
// Sent as-is by emit_control_request_event, whether or not a session id is given.
constexpr std::string_view kControlRequest = "multi-control-request-event";
// Sent as-is by emit_join_state_event, whether or not a session id is given.
constexpr std::string_view kJoinState = "multi-join-state-event";

// Indexed by the host's cursor kind.
constexpr std::array<std::string_view, 14> kCursorNames = {
    "default", "pointer",   "text",      "wait",        "crosshair",   "move",     "not-allowed",
    "help",    "ns-resize", "ew-resize", "nesw-resize", "nwse-resize", "progress", "none",
};

}  // namespace

// Kinds past the table's 14 entries fall back to index 0. For example, kind 13 gives "none", while
// kind 20 gives "default".
std::string_view cursor_name(std::uint8_t kind) {
  return kind < kCursorNames.size() ? kCursorNames[kind] : kCursorNames[0];
}

void emit_cursor_event(const AppHandle& app, std::uint8_t kind, const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(64);
  json::Writer w(out);
  w.begin_object();
  w.key("cursor");
  w.string(cursor_name(kind));
  trailing_session_id(w, session_id);
  w.end_object();
  // The failure text names the plain event even when the multi- form was sent.
  emit_or_log(app, kCursor.pick(session_id), std::move(out), "emit cursor-event failed");
}

// Appends an object with a monitors array to out, each monitor written by its own codec. It is
// used both as a whole payload and as a nested raw value.
void serialize_monitor_list(std::span<const proto::MonitorInfo> monitors, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("monitors");
  w.begin_array();
  for (const auto& m : monitors) json::Codec<proto::MonitorInfo>::write(w, m);
  w.end_array();
  w.end_object();
}

void emit_monitors_event(const AppHandle& app, const proto::MonitorList& list,
                         const std::optional<std::string>& session_id) {
  std::string out;
  // With two monitors this reserves 448 bytes; the multi form adds its keys on top and may grow
  // the string.
  out.reserve(128 + 160 * list.monitors.size());
  // With a session, the list object is nested under list beside session_id. Without one, the list
  // object is the whole payload, and there is no trailing session_id as other events have.
  if (session_id) {
    json::Writer w(out);
    w.begin_object();
    w.key("session_id");
    w.string(*session_id);
    w.key("list");
    // begin_raw_value yields the writer's output string, so serialize_monitor_list can append a
    // whole object as the value of list.
    serialize_monitor_list(list.monitors, w.begin_raw_value());
    w.end_object();
  } else {
    serialize_monitor_list(list.monitors, out);
  }
  emit_or_log(app, kMonitors.pick(session_id), std::move(out), "emit monitors-event failed");
}

void emit_encoder_event(const AppHandle& app, std::string_view backend, bool hardware,
                        const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(64 + backend.size());
  json::Writer w(out);
  w.begin_object();
  w.key("backend");
  w.string(backend);
  w.key("hardware");
  w.boolean(hardware);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kEncoder.pick(session_id), std::move(out), "emit encoder-event failed");
}

void emit_netstats_event(const AppHandle& app, double rtt_ms, double loss_pct,
                         const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.key("rtt_ms");
  // Round-trip time and loss are written as floating-point numbers, not rounded to integers.
  w.f64(rtt_ms);
  w.key("loss_pct");
  w.f64(loss_pct);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kNetStats.pick(session_id), std::move(out), "emit netstats-event failed");
}

void emit_host_info_event(const AppHandle& app, std::string_view os, std::string_view version, std::uint32_t build,
                          std::string_view edition, bool has_wifi, const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("os");
  w.string(os);
  w.key("version");
  w.string(version);
  w.key("build");
  // The 32-bit build number is widened to an unsigned 64-bit JSON number.
  w.u64(build);
  w.key("edition");
  w.string(edition);
  w.key("has_wifi");
  w.boolean(has_wifi);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kHostInfo.pick(session_id), std::move(out), "emit host-info-event failed");
}

// ---------------------------------------------------------------------------------------------
// Audio

void emit_audio_event(const AppHandle& app, std::uint64_t pts_us, std::span<const std::uint8_t> packet,
                      const std::optional<std::string>& session_id) {
  std::string out;
  // Sized for the base64 text of the packet plus about 96 bytes for keys, the timestamp and the
  // session id.
  out.reserve(base64::encoded_size(packet.size()) + 96);
  json::Writer w(out);
  w.begin_object();
  w.key("data_b64");
  w.base64(packet);
  w.key("pts_us");
  w.u64(pts_us);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kAudio.pick(session_id), std::move(out), "emit audio-event failed");
}

void emit_audio_pcm_event(const AppHandle& app, std::uint64_t pts_us, std::span<const std::uint8_t> pcm,
                          const std::optional<std::string>& session_id) {
  // Uses the same event names as the packet path, so the page receives either form on one channel;
  // audio_pcm_event_payload builds the body.
  emit_or_log(app, kAudio.pick(session_id), audio_pcm_event_payload(pts_us, pcm, session_id),
              "emit audio-pcm event failed");
}

// ---------------------------------------------------------------------------------------------
// Control, admission and host state

void emit_control_state_event(const AppHandle& app, bool has_control, const std::optional<std::string>& controller_name,
                              bool multi_viewer, const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.key("has_control");
  w.boolean(has_control);
  // The controller_name key is left out when there is no name, rather than written as null.
  if (controller_name) {
    w.key("controller_name");
    w.string(*controller_name);
  }
  w.key("multi_viewer");
  w.boolean(multi_viewer);
  trailing_session_id(w, session_id);
  w.end_object();
  // Always the multi- name, with session_id added only when one is given.
  emit_or_log(app, kControlState, std::move(out), "emit control-state-event failed");
}

void emit_control_request_event(const AppHandle& app, bool requester_given, std::uint32_t requester_id,
                                const std::optional<std::string>& requester_name,
                                const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  // Without a requester, as on a denial, the payload holds at most session_id. requester_name is
  // written only alongside requester_id.
  if (requester_given) {
    w.key("requester_id");
    w.u64(requester_id);
    if (requester_name) {
      w.key("requester_name");
      w.string(*requester_name);
    }
  }
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kControlRequest, std::move(out), "emit control-request-event failed");
}

void emit_join_state_event(const AppHandle& app, std::string_view kind, bool requester_given,
                           std::uint32_t requester_id, const std::optional<std::string>& requester_name,
                           const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string(kind);
  if (requester_given) {
    w.key("requester_id");
    w.u64(requester_id);
  }
  // Unlike the control request, the name is written whenever present, independent of
  // requester_given.
  if (requester_name) {
    w.key("requester_name");
    w.string(*requester_name);
  }
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kJoinState, std::move(out), "emit join-state-event failed");
}

void emit_host_control_event(const AppHandle& app, std::string_view cmd, const std::optional<std::string>& error,
                             const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.key("cmd");
  w.string(cmd);
  // The error key is always present and is null on success, so the page can tell a success from a
  // missing field.
  w.key("error");
  if (error) {
    w.string(*error);
  } else {
    w.null();
  }
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kHostControl.pick(session_id), std::move(out), "emit host-control-event failed");
}

void emit_host_locked_event(const AppHandle& app, bool locked, const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(64);
  json::Writer w(out);
  w.begin_object();
  w.key("locked");
  w.boolean(locked);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kHostLocked.pick(session_id), std::move(out), "emit host-locked-event failed");
}

void emit_cursor_image_event(const AppHandle& app, std::span<const std::uint8_t> png, std::uint16_t hotspot_x,
                             std::uint16_t hotspot_y, const std::optional<std::string>& session_id) {
  std::string out;
  // Reserves four bytes per PNG byte (up to three digits and a comma); a 1000-byte image reserves
  // 4096 bytes.
  out.reserve(4 * png.size() + 96);
  json::Writer w(out);
  w.begin_object();
  w.key("png");
  w.begin_array();
  // The image is sent as an array of byte values, not as base64 as audio and file chunks are.
  for (std::uint8_t b : png) w.u64(b);
  w.end_array();
  w.key("hotspot_x");
  w.u64(hotspot_x);
  w.key("hotspot_y");
  w.u64(hotspot_y);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kCursorImage.pick(session_id), std::move(out), "emit cursor-image-event failed");
}

void emit_cursor_position_event(const AppHandle& app, float x, float y, const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(80);
  json::Writer w(out);
  w.begin_object();
  w.key("x");
  // Written with the single-precision writer to match the float inputs.
  w.f32(x);
  w.key("y");
  w.f32(y);
  trailing_session_id(w, session_id);
  w.end_object();
  emit_or_log(app, kCursorPosition.pick(session_id), std::move(out), "emit cursor-position-event failed");
}

}  // namespace pv::viewer_app::bridge
