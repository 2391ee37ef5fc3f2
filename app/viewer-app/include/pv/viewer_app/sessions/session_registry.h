#pragma once
// The session registry: every open session by the id the front end chose. Written only by
// multi_open and multi_close; read by the per-session commands, which reach a session's channels
// through it. No session task touches it, so a session whose driver has ended stays registered
// (its channels closed) until it is closed or replaced.
//
// One per process, registered as managed state at setup. The lock is held only for short map
// operations, never across a suspension point and never while an event is emitted.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pv/base/error.h"
#include "pv/proto/input_event.h"
#include "pv/runtime/task.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/sessions/session_reporter.h"
#include "pv/viewer_app/sessions/session_services.h"

namespace pv::viewer_app::sessions {

// "session not running"
inline constexpr std::string_view session_not_running_text = "session not running";
// "session input not ready"
inline constexpr std::string_view session_input_not_ready_text = "session input not ready";

struct SessionEntry {
  std::optional<rt::AbortHandle> driver_task;
  std::optional<rt::AbortHandle> clipboard_task;
  std::optional<SessionInputSender> input_tx;
  std::optional<SessionFileSender> file_tx;
  std::optional<std::string> target_device_id;  // as the front end passed it; for reporting only
  std::optional<std::string> target_label;      // likewise
  std::shared_ptr<std::atomic<bool>> native_decode;  // false at open; read by the session's video sinks
  // The session's voice towards the front end; holds its last lifecycle summary.
  std::shared_ptr<SessionReporter> reporter;
  // What the session's policy lets through; the routing commands refuse what it does not. Without
  // one nothing the policy governs is let through.
  std::shared_ptr<const SessionPolicyGate> policy;
};

// "file transfer not allowed by policy"
inline constexpr std::string_view file_transfer_not_allowed_text = "file transfer not allowed by policy";
// "clipboard not allowed by policy"
inline constexpr std::string_view clipboard_not_allowed_text = "clipboard not allowed by policy";
// "blackout not allowed by policy"
inline constexpr std::string_view blackout_not_allowed_text = "blackout not allowed by policy";
// "input blocking not allowed by policy"
inline constexpr std::string_view input_blocking_not_allowed_text = "input blocking not allowed by policy";

// Whether the gate lets file transfer through: only once decided and allowed.
bool file_transfer_let_through(const SessionPolicyGate* gate);
// Why the session's policy refuses an input event from the page, or nothing: clipboard contents
// (text, pictures, file lists) need the clipboard allowed, a file operation needs file transfer,
// the host-control commands that black the host's screen out or block its own input need those.
std::optional<std::string_view> input_policy_refusal(const SessionPolicyGate* gate, const proto::InputEvent& event);

class SessionRegistry {
 public:
  // Removes the session's entry. Its driver, then its clipboard watcher, are asked to stop while
  // the lock is held; neither is waited for.
  std::optional<SessionEntry> remove(const std::string& session_id);
  // Registers `entry`; an entry it displaces (an overlapping open of the same id) is stopped as
  // remove() does and returned.
  std::optional<SessionEntry> insert(const std::string& session_id, SessionEntry entry);

  // Forgets every session without a word. For shutdown: call it once the runtime has stopped and
  // before it is destroyed, since the entries hold handles of tasks that live on its strands.
  void clear();

  // Queues `event` on the session's input channel without waiting. Errors: "session not running"
  // (no such session, or its driver has ended), the policy's refusal (input_policy_refusal),
  // "session input not ready" (no input sender).
  Result<void> send_input(const std::string& session_id, proto::InputEvent event);
  // Stores `enabled` into the session's native-decode flag; false when no such session.
  bool set_native_decode(const std::string& session_id, bool enabled);

  // Each session's last lifecycle summary, in the map's order.
  [[nodiscard]] std::vector<bridge::SessionSummary> summaries() const;
  [[nodiscard]] std::size_t size() const;
  // Runs `f` with the session's entry (null when none) under the lock; `f` must not wait.
  template <class F>
  auto with_session(const std::string& session_id, F&& f) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    return std::forward<F>(f)(it == sessions_.end() ? static_cast<SessionEntry*>(nullptr) : &it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionEntry> sessions_;  // guarded by mu_
};

}  // namespace pv::viewer_app::sessions
