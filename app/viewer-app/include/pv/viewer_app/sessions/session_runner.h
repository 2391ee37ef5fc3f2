#pragma once
// The session runner: keeps one session connected for as long as it can. It runs one connection
// attempt at a time and, when one fails, reports `reconnecting`, refreshes the ticket (ticket
// mode), drops the input queued meanwhile and waits with back-off before the next, until an
// attempt ends cleanly, an error is final, or the time budget of the current loss is spent.
//
// Back-off: 1, 2, 4, 8, then 15 s between attempts over the runner's whole life (never reset).
// Budget: 90 s in ticket mode, 15 s in code mode, measured from the first failure of a loss; a
// failure of an attempt that had paired starts a new loss.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/conductor/connect_args.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_reporter.h"
#include "pv/viewer_app/sessions/session_services.h"
#include "pv/viewer_app/sessions/session_sinks.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app::sessions {

inline constexpr std::chrono::seconds kTicketReconnectBudget{90};
inline constexpr std::chrono::seconds kCodeReconnectBudget{15};
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{15};

// True when the text, lower-cased, contains "incorrect password", "wrong password",
// "invalid password" or "active session".
bool is_terminal_session_error(std::string_view text);

// The innermost cause's text, less a leading "relay error: ".
std::string session_error_text(const Error& error);

// Every IPv4 address before every IPv6 address, each family in its given order.
void sort_addrs_ipv4_first(std::vector<boost::asio::ip::udp::endpoint>& addrs);

// "1.2.3.4:5" or "[::1]:5" (a port of 0 to 65535 in decimal); nothing for any other text.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// The one address the runner dials: the literal address, else the first IPv4 (then IPv6) address
// `lookup` finds. Errors: "DNS lookup for {addr}" over the resolver's error, "no addresses
// resolved for {addr}". BLOCKING unless the text is a literal address.
Result<boost::asio::ip::udp::endpoint> resolve_relay_addr(std::string_view relay_addr, const HostLookup& lookup);

struct RunnerParams {
  bridge::AppHandle app;
  conductor::ResolvedConnect resolved;     // its policy holds for the session's whole life
  conductor::ConnectArgs args;             // only to refresh the ticket
  std::optional<std::string> session_id;   // the driver always gives it
  std::shared_ptr<AppData> app_data;       // only to refresh the ticket
  SessionInputReceiver input;              // lent to each attempt
  SessionFileReceiver files;               // lent to each attempt
  SessionMedia media;                      // for each attempt's video sink
};

// Runs the session on the calling task until it ends: success for a clean end, else the error
// text to report. Everything the front end hears from it goes through `reporter`. Aborting the
// calling task drops the running attempt and emits nothing more.
boost::asio::awaitable<Result<void>> run_session_with_reconnect(RunnerParams params, SessionServices services,
                                                                bridge::AsyncRuntime& runtime,
                                                                std::shared_ptr<SessionReporter> reporter);

}  // namespace pv::viewer_app::sessions
