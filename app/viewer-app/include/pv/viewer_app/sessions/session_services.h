#pragma once
// What a session's tasks use of the world beyond the registry: the connection attempt, time, the
// system resolver and the local clipboard watcher. The application passes the real ones when it
// installs the session commands; tests swap in a scripted attempt, a manual clock and fake lookups.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/conductor/connect_args.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
#include "pv/runtime/channel.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_clock.h"
#include "pv/viewer_core/attempt.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_app::sessions {

using SessionInputSender = rt::Sender<proto::InputEvent>;
using SessionFileSender = rt::Sender<proto::FileStreamClient>;
using viewer_core::SessionFileReceiver;
using viewer_core::SessionInputReceiver;

// One connection attempt, shaped like viewer_core::run_viewer_session: the receivers are lent for
// the attempt's duration; success is a clean end.
using AttemptFn = std::function<boost::asio::awaitable<Result<void>>(
    viewer_core::EventSinkPtr, viewer_core::VideoSinkPtr, SessionInputReceiver&, SessionFileReceiver&,
    conductor::JoinData, boost::asio::ip::udp::endpoint, std::optional<viewer_core::RelayFingerprint>)>;

// Looks a relay address ("host:port") up with the system resolver and returns every address in the
// resolver's order. BLOCKING: the runner calls it on the blocking pool.
using HostLookup = std::function<Result<std::vector<boost::asio::ip::udp::endpoint>>(std::string_view relay_addr)>;

// What a session's policy lets through: the clipboard (`allow_clipboard`), file transfer
// (`allow_file_transfer`), the host's privacy blackout (`allow_blackout`) and blocking the host's
// own input (`allow_input_blocking`). An absent flag, or no policy at all (a code session), allows.
struct PolicyAllowances {
  bool clipboard = true;
  bool file_transfer = true;
  bool blackout = true;
  bool input_blocking = true;
  friend bool operator==(const PolicyAllowances&, const PolicyAllowances&) = default;
};

// What a policy lets through.
PolicyAllowances allowances_of(const std::optional<conductor::EffectivePolicy>& policy);

// The allowances of one session, undecided until its connect arguments are resolved: a code
// session decides at open, a ticket session once the conductor has answered; until then nothing
// the policy governs is let through. Written by multi_open and the session's driver; read by its
// clipboard watcher and by the commands that route the page's traffic to the host. Any thread.
class SessionPolicyGate {
 public:
  enum class State : std::uint8_t { undecided, allowed, forbidden };
  void decide(const PolicyAllowances& allowed) {
    file_transfer_.store(of(allowed.file_transfer));
    clipboard_.store(of(allowed.clipboard));
    blackout_.store(of(allowed.blackout));
    input_blocking_.store(of(allowed.input_blocking));
  }
  [[nodiscard]] State clipboard() const { return clipboard_.load(); }
  [[nodiscard]] State file_transfer() const { return file_transfer_.load(); }
  [[nodiscard]] State blackout() const { return blackout_.load(); }
  [[nodiscard]] State input_blocking() const { return input_blocking_.load(); }

 private:
  static State of(bool allowed) { return allowed ? State::allowed : State::forbidden; }
  std::atomic<State> clipboard_{State::undecided};
  std::atomic<State> file_transfer_{State::undecided};
  std::atomic<State> blackout_{State::undecided};
  std::atomic<State> input_blocking_{State::undecided};
};

// The local clipboard watcher of one session: sends new local clipboard text on the input channel
// and new images on the file channel until the input channel's receiver is gone, and only while
// the gate says allowed. Runs as a task of its own; closing or replacing the session aborts it.
class ClipboardWatcher {
 public:
  virtual ~ClipboardWatcher() = default;
  virtual boost::asio::awaitable<void> watch(bridge::AppHandle app, SessionInputSender input, SessionFileSender files,
                                             std::shared_ptr<const SessionPolicyGate> gate) = 0;
};

// A watcher that returns at once, releasing its senders.
class IdleClipboardWatcher final : public ClipboardWatcher {
 public:
  boost::asio::awaitable<void> watch(bridge::AppHandle app, SessionInputSender input, SessionFileSender files,
                                     std::shared_ptr<const SessionPolicyGate> gate) override;
};

struct SessionServices {
  AttemptFn attempt;                         // one connection attempt
  std::shared_ptr<SessionClock> clock;       // budget instants and back-off waits
  HostLookup lookup;                         // relay host names; blocking
  std::shared_ptr<ClipboardWatcher> clipboard;  // started with every session
};

// getaddrinfo over "host:port" (the port after the last ':'). Errors carry the resolver's text;
// a text without a usable port fails with "invalid socket address".
Result<std::vector<boost::asio::ip::udp::endpoint>> system_host_lookup(std::string_view relay_addr);

// The application's services: viewer_core::run_viewer_session, the steady clock, the system
// resolver and, until the clipboard subsystem lands, the idle clipboard watcher.
SessionServices application_session_services();

}  // namespace pv::viewer_app::sessions
