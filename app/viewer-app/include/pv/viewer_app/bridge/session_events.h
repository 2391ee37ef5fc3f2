#pragma once
// Session events on their way to the front end. The session runner builds one event sink per
// connection attempt over a SessionEventContext; the sink's call is dispatch_session_event, which
// turns each SessionEvent into exactly one action: a front-end event through one of the emitters
// below, a local clipboard job, or native audio decoding followed by the audio event.
//
// Every emitter picks the event name (the `multi-` name when given a session id, the plain name
// otherwise), writes one compact JSON payload and hands both to the transport's EventEmitter. A
// failure is logged at WARN under `viewer_app_lib` (field `error`) and the event is dropped; no
// emitter reports anything to its caller. Emitters and the dispatcher keep no state, so any
// thread may call them at the same time; each runs on its caller's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/proto/file_op.h"
#include "pv/proto/host_notices.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/session_records.h"
#include "pv/viewer_core/session_event.h"

namespace pv::viewer_app::bridge {

// ---------------------------------------------------------------------------------------------
// Session status: `session-event` / `multi-session-event` (records in session_records.h).

// The lower-case name written in the payload ("reconnecting").
std::string_view session_status_name(SessionStatus status);

std::string session_event_payload_json(const SessionEventPayload& payload);

// Emits `multi-session-event` when the payload has a session id, else `session-event`. A failure
// logs "emit session-event failed" with the fields `channel` (the name used) and `error`.
void emit_session_event(const AppHandle& app, const SessionEventPayload& payload);

// ---------------------------------------------------------------------------------------------
// Session lifecycle record: the payload of `multi-session-lifecycle` and the element of the
// `multi_list` result. The emitter itself belongs to the session supervisor.

std::string_view session_summary_status_name(SessionSummaryStatus status);

// Appends the summary object to `out`. Writing text cannot fail, so nothing is returned.
void serialize_session_summary(const SessionSummary& summary, std::string& out);

// ---------------------------------------------------------------------------------------------
// The event sink's context and the dispatcher.

// What the event sink of one connection attempt captures. Read-only once built, except `paired`.
struct SessionEventContext {
  AppHandle app;
  std::optional<SessionEventRelay> relay;  // copied into every session-status event
  std::optional<std::string> session_id;   // always present on the multi-session road
  // Shared with the session runner: the dispatcher stores true on SessionEvent::Paired (before the
  // status event goes out); the runner clears it at each attempt and swaps it when one fails.
  // Null is allowed (nothing is recorded).
  std::shared_ptr<std::atomic<bool>> paired;
};

// The event sink's call. Runs the event's one action on the calling thread and returns; never
// fails toward its caller. Safe to call from several threads at once.
void dispatch_session_event(const SessionEventContext& ctx, viewer_core::SessionEvent event);

// Where the host's clipboard text and images go: the local clipboard jobs, each of which must
// return without waiting (the work belongs on the blocking pool). Installed by setup; until then
// the host's clipboard contents are dropped with a debug line. A job left empty drops its kind.
struct HostClipboardJobs {
  std::function<void(const AppHandle&, std::string text)> text;
  std::function<void(const AppHandle&, std::vector<std::uint8_t> png)> image;
};
// Replaces the process-wide jobs; an empty HostClipboardJobs uninstalls them. Thread-safe.
void install_host_clipboard_jobs(HostClipboardJobs jobs);

// ---------------------------------------------------------------------------------------------
// Emitters of the other session events. Each takes the sink's application handle, the event's data
// and the sink's session id.

// Cursor shape, display, encoder, statistics and host information.
// The CSS cursor name of a host cursor kind; kinds outside 0 to 13 read as "default".
std::string_view cursor_name(std::uint8_t kind);
void emit_cursor_event(const AppHandle& app, std::uint8_t kind, const std::optional<std::string>& session_id);
// Appends the monitor list object {"monitors":[...]} to `out`.
void serialize_monitor_list(std::span<const proto::MonitorInfo> monitors, std::string& out);
void emit_monitors_event(const AppHandle& app, const proto::MonitorList& list,
                         const std::optional<std::string>& session_id);
void emit_encoder_event(const AppHandle& app, std::string_view backend, bool hardware,
                        const std::optional<std::string>& session_id);
void emit_netstats_event(const AppHandle& app, double rtt_ms, double loss_pct,
                         const std::optional<std::string>& session_id);
void emit_host_info_event(const AppHandle& app, std::string_view os, std::string_view version, std::uint32_t build,
                          std::string_view edition, bool has_wifi, const std::optional<std::string>& session_id);

// Audio: the encoded packet as the host sent it, or the PCM of the native decoder.
void emit_audio_event(const AppHandle& app, std::uint64_t pts_us, std::span<const std::uint8_t> packet,
                      const std::optional<std::string>& session_id);
void emit_audio_pcm_event(const AppHandle& app, std::uint64_t pts_us, std::span<const std::uint8_t> pcm,
                          const std::optional<std::string>& session_id);

// Control, admission and host state. The first three always use their `multi-` name; without a
// session id their payload simply has no `session_id`.
void emit_control_state_event(const AppHandle& app, bool has_control, const std::optional<std::string>& controller_name,
                              bool multi_viewer, const std::optional<std::string>& session_id);
// `requester_given` false (a denial): the id is ignored and the name must be absent.
void emit_control_request_event(const AppHandle& app, bool requester_given, std::uint32_t requester_id,
                                const std::optional<std::string>& requester_name,
                                const std::optional<std::string>& session_id);
// `kind` is one of "requested", "pending", "admitted", "denied", "withdrawn".
void emit_join_state_event(const AppHandle& app, std::string_view kind, bool requester_given,
                           std::uint32_t requester_id, const std::optional<std::string>& requester_name,
                           const std::optional<std::string>& session_id);
void emit_host_control_event(const AppHandle& app, std::string_view cmd, const std::optional<std::string>& error,
                             const std::optional<std::string>& session_id);
void emit_host_locked_event(const AppHandle& app, bool locked, const std::optional<std::string>& session_id);
void emit_cursor_image_event(const AppHandle& app, std::span<const std::uint8_t> png, std::uint16_t hotspot_x,
                             std::uint16_t hotspot_y, const std::optional<std::string>& session_id);
void emit_cursor_position_event(const AppHandle& app, float x, float y, const std::optional<std::string>& session_id);

// File transfer and the host's clipboard file list: `multi-` names only. Without a session id
// these emit nothing and log nothing.
// The whole payload {"session_id":..,"resp":{"request_id":..,"result":{"kind":..,...}}}.
std::string serialize_file_op_response(std::string_view session_id, const proto::FileOpResponse& resp);
void emit_file_op_event(const AppHandle& app, const proto::FileOpResponse& resp,
                        const std::optional<std::string>& session_id);
void emit_file_transfer_ack_event(const AppHandle& app, std::uint64_t transfer_id, std::uint64_t written_through,
                                  const std::optional<std::string>& session_id);
void emit_file_transfer_chunk_event(const AppHandle& app, std::uint64_t transfer_id, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes, bool eof,
                                    const std::optional<std::string>& session_id);
void emit_file_transfer_pressure_event(const AppHandle& app, std::uint8_t level,
                                       const std::optional<std::string>& session_id);
void emit_clipboard_file_list_event(const AppHandle& app, std::span<const proto::ClipboardFileEntry> files,
                                    const std::optional<std::string>& session_id);

// ---------------------------------------------------------------------------------------------
// The shared emission step, for emitters elsewhere (the lifecycle emitter).

// Whether the bridge accepts `name`: letters, digits, '-', '/', ':' and '_' only, not empty.
bool valid_event_name(std::string_view name);
// Checks the name and hands name and payload to the transport. The error is the text the failure
// line carries in its `error` field.
Result<void> emit_event(const AppHandle& app, std::string_view name, std::string payload_json);

}  // namespace pv::viewer_app::bridge
