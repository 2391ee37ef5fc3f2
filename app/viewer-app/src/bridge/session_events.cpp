/*
 * Validates and sends named JSON events to the front end, builds session status payloads, holds
 * the host clipboard handlers, and routes each viewer_core session event to its emitter.
 * dispatch_session_event visits the event variant and calls the matching emit_* function with the
 * context's app and session id. Status changes go through emit_status into emit_session_event,
 * clipboard contents go to the installed jobs, and audio is sent either as packets or as decoded
 * PCM. Every emission passes through emit_event, which checks the name and that an event bridge
 * exists. The clipboard jobs are a process-wide shared pointer that is swapped under a mutex.
 */
#include "pv/viewer_app/bridge/session_events.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "event_payload.h"
#include "pv/base/log.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/media/native_audio.h"

namespace pv::viewer_app::bridge {

// ---------------------------------------------------------------------------------------------
// The shared emission step

bool valid_event_name(std::string_view name) {
  // An empty name is rejected before any character is checked.
  if (name.empty()) return false;
  for (char c : name) {
    // For example, "multi-session-event" passes, while "bad name" fails at the space.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> emit_event(const AppHandle& app, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) {
    return fail("invalid event name " + log::debug_quote(name) +
                ": only letters, digits and the characters -, /, : and _ are allowed");
  }
  // A valid name still fails when the app has no event bridge; the payload is then dropped.
  if (!app.events) return fail("no event bridge");
  return app.events->emit(name, std::move(payload_json));
}

// ---------------------------------------------------------------------------------------------
// Session status

std::string_view session_status_name(SessionStatus status) { return json::enum_name(status); }

std::string session_event_payload_json(const SessionEventPayload& payload) { return json::to_json(payload); }

void emit_session_event(const AppHandle& app, const SessionEventPayload& payload) {
  // The session id's presence alone picks the channel; the payload carries the id either way.
  const std::string_view channel = payload.session_id ? "multi-session-event" : "session-event";
  auto sent = emit_event(app, channel, session_event_payload_json(payload));
  if (!sent) {
    log::warn(log::target::app, "emit session-event failed",
              {log::field("channel", channel), log::field("error", sent.error().to_string())});
  }
}

// ---------------------------------------------------------------------------------------------
// Session lifecycle record

std::string_view session_summary_status_name(SessionSummaryStatus status) { return json::enum_name(status); }

void serialize_session_summary(const SessionSummary& summary, std::string& out) { json::append_json(out, summary); }

// ---------------------------------------------------------------------------------------------
// Host clipboard jobs

namespace {

// Guards only the pointer; the jobs themselves run without holding it.
std::mutex g_clipboard_mu;
// Swapped whole so a job can run outside the lock while setup replaces it.
std::shared_ptr<const HostClipboardJobs> g_clipboard_jobs;  // guarded by g_clipboard_mu

// Returns a copy of the pointer, so the caller keeps the jobs alive while it calls them outside
// the lock.
std::shared_ptr<const HostClipboardJobs> clipboard_jobs() {
  std::lock_guard lock(g_clipboard_mu);
  return g_clipboard_jobs;
}

}  // namespace

void install_host_clipboard_jobs(HostClipboardJobs jobs) {
  std::shared_ptr<const HostClipboardJobs> next;
  // Jobs with neither handler install as empty, so clipboard data are then dropped as though
  // nothing was installed.
  if (jobs.text || jobs.image) next = std::make_shared<const HostClipboardJobs>(std::move(jobs));
  std::lock_guard lock(g_clipboard_mu);
  // The old jobs end up in next, which is destroyed after the lock is released, so the old
  // handlers are never freed while the lock is held.
  g_clipboard_jobs.swap(next);
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

namespace {

// Combines the lambdas into one visitor whose call operator is overloaded on each event type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Each status payload copies the relay and session id from the context, so every status the
// session emits carries them.
void emit_status(const SessionEventContext& ctx, SessionStatus status, std::optional<std::string> path) {
  SessionEventPayload payload;
  payload.status = status;
  payload.path = std::move(path);
  payload.relay = ctx.relay;
  payload.session_id = ctx.session_id;
  emit_session_event(ctx.app, payload);
}

void dispatch_audio(const SessionEventContext& ctx, const viewer_core::SessionEvent::AudioPacket& audio) {
  if (!native_audio_enabled()) {
    emit_audio_event(ctx.app, audio.pts_us, audio.packet, ctx.session_id);
    return;
  }
  // A session with no id passes an empty decoder key.
  const std::string_view decoder_key = ctx.session_id ? std::string_view(*ctx.session_id) : std::string_view();
  // A failed decode drops the packet; no event is emitted for it.
  auto pcm = decode_opus_packet(decoder_key, audio.packet);
  if (!pcm) return;  // the decoder said why
  emit_audio_pcm_event(ctx.app, audio.pts_us, *pcm, ctx.session_id);
}

}  // namespace

void dispatch_session_event(const SessionEventContext& ctx, viewer_core::SessionEvent event) {
  using SE = viewer_core::SessionEvent;
  const auto& app = ctx.app;
  const auto& sid = ctx.session_id;
  std::visit(
      Overloaded{
          [&](SE::Connecting&) { emit_status(ctx, SessionStatus::connecting, std::nullopt); },
          [&](SE::Paired&) {
            // Before the event: the runner may read the flag as soon as the attempt fails, and
            // a failed emission must not make a working connection look unpaired.
            if (ctx.paired) ctx.paired->store(true);
            // Pairing reports the relay path; a later PathChanged reports direct once the session
            // switches.
            emit_status(ctx, SessionStatus::paired, "relay");
          },
          [&](SE::PathChanged& e) { emit_status(ctx, SessionStatus::paired, e.direct ? "direct" : "relay"); },
          [&](SE::CursorShape& e) { emit_cursor_event(app, e.kind, sid); },
          [&](SE::CursorPosition& e) { emit_cursor_position_event(app, e.x, e.y, sid); },
          [&](SE::HostControlResult& e) { emit_host_control_event(app, e.cmd, e.error, sid); },
          [&](SE::ControlState& e) {
            // controller_name is passed through as an optional, so the emitter decides whether the
            // key appears.
            emit_control_state_event(app, e.has_control, e.controller_name, e.multi_viewer, sid);
          },
          [&](SE::ControlRequested& e) { emit_control_request_event(app, true, e.requester, e.requester_name, sid); },
          [&](SE::ControlDenied&) { emit_control_request_event(app, false, 0, std::nullopt, sid); },
          [&](SE::JoinRequested& e) {
            // Only a requested join carries both the requester's id and name.
            emit_join_state_event(app, "requested", true, e.requester, e.requester_name, sid);
          },
          [&](SE::JoinPending&) { emit_join_state_event(app, "pending", false, 0, std::nullopt, sid); },
          [&](SE::JoinAdmitted&) { emit_join_state_event(app, "admitted", false, 0, std::nullopt, sid); },
          [&](SE::JoinDenied&) { emit_join_state_event(app, "denied", false, 0, std::nullopt, sid); },
          [&](SE::JoinWithdrawn& e) { emit_join_state_event(app, "withdrawn", true, e.requester, std::nullopt, sid); },
          [&](SE::Monitors& e) { emit_monitors_event(app, e.list, sid); },
          [&](SE::Encoder& e) { emit_encoder_event(app, e.info.backend, e.info.hardware, sid); },
          [&](SE::HostInfo& e) {
            emit_host_info_event(app, e.info.os, e.info.version, e.info.build, e.info.edition, e.info.has_wifi, sid);
          },
          [&](SE::HostLocked& e) { emit_host_locked_event(app, e.locked, sid); },
          [&](SE::CursorImage& e) {
            emit_cursor_image_event(app, e.image.png, e.image.hotspot_x, e.image.hotspot_y, sid);
          },
          [&](SE::ClipboardText& e) {
            // The jobs are read fresh for each event, so a reinstall takes effect from the next
            // clipboard event.
            auto jobs = clipboard_jobs();
            if (!jobs || !jobs->text) {
              log::debug(log::target::app, "host clipboard text dropped; no local clipboard");
              return;
            }
            // The text is moved into the job; the event holds nothing after this.
            jobs->text(app, std::move(e.text));
          },
          [&](SE::ClipboardImage& e) {
            auto jobs = clipboard_jobs();
            if (!jobs || !jobs->image) {
              log::debug(log::target::app, "host clipboard image dropped; no local clipboard");
              return;
            }
            jobs->image(app, std::move(e.png));
          },
          [&](SE::ClipboardFiles& e) { emit_clipboard_file_list_event(app, e.files, sid); },
          [&](SE::AudioPacket& e) { dispatch_audio(ctx, e); },
          [&](SE::FileOpResponse& e) { emit_file_op_event(app, e.resp, sid); },
          [&](SE::UploadAck& e) { emit_file_transfer_ack_event(app, e.transfer_id, e.written_through, sid); },
          [&](SE::DownloadChunk& e) {
            // The chunk's bytes, offset and eof flag pass straight through to the emitter.
            emit_file_transfer_chunk_event(app, e.transfer_id, e.offset, e.bytes, e.eof, sid);
          },
          [&](SE::Pressure& e) { emit_file_transfer_pressure_event(app, e.level, sid); },
          [&](SE::NetStats& e) { emit_netstats_event(app, e.rtt_ms, e.loss_pct, sid); },
      },
      event.value);
}

}  // namespace pv::viewer_app::bridge
