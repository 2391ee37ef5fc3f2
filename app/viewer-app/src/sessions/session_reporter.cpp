/*
 * Sends one session's lifecycle and status events to the page and remembers the last lifecycle
 * summary for listing. A shared-exclusive lock lets lifecycle and status emit concurrently, while
 * close takes it exclusively and silences the reporter once; after that nothing more is emitted. A
 * separate mutex guards the remembered summary and is not held while an event is sent.
 */
#include "pv/viewer_app/sessions/session_reporter.h"

#include <mutex>

#include "pv/base/log.h"

namespace pv::viewer_app::sessions {

// A failed emit is only logged; callers are not told.
void emit_session_lifecycle(const bridge::AppHandle& app, const bridge::SessionSummary& summary) {
  std::string payload;
  bridge::serialize_session_summary(summary, payload);
  if (auto sent = bridge::emit_event(app, "multi-session-lifecycle", std::move(payload)); !sent) {
    log::warn(log::target::multi_session, "emit multi-session-lifecycle failed",
              {log::field("error", sent.error().to_string())});
  }
}

SessionReporter::SessionReporter(bridge::AppHandle app, std::string session_id,
                                 std::optional<std::string> target_device_id, std::optional<std::string> target_label)
    : app_(std::move(app)),
      session_id_(std::move(session_id)),
      target_device_id_(std::move(target_device_id)),
      target_label_(std::move(target_label)),
      last_(make_summary(bridge::SessionSummaryStatus::idle, std::nullopt, std::nullopt)) {}

bridge::SessionSummary SessionReporter::make_summary(bridge::SessionSummaryStatus status,
                                                     std::optional<std::string> error,
                                                     std::optional<bridge::SessionPolicyFlags> policy) const {
  return bridge::SessionSummary{session_id_,  status, target_device_id_, target_label_, std::move(error),
                                std::move(policy)};
}

// Called with gate_ held, shared or exclusive, so a close cannot slip in between the check of
// silenced_ and the emit.
void SessionReporter::emit_lifecycle_locked(bridge::SessionSummary summary) {
  // Recorded first: once the page has the event, multi_list reports the same.
  {
    std::lock_guard lock(last_mu_);
    last_ = summary;
  }
  emit_session_lifecycle(app_, summary);
}

void SessionReporter::lifecycle(bridge::SessionSummaryStatus status, std::optional<std::string> error,
                                std::optional<bridge::SessionPolicyFlags> policy) {
  std::shared_lock lock(gate_);
  if (silenced_) return;
  emit_lifecycle_locked(make_summary(status, std::move(error), std::move(policy)));
}

void SessionReporter::status(const bridge::SessionEventPayload& payload) {
  std::shared_lock lock(gate_);
  if (silenced_) return;
  bridge::emit_session_event(app_, payload);
}

// Taking gate_ exclusively waits out emits in progress, so none can follow the silencing; a second
// close returns without announcing.
void SessionReporter::close(bool announce) {
  std::unique_lock lock(gate_);
  if (silenced_) return;
  silenced_ = true;
  // Only an announcing close tells the page the session disconnected; a silent close leaves the
  // last summary as it was.
  if (announce) emit_lifecycle_locked(make_summary(bridge::SessionSummaryStatus::disconnected, std::nullopt, std::nullopt));
}

bool SessionReporter::silenced() const {
  std::shared_lock lock(gate_);
  return silenced_;
}

bridge::SessionSummary SessionReporter::summary() const {
  std::lock_guard lock(last_mu_);
  return last_;
}

}  // namespace pv::viewer_app::sessions
