#pragma once
// What one session tells the front end about itself: its lifecycle (`multi-session-lifecycle`), its
// connection status (`multi-session-event`) and, through the event sink, everything its attempts
// report. Closing or replacing the session silences it: aborting the session's tasks is only a
// request, and a task running on another thread at that moment could otherwise emit after the
// `disconnected` that closes the session (or after the `connecting` of its replacement).
//
// Owned jointly by the registry entry, the session's driver and runner, and every event sink of
// its attempts; any thread may call it. The last lifecycle summary it emitted is what `multi_list`
// reports for the session.

#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/session_events.h"

namespace pv::viewer_app::sessions {

// Emits `multi-session-lifecycle` with `summary` as its payload. A failure logs WARN
// "emit multi-session-lifecycle failed" (target viewer_app_lib::multi_session) and is not reported.
void emit_session_lifecycle(const bridge::AppHandle& app, const bridge::SessionSummary& summary);

class SessionReporter {
 public:
  SessionReporter(bridge::AppHandle app, std::string session_id, std::optional<std::string> target_device_id,
                  std::optional<std::string> target_label);
  SessionReporter(const SessionReporter&) = delete;
  SessionReporter& operator=(const SessionReporter&) = delete;

  // Emits the lifecycle event with the session's id and targets and keeps it as the session's last
  // summary. Nothing once silenced.
  void lifecycle(bridge::SessionSummaryStatus status, std::optional<std::string> error = std::nullopt,
                 std::optional<bridge::SessionPolicyFlags> policy = std::nullopt);
  // Emits a session status event as given. Nothing once silenced.
  void status(const bridge::SessionEventPayload& payload);
  // Runs `emit` unless silenced; close() waits for a call under way, so nothing `emit` sends can
  // follow the session's last word. `emit` must not wait.
  template <class F>
  void unless_silenced(F&& emit) {
    std::shared_lock lock(gate_);
    if (!silenced_) std::forward<F>(emit)();
  }

  // Silences the session for good. With `announce`, `disconnected` is its last event.
  void close(bool announce);
  [[nodiscard]] bool silenced() const;

  // The last lifecycle summary emitted (at first: `idle`).
  [[nodiscard]] bridge::SessionSummary summary() const;
  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const bridge::AppHandle& app() const { return app_; }

 private:
  bridge::SessionSummary make_summary(bridge::SessionSummaryStatus status, std::optional<std::string> error,
                                      std::optional<bridge::SessionPolicyFlags> policy) const;
  void emit_lifecycle_locked(bridge::SessionSummary summary);

  const bridge::AppHandle app_;
  const std::string session_id_;
  const std::optional<std::string> target_device_id_;
  const std::optional<std::string> target_label_;

  // Shared by every emission, exclusive for close(): an emission never overlaps the silencing.
  mutable std::shared_mutex gate_;
  bool silenced_ = false;  // written under gate_ exclusively
  mutable std::mutex last_mu_;
  bridge::SessionSummary last_;  // guarded by last_mu_
};

}  // namespace pv::viewer_app::sessions
