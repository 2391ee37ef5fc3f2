/*
 * Runs one viewer session with reconnecting: each round resolves the relay address, builds fresh
 * event and video sinks, runs one attempt and, on failure, decides whether to give up, refreshes a
 * ticket, drops queued input and backs off. A loss begins at the first failure and is forgiven
 * once an attempt pairs; when the time since it reaches the mode's budget, the runner reports the
 * final error and ends. Errors matching a terminal phrase end the session at once. The free
 * helpers parse literal socket addresses, resolve host names with IPv4 first and strip a relay
 * prefix from error texts.
 */
#include "pv/viewer_app/sessions/session_runner.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include "pv/base/log.h"
#include "pv/transport/pinning.h"
#include "pv/viewer_app/bridge/account_handlers.h"

namespace pv::viewer_app::sessions {

namespace asio = boost::asio;
using asio::ip::udp;
using bridge::SessionStatus;

bool is_terminal_session_error(std::string_view text) {
  // ASCII folding finds exactly what full Unicode lower-casing would: the phrases are ASCII, no
  // other character lower-cases to one of their letters (the Kelvin sign gives 'k', which none
  // holds), and U+0130 lower-cases to "i" plus a combining dot, which cannot end a match.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // A substring match on the folded text: "Wrong Password for user" matches, "password was wrong"
  // does not.
  for (std::string_view phrase : {"incorrect password", "wrong password", "invalid password", "active session"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Only one leading prefix is stripped: "relay error: host busy" becomes "host busy"; other texts
// pass unchanged.
std::string session_error_text(const Error& error) {
  constexpr std::string_view relay_prefix = "relay error: ";
  std::string_view text = error.root_cause();
  if (text.starts_with(relay_prefix)) text.remove_prefix(relay_prefix.size());
  return std::string(text);
}

void sort_addrs_ipv4_first(std::vector<udp::endpoint>& addrs) {
  // Keeps the order within each family: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a, v6b].
  std::stable_partition(addrs.begin(), addrs.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most, then the whole text must parse and stay within 65535: "8080" gives 8080,
  // "70000" and "80x" give nothing.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  // Bracketed IPv6 as in "[::1]:443": the address lies between the brackets and the port follows
  // "]:".
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    // A scope suffix ("%eth0") is not part of the literal form accepted here.
    if (ec || !port || v6.scope_id() != 0) return std::nullopt;
    return udp::endpoint(v6, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto v4 = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec || !port) return std::nullopt;
  return udp::endpoint(v4, *port);
}

// A literal skips the lookup; otherwise the first IPv4 result wins, or the first IPv6 one if none
// is IPv4.
Result<udp::endpoint> resolve_relay_addr(std::string_view relay_addr, const HostLookup& lookup) {
  if (auto literal = parse_socket_addr(relay_addr)) return *literal;
  auto found = lookup(relay_addr);
  if (!found) return fail(std::move(found.error()).context("DNS lookup for " + std::string(relay_addr)));
  if (found->empty()) return fail("no addresses resolved for " + std::string(relay_addr));
  sort_addrs_ipv4_first(*found);
  return found->front();
}

namespace {

// The relay's display name and region for events, or none when no relay description was resolved.
std::optional<bridge::SessionEventRelay> event_relay(const std::optional<conductor::RelayDescription>& relay) {
  if (!relay) return std::nullopt;
  return bridge::SessionEventRelay{relay->display_name, relay->region};
}

// One runner's state; lives in the frame of run_session_with_reconnect.
class Runner {
 public:
  Runner(RunnerParams params, SessionServices services, bridge::AsyncRuntime& runtime,
         std::shared_ptr<SessionReporter> reporter)
      : p_(std::move(params)),
        services_(std::move(services)),
        runtime_(runtime),
        reporter_(std::move(reporter)),
        ticket_mode_(std::holds_alternative<conductor::JoinTicket>(p_.resolved.join)),
        budget_(ticket_mode_ ? std::chrono::duration_cast<Duration>(kTicketReconnectBudget)
                             : std::chrono::duration_cast<Duration>(kCodeReconnectBudget)) {}

  asio::awaitable<Result<void>> run();

 private:
  using Duration = SessionClock::Clock::duration;
  enum class Failure { attempt, relay_lookup };

  std::optional<viewer_core::RelayFingerprint> pinned_fingerprint() const;
  asio::awaitable<Result<udp::endpoint>> resolve_relay();
  // Starts or continues the loss; on a spent budget reports the end and returns the final text,
  // otherwise reports `reconnecting`.
  std::optional<std::string> check_loss(Failure failure);
  asio::awaitable<void> refresh_ticket();
  void drain_input();
  asio::awaitable<void> back_off();
  void report(SessionStatus status, std::optional<std::string> message, bool with_relay,
              std::optional<std::uint32_t> remaining = std::nullopt);

  RunnerParams p_;
  const SessionServices services_;
  bridge::AsyncRuntime& runtime_;
  const std::shared_ptr<SessionReporter> reporter_;
  const bool ticket_mode_;
  const Duration budget_;
  // Doubles after each back-off sleep up to kMaxBackoff and is never reset within a runner.
  Duration backoff_ = kFirstBackoff;
  // When the current loss began; empty until the first failure and again after an attempt that
  // paired.
  std::optional<SessionClock::Clock::time_point> lost_at_;
  // The event sinks of every attempt set it when the attempt pairs.
  const std::shared_ptr<std::atomic<bool>> paired_ = std::make_shared<std::atomic<bool>>(false);
  // Text of the latest failure, used in both reconnecting and final reports.
  std::string last_error_;
};

asio::awaitable<Result<void>> Runner::run() {
  for (;;) {
    // Cleared each round so only a pairing in this attempt can forgive the loss.
    paired_->store(false);
    auto fingerprint = pinned_fingerprint();
    Result<udp::endpoint> relay_addr = co_await resolve_relay();
    // A closed session's task is being aborted; a lookup that finished meanwhile starts nothing.
    if (reporter_->silenced()) co_return fail("session closed");

    // A failed lookup counts against the same loss budget as a failed attempt, but its final text
    // carries no "Lost connection" wrapper.
    if (!relay_addr) {
      log::warn(log::target::app, "DNS lookup failed", {log::field("error", relay_addr.error())});
      last_error_ = "cannot resolve relay: " + relay_addr.error().message();
      if (auto end = check_loss(Failure::relay_lookup)) co_return fail(std::move(*end));
      co_await back_off();
      continue;
    }

    // Sinks are built new for every attempt and all share paired_ with the runner.
    bridge::SessionEventContext event_context{p_.app, event_relay(p_.resolved.relay), p_.session_id, paired_};
    viewer_core::EventSinkPtr event_sink = std::make_shared<SessionEventSink>(
        std::move(event_context), reporter_, allowances_of(p_.resolved.effective_policy));
    viewer_core::VideoSinkPtr video_sink =
        std::make_shared<SessionVideoSink>(p_.session_id.value_or(""), p_.media, reporter_);
    conductor::JoinData join = p_.resolved.join;
    auto attempt = services_.attempt(std::move(event_sink), std::move(video_sink), p_.input, p_.files,
                                     std::move(join), *relay_addr, fingerprint);
    Result<void> outcome = co_await std::move(attempt);

    // A clean end reports idle and returns without reconnecting.
    if (outcome) {
      log::info(log::target::app, "session ended cleanly");
      report(SessionStatus::idle, std::nullopt, false);
      co_return Result<void>();
    }
    log::warn(log::target::app, "viewer session failed", {log::field("error", outcome.error().to_string())});
    last_error_ = session_error_text(outcome.error());
    // The terminal check runs on the prefix-stripped text, and a terminal error ends the session
    // regardless of the remaining budget.
    if (is_terminal_session_error(last_error_)) {
      report(SessionStatus::error, last_error_, true);
      co_return fail(last_error_);
    }
    // An attempt that paired before failing starts a fresh loss: lost_at_ resets, check_loss sets
    // it to now, and the full budget remains.
    if (paired_->exchange(false)) lost_at_.reset();
    if (auto end = check_loss(Failure::attempt)) co_return fail(std::move(*end));
    if (ticket_mode_) co_await refresh_ticket();
    // Checked after the refresh, which can take a while and during which the session may have been
    // closed.
    if (reporter_->silenced()) co_return fail("session closed");
    // Input queued while disconnected is discarded so the next attempt does not receive it.
    drain_input();
    co_await back_off();
  }
}

std::optional<viewer_core::RelayFingerprint> Runner::pinned_fingerprint() const {
  const auto& text = p_.resolved.tls_fingerprint;
  if (!text) return std::nullopt;
  // A fingerprint that fails to parse leaves this attempt unpinned rather than failing it.
  auto parsed = transport::parse_tls_fingerprint(*text);
  if (!parsed) {
    log::warn(log::target::app,
              "conductor returned tls_fingerprint that didn't parse; falling back to unpinned TLS for this viewer "
              "session",
              {log::field("error", parsed.error()), log::field("fp", *text)});
    return std::nullopt;
  }
  return *parsed;
}

asio::awaitable<Result<udp::endpoint>> Runner::resolve_relay() {
  // A literal address is taken inline, with no blocking job.
  if (auto literal = parse_socket_addr(p_.resolved.relay_addr)) co_return *literal;
  auto job = [addr = p_.resolved.relay_addr, host_lookup = services_.lookup] {
    return resolve_relay_addr(addr, host_lookup);
  };
  co_return co_await bridge::run_blocking(runtime_, std::move(job));
}

std::optional<std::string> Runner::check_loss(Failure failure) {
  const auto now = services_.clock->now();
  if (!lost_at_) lost_at_ = now;
  // The max keeps elapsed from going negative when the clock reads earlier than lost_at_. Example:
  // with a budget of 30s, a loss begun 12s ago reports reconnecting with 18 seconds remaining.
  const Duration elapsed = std::max(Duration::zero(), now - *lost_at_);
  if (elapsed >= budget_) {
    std::string final_text = last_error_;
    if (failure == Failure::attempt) {
      final_text = fmt::format("Lost connection to host (tried reconnecting for {}s): {}",
                               std::chrono::duration_cast<std::chrono::seconds>(budget_).count(), last_error_);
    }
    report(SessionStatus::error, final_text, true);
    return final_text;
  }
  // Remaining time is truncated to whole seconds.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(budget_ - elapsed).count();
  report(SessionStatus::reconnecting, last_error_, true, static_cast<std::uint32_t>(remaining));
  return std::nullopt;
}

asio::awaitable<void> Runner::refresh_ticket() {
  conductor::ClientOptions options;
  options.stop = runtime_.stop_token();
  // Uses the refresh copy of the connect arguments, resolved as a blocking job that honours the
  // runtime's stop token.
  auto refresh = [store = bridge::AppAccountStore(p_.app.state_context, p_.app_data), args = p_.args, options] {
    return conductor::resolve_connect_args(store, args, options);
  };
  Result<conductor::ResolvedConnect> fresh = co_await bridge::run_blocking(runtime_, std::move(refresh));
  // On failure the previous relay address, fingerprint and join data stay in use.
  if (!fresh) {
    log::warn(log::target::app,
              "conductor refresh failed; will retry with cached relay/ticket (may fail if ticket expired) until budget "
              "runs out",
              {log::field("error", fresh.error().to_string())});
    co_return;
  }
  log::info(log::target::app, "conductor refresh produced fresh ticket + relay address",
            {log::field("relay", fresh->relay ? fresh->relay->display_name : std::string("none"))});
  // The session keeps the policy it started with: a changed one applies to sessions opened later.
  p_.resolved.relay_addr = std::move(fresh->relay_addr);
  p_.resolved.relay = std::move(fresh->relay);
  p_.resolved.tls_fingerprint = std::move(fresh->tls_fingerprint);
  p_.resolved.join = std::move(fresh->join);
}

// Takes queued events until none is left; each is dropped unread.
void Runner::drain_input() {
  while (p_.input.try_recv()) {
  }
}

asio::awaitable<void> Runner::back_off() {
  co_await services_.clock->sleep(backoff_);
  // With a first back-off of b the sleeps run b, 2b, 4b and so on until they reach kMaxBackoff.
  backoff_ = std::min<Duration>(backoff_ * 2, kMaxBackoff);
}

// with_relay attaches the resolved relay's name and region when one is known.
void Runner::report(SessionStatus status, std::optional<std::string> message, bool with_relay,
                    std::optional<std::uint32_t> remaining) {
  bridge::SessionEventPayload payload;
  payload.status = status;
  payload.message = std::move(message);
  if (with_relay) payload.relay = event_relay(p_.resolved.relay);
  payload.session_id = p_.session_id;
  payload.reconnect_remaining_secs = remaining;
  reporter_->status(payload);
}

}  // namespace

asio::awaitable<Result<void>> run_session_with_reconnect(RunnerParams params, SessionServices services,
                                                        bridge::AsyncRuntime& runtime,
                                                        std::shared_ptr<SessionReporter> reporter) {
  // The runner lives in this coroutine's frame, so its state survives every await of run.
  Runner runner(std::move(params), std::move(services), runtime, std::move(reporter));
  co_return co_await runner.run();
}

}  // namespace pv::viewer_app::sessions
