/*
 * Keeps the live sessions by id behind one mutex and checks input the page sends to a session
 * against that session's policy gate. Removing or displacing an entry aborts its driver and
 * clipboard tasks and hands the entry back so the caller can retire it, while clear only silences
 * the reporters. The input check maps each governed kind of event to a gate flag and a refusal
 * text; events of other kinds pass without any gate.
 */
#include "pv/viewer_app/sessions/session_registry.h"

#include <utility>
#include <variant>

#include "pv/proto/host_control.h"

namespace pv::viewer_app::sessions {

namespace {

// Either abort handle may be empty; only those present are aborted.
void request_stop(const SessionEntry& entry) {
  if (entry.driver_task) entry.driver_task->abort();
  if (entry.clipboard_task) entry.clipboard_task->abort();
}

// What a governed input needs of the policy: the gate's flag and the refusal when it is not allowed.
struct PolicyNeed {
  // Member pointer to the gate accessor that reads the state for this kind of input.
  SessionPolicyGate::State (SessionPolicyGate::*flag)() const;
  std::string_view refusal;
};

// Governed are the three clipboard events, file operations, and the blackout and input-disabling
// host controls; everything else returns nullopt and is never refused.
std::optional<PolicyNeed> policy_need(const proto::InputEvent& event) {
  namespace ie = proto::input_event;
  namespace hc = proto::host_control;
  const auto& v = event.base();
  if (std::holds_alternative<ie::ClipboardText>(v) || std::holds_alternative<ie::ClipboardImage>(v) ||
      std::holds_alternative<ie::SetClipboardFiles>(v)) {
    return PolicyNeed{&SessionPolicyGate::clipboard, clipboard_not_allowed_text};
  }
  if (std::holds_alternative<ie::FileOp>(v)) {
    return PolicyNeed{&SessionPolicyGate::file_transfer, file_transfer_not_allowed_text};
  }
  if (const auto* control = std::get_if<ie::HostControl>(&v)) {
    const auto& cmd = control->cmd.base();
    if (std::holds_alternative<hc::SetBlackout>(cmd)) {
      return PolicyNeed{&SessionPolicyGate::blackout, blackout_not_allowed_text};
    }
    if (std::holds_alternative<hc::SetInputDisabled>(cmd)) {
      return PolicyNeed{&SessionPolicyGate::input_blocking, input_blocking_not_allowed_text};
    }
  }
  return std::nullopt;
}

}  // namespace

// Only an explicit allowed state lets file transfer through; a null gate refuses it.
bool file_transfer_let_through(const SessionPolicyGate* gate) {
  return gate != nullptr && gate->file_transfer() == SessionPolicyGate::State::allowed;
}

std::optional<std::string_view> input_policy_refusal(const SessionPolicyGate* gate, const proto::InputEvent& event) {
  const auto need = policy_need(event);
  // An ungoverned event passes even with a null gate; a governed one passes only when the gate
  // exists and its flag reads allowed.
  if (!need || (gate != nullptr && (gate->*need->flag)() == SessionPolicyGate::State::allowed)) return std::nullopt;
  return need->refusal;
}

std::optional<SessionEntry> SessionRegistry::remove(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // The entry leaves the map under the lock, and its tasks are asked to stop before it is handed
  // back.
  auto node = sessions_.extract(session_id);
  if (node.empty()) return std::nullopt;
  request_stop(node.mapped());
  return std::move(node.mapped());
}

std::optional<SessionEntry> SessionRegistry::insert(const std::string& session_id, SessionEntry entry) {
  std::lock_guard lock(mu_);
  // try_emplace leaves entry unmoved when the id already exists, so it can still be moved into the
  // slot below.
  auto [it, inserted] = sessions_.try_emplace(session_id, std::move(entry));
  if (inserted) return std::nullopt;
  std::optional<SessionEntry> displaced = std::move(it->second);
  request_stop(*displaced);
  it->second = std::move(entry);
  return displaced;
}

// Swapped out under the lock so reporters close without mu_ held; the tasks are not aborted here.
void SessionRegistry::clear() {
  std::unordered_map<std::string, SessionEntry> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(sessions_);
  }
  for (auto& [id, entry] : gone) {
    if (entry.reporter) entry.reporter->close(false);
  }
}

Result<void> SessionRegistry::send_input(const std::string& session_id, proto::InputEvent event) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail(std::string(session_not_running_text));
  // Checks run in order: unknown session, then policy refusal, then missing input channel, then
  // the send itself.
  if (auto refusal = input_policy_refusal(it->second.policy.get(), event)) return fail(std::string(*refusal));
  if (!it->second.input_tx) return fail(std::string(session_input_not_ready_text));
  // A closed channel means the session's driver has ended or was aborted; the event is dropped.
  if (!it->second.input_tx->send(std::move(event))) return fail(std::string(session_not_running_text));
  return {};
}

bool SessionRegistry::set_native_decode(const std::string& session_id, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  // A relaxed store, since the flag is read on its own and orders no other data.
  it->second.native_decode->store(enabled, std::memory_order_relaxed);
  return true;
}

std::vector<bridge::SessionSummary> SessionRegistry::summaries() const {
  std::lock_guard lock(mu_);
  std::vector<bridge::SessionSummary> out;
  out.reserve(sessions_.size());
  // Each summary is what that session's reporter last recorded, in the map's unordered iteration
  // order.
  for (const auto& [id, entry] : sessions_) out.push_back(entry.reporter->summary());
  return out;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace pv::viewer_app::sessions
