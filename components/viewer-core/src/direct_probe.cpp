/*
 * Looks for a direct QUIC path to the host by racing two sides on the viewer's endpoint, each
 * bounded by a time limit. One side dials every candidate address; the other accepts the host's
 * own dial from one of those addresses. The candidate list is sorted and deduplicated first. The
 * first dial that survives a short refusal grace wins the dial side, and the first allowed
 * incoming attempt decides the accept side. choose_direct_path waits for both and prefers the
 * dialled connection, closing an accepted one it does not use.
 */
#include "pv/viewer_core/direct_probe.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pv/base/log.h"
#include "pv/runtime/channel.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/select.h"
#include "pv/transport/pinning.h"

namespace pv::viewer_core {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using transport::QuicConnection;
using MaybeConnection = std::optional<QuicConnection>;

namespace {

// Only reached for IPv6 endpoints, because candidate_before compares flow info only when both
// sides are IPv6. The field is converted from network byte order.
std::uint32_t flow_info(const udp::endpoint& e) {
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(e.data());
  return ntohl(sa->sin6_flowinfo);
}

// The order of the candidate list; also decides equality (neither before the other).
bool candidate_before(const udp::endpoint& a, const udp::endpoint& b) {
  const bool a4 = a.address().is_v4();
  const bool b4 = b.address().is_v4();
  if (a4 != b4) return a4;
  if (a4) {
    const auto x = a.address().to_v4().to_uint();
    const auto y = b.address().to_v4().to_uint();
    if (x != y) return x < y;
    return a.port() < b.port();
  }
  const auto x = a.address().to_v6();
  const auto y = b.address().to_v6();
  // IPv6 addresses compare by bytes, then port, flow info and scope id.
  if (x.to_bytes() != y.to_bytes()) return x.to_bytes() < y.to_bytes();
  if (a.port() != b.port()) return a.port() < b.port();
  if (flow_info(a) != flow_info(b)) return flow_info(a) < flow_info(b);
  return x.scope_id() < y.scope_id();
}

bool same_candidate(const udp::endpoint& a, const udp::endpoint& b) {
  return !candidate_before(a, b) && !candidate_before(b, a);
}

// Bounds for the post-handshake wait in dial_candidate.
constexpr std::chrono::nanoseconds kRefusalGraceMin = std::chrono::milliseconds(10);
constexpr std::chrono::nanoseconds kRefusalGraceMax = std::chrono::milliseconds(200);

// Takes the connection by value so that the spawned task holds its own.
awaitable<transport::CloseReason> wait_closed(QuicConnection conn) { co_return co_await conn.closed(); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string addr_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Each dial sends its result, even an empty one, so dial_side can count finished dials.
awaitable<void> dial_into(transport::PeerEndpoint endpoint, udp::endpoint addr, rt::Sender<MaybeConnection> results) {
  MaybeConnection conn = co_await dial_candidate(std::move(endpoint), addr);
  (void)results.send(std::move(conn));
}

// The first dialled connection in order of completion; nothing when every dial failed or the
// limit passed. The dial tasks are the caller's: it aborts those still running.
awaitable<MaybeConnection> dial_side(rt::Receiver<MaybeConnection> results, std::size_t dials,
                                     std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto deadline = rt::spawn(ex, rt::sleep(limit));
  rt::AbortOnDrop deadline_guard(deadline.abort_handle());
  // With every dial empty, the loop ends after `dials` results and returns nothing.
  for (std::size_t finished = 0; finished < dials;) {
    auto r = co_await rt::select(results, deadline);
    if (r.index() == 1) co_return std::nullopt;
    std::optional<MaybeConnection> item = std::move(std::get<0>(r));
    if (!item) co_return std::nullopt;  // cannot happen while the caller holds the dial tasks' sender
    ++finished;
    // The first non-empty result wins. Later connections stay in the channel until
    // choose_direct_path releases it.
    if (*item) co_return std::move(*item);
  }
  co_return std::nullopt;
}

awaitable<std::optional<transport::Incoming>> next_incoming(transport::PeerEndpoint endpoint) {
  co_return co_await endpoint.accept();
}

awaitable<MaybeConnection> complete_incoming(transport::Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

// The host's dial to us from one of the candidate addresses; others are refused. One accepted
// attempt ends the side, whatever its handshake gives.
awaitable<MaybeConnection> accept_side(transport::PeerEndpoint endpoint, std::vector<udp::endpoint> allowed,
                                       std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto deadline = rt::spawn(ex, rt::sleep(limit));
  rt::AbortOnDrop deadline_guard(deadline.abort_handle());
  for (;;) {
    // A fresh wait for each round; its guard aborts it if the deadline wins.
    auto next = rt::spawn(ex, next_incoming(endpoint));
    rt::AbortOnDrop next_guard(next.abort_handle());
    auto r = co_await rt::select(next, deadline);
    if (r.index() == 1) co_return std::nullopt;
    auto joined = std::move(std::get<0>(r));
    if (!joined || !*joined) co_return std::nullopt;  // the endpoint stopped accepting
    transport::Incoming incoming = std::move(**joined);
    const auto from = incoming.remote_address();
    // Matches with same_candidate, so the remote port must equal a candidate's port too.
    const bool known = std::any_of(allowed.begin(), allowed.end(),
                                   [&](const udp::endpoint& c) { return same_candidate(c, from); });
    if (!known) {
      // A stranger is refused and the side keeps waiting until the same deadline.
      incoming.refuse();
      continue;
    }
    auto handshake = rt::spawn(ex, complete_incoming(std::move(incoming)));
    rt::AbortOnDrop handshake_guard(handshake.abort_handle());
    // The handshake is bounded by the side's deadline as well, not by a fresh limit.
    auto h = co_await rt::select(handshake, deadline);
    if (h.index() == 1) co_return std::nullopt;
    auto done = std::move(std::get<0>(h));
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
  }
}

}  // namespace

std::vector<udp::endpoint> normalise_candidates(std::vector<udp::endpoint> list) {
  // Lists of zero or one entry are returned as they are.
  if (list.size() < 2) return list;
  std::sort(list.begin(), list.end(), candidate_before);
  list.erase(std::unique(list.begin(), list.end(), same_candidate), list.end());
  return list;
}

awaitable<MaybeConnection> dial_candidate(transport::PeerEndpoint endpoint, udp::endpoint addr) {
  // Dials use the exempt server name, not the relay's name.
  auto connecting = endpoint.connect(addr, transport::exempt_server_name);
  if (!connecting) co_return std::nullopt;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::nullopt;
  // A peer that refuses our dial has usually sent its half of the handshake already, so ours can
  // complete just before the refusal lands. Give the refusal a couple of round trips to arrive: a
  // connection closed that early is no path.
  const auto stats = co_await conn->stats();
  // Twice the measured rtt, kept within 10–200 ms. An rtt of 30 ms gives 60 ms, 2 ms gives 10 ms,
  // and 150 ms gives 200 ms.
  const auto grace = std::clamp<std::chrono::nanoseconds>(2 * stats.rtt, kRefusalGraceMin, kRefusalGraceMax);
  const auto ex = co_await asio::this_coro::executor;
  auto closed = rt::spawn(ex, wait_closed(*conn));
  rt::AbortOnDrop closed_guard(closed.abort_handle());
  auto later = rt::spawn(ex, rt::sleep(grace));
  rt::AbortOnDrop later_guard(later.abort_handle());
  auto first = co_await rt::select(closed, later);
  // A connection closed within the grace counts as no path.
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(*conn);
}

awaitable<MaybeConnection> choose_direct_path(transport::PeerEndpoint endpoint, std::vector<udp::endpoint> candidates,
                                              std::chrono::milliseconds side_limit) {
  candidates = normalise_candidates(std::move(candidates));
  // An empty list ends the probe at once with nothing.
  if (candidates.empty()) co_return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const auto ex = co_await asio::this_coro::executor;

  // Aborting this task releases these guards, which stops every dial and both sides.
  std::vector<rt::AbortOnDrop> dials;
  MaybeConnection dialed;
  MaybeConnection accepted;
  {
    auto [results_tx, results_rx] = rt::unbounded_channel<MaybeConnection>();
    for (const auto& addr : candidates) {
      // Each dial holds a copy of results_tx, and this block keeps the original until its end, so
      // dial_side's channel stays open while dials run.
      auto task = rt::spawn(ex, dial_into(endpoint, addr, results_tx));
      dials.emplace_back(task.abort_handle());
    }
    auto dial = rt::spawn(ex, dial_side(std::move(results_rx), candidates.size(), side_limit));
    rt::AbortOnDrop dial_guard(dial.abort_handle());
    auto accept = rt::spawn(ex, accept_side(endpoint, candidates, side_limit));
    rt::AbortOnDrop accept_guard(accept.abort_handle());
    // Both sides are joined in turn. A join error leaves that side empty.
    auto d = co_await dial.join();
    auto a = co_await accept.join();
    if (d) dialed = std::move(*d);
    if (a) accepted = std::move(*a);
    // Dials still running are stopped; a connection one of them made but nobody took is released
    // with the channel, which closes it.
    dials.clear();
  }

  MaybeConnection picked;
  std::string_view how;
  // A dialled connection is preferred when both sides succeed; the accepted one is closed.
  if (dialed && accepted) {
    accepted->close(0, "not chosen");
    picked = std::move(dialed);
    how = "dialed";
  } else if (dialed) {
    picked = std::move(dialed);
    how = "dialed-only";
  } else if (accepted) {
    picked = std::move(accepted);
    how = "fallback-accepted";
  }
  if (picked) {
    log::info(log::target::core, "direct QUIC path established (multi-candidate)",
              {log::field("peer", addr_text(picked->remote_address())), log::field("candidates", candidates.size()),
               log::field("elapsed_ms", elapsed_ms(start)), log::field("picked", how)});
  } else {
    log::info(log::target::core, "direct QUIC path unavailable \u2014 staying on relay",
              {log::field("candidates", candidates.size()), log::field("elapsed_ms", elapsed_ms(start))});
  }
  co_return picked;
}

std::optional<ProbeTask> spawn_direct_probe(const rt::Executor& ex, const std::optional<udp::endpoint>& host_addr,
                                            const transport::PeerEndpoint& endpoint,
                                            std::span<const udp::endpoint> host_lan, AttemptTaskGuard& guard,
                                            std::chrono::milliseconds side_limit) {
  // Without a host address there is no probe, even if LAN candidates were given.
  if (!host_addr) return std::nullopt;
  std::vector<udp::endpoint> candidates;
  candidates.reserve(host_lan.size() + 1);
  // The host address goes first, but the order does not matter because choose_direct_path sorts
  // and deduplicates the list.
  candidates.push_back(*host_addr);
  candidates.insert(candidates.end(), host_lan.begin(), host_lan.end());
  auto body = choose_direct_path(endpoint, std::move(candidates), side_limit);
  auto task = rt::spawn(ex, std::move(body));
  // Registered with the attempt's guard as well as returned for main_loop to wait on.
  guard.add(task.abort_handle());
  return task;
}

}  // namespace pv::viewer_core
