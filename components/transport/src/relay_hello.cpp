/*
 * Builds the viewer's join message for the relay, sends it as one JSON frame, and reads relay
 * frames until a PeerCandidate turns into a RelayPairing (host key, host address and host LAN
 * candidates). The two hello builders fill in either a session code with optional password and
 * identities, or a ticket, and attach the local candidates as text. join_relay sends whichever
 * hello it is given through send_relay_hello, then deserializes frames in a bounded loop.
 * ViewerJoined must come in an earlier frame than PeerCandidate, and a relay Error or any
 * host-side message ends the attempt. take_candidate drops unusable addresses and caps the LAN
 * list.
 */
#include "pv/transport/relay_hello.h"

#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pv/base/log.h"
#include "pv/json/codec.h"
#include "pv/transport/frame.h"
#include "pv/transport/socket_addr.h"

namespace pv::transport {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace relay = proto::relay_hello;

namespace {

// The handshake belongs to the connection attempt, so its lines go where the attempt's do.
constexpr auto kTarget = log::target::core;

// Order is kept, and IPv6 endpoints come out bracketed, in the same form parse_socket_addr reads
// on the other side.
std::vector<std::string> candidate_texts(std::span<const ip::udp::endpoint> candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(socket_addr_text(c));
  return out;
}

// Parses the relay's addresses for the host. A text that does not parse, or names an address
// that must never be dialled, is logged and left out; the attempt goes on without it.
RelayPairing take_candidate(const relay::PeerCandidate& pc) {
  RelayPairing pairing;
  // The key is taken even when the address below is rejected; host_addr then stays
  // default-constructed.
  pairing.host_public_key = pc.peer_e2e_pubkey;

  if (auto addr = parse_socket_addr(pc.addr); !addr) {
    log::warn(kTarget, "bad PeerCandidate addr", {log::quoted("addr", pc.addr), log::field("error", addr.error())});
  } else if (!is_dialable(addr->address())) {
    log::warn(kTarget, "PeerCandidate addr not dialable; ignoring", {log::quoted("addr", pc.addr)});
  } else {
    pairing.host_addr = *addr;
  }

  // Counts every dialable candidate, including those past the cap, so the warning can report the
  // real total; with a cap of N and N+3 usable texts, N are kept and the total is logged as N+3.
  std::size_t usable = 0;
  for (const auto& la : pc.local_addrs) {
    auto addr = parse_socket_addr(la);
    if (!addr) {
      log::warn(kTarget, "bad PeerCandidate local_addr; skipping",
                {log::quoted("la", la), log::field("error", addr.error())});
      continue;
    }
    if (!is_dialable(addr->address())) {
      log::warn(kTarget, "PeerCandidate local_addr not dialable; skipping", {log::quoted("la", la)});
      continue;
    }
    ++usable;
    if (pairing.host_candidates.size() < kMaxHostCandidates) pairing.host_candidates.push_back(*addr);
  }
  if (usable > kMaxHostCandidates) {
    log::warn(kTarget, "PeerCandidate carried too many host LAN candidates; keeping the first ones",
              {log::field("total", usable), log::field("cap", kMaxHostCandidates)});
  }
  if (!pairing.host_candidates.empty()) {
    log::info(kTarget, "PeerCandidate carried host LAN candidates",
              {log::field("count", pairing.host_candidates.size())});
  }
  return pairing;
}

}  // namespace

// The frame holds the raw JSON bytes; a write error is passed back unchanged for the caller to add
// context.
asio::awaitable<Result<void>> send_relay_hello(SendStream& send, const proto::PeerHello& hello) {
  const std::string text = json::to_json(hello);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  co_return co_await write_frame(send, std::span<const std::uint8_t>(bytes, text.size()));
}

proto::PeerHello join_viewer_hello(const proto::SessionCode& code, std::optional<std::string> password,
                                   std::optional<Uuid> viewer_user_id, std::optional<Uuid> viewer_org_id,
                                   const proto::RelayPublicKey& e2e_pubkey,
                                   std::span<const ip::udp::endpoint> local_candidates) {
  proto::peer_hello::JoinViewer join;
  join.protocol_version = kRelayProtocolVersion;
  join.code = code;
  join.password = std::move(password);
  join.viewer_user_id = viewer_user_id;
  join.viewer_org_id = viewer_org_id;
  join.e2e_pubkey = e2e_pubkey;
  join.local_addrs = candidate_texts(local_candidates);
  return join;
}

proto::PeerHello join_viewer_with_ticket_hello(std::string ticket, const proto::RelayPublicKey& e2e_pubkey,
                                               std::span<const ip::udp::endpoint> local_candidates) {
  proto::peer_hello::JoinViewerWithTicket join;
  join.protocol_version = kRelayProtocolVersion;
  join.ticket = std::move(ticket);
  join.e2e_pubkey = e2e_pubkey;
  join.local_addrs = candidate_texts(local_candidates);
  return join;
}

asio::awaitable<Result<RelayPairing>> join_relay(SendStream& send, RecvStream& recv, const proto::PeerHello& join) {
  // Used only to label a send failure.
  const std::string_view variant = json::tag_name(join);
  if (auto sent = co_await send_relay_hello(send, join); !sent) {
    co_return fail(std::move(sent.error()).context(fmt::format("send {}", variant)));
  }
  if (const auto* by_code = std::get_if<proto::peer_hello::JoinViewer>(&join.base())) {
    log::info(kTarget, "sent JoinViewer; awaiting ViewerJoined + PeerCandidate",
              {log::field("code", by_code->code.display())});
  } else if (std::holds_alternative<proto::peer_hello::JoinViewerWithTicket>(join.base())) {
    log::info(kTarget, "sent JoinViewerWithTicket; awaiting ViewerJoined + PeerCandidate");
  }

  bool viewer_joined = false;
  std::optional<RelayPairing> pairing;
  // Reading stops as soon as a PeerCandidate is parsed, so frames after it are left unread; a
  // repeated ViewerJoined only sets the flag again.
  for (std::size_t read = 0; read < kMaxRelayMessages && !pairing; ++read) {
    auto frame = co_await read_frame(recv, kRelayHandshakeMaxLen);
    // A read or parse failure ends the attempt at once; nothing is skipped over.
    if (!frame) co_return fail(std::move(frame.error()).context("recv relay messages"));
    auto message = proto::RelayHello::deserialize(*frame);
    if (!message) co_return fail(std::move(message.error()).context("recv relay messages"));

    // The error is carried out of the visitor because a co_return inside the lambda would not
    // return from this coroutine.
    std::optional<Error> failure;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, relay::ViewerJoined>) {
            viewer_joined = true;
          } else if constexpr (std::is_same_v<M, relay::PeerCandidate>) {
            pairing = take_candidate(m);
          } else if constexpr (std::is_same_v<M, relay::Error>) {
            failure = Error(fmt::format("relay error: {}", m.message));
          } else if constexpr (std::is_same_v<M, relay::Unknown>) {
            log::warn(kTarget, "ignoring unknown RelayHello variant from relay");
          } else {
            // HostRegistered, WaitingForViewer, PeerConnected, ViewerInfo: a host's conversation.
            failure = Error(fmt::format("unexpected relay message: {}", message->debug()));
          }
        },
        message->base());
    if (failure) co_return fail(std::move(*failure));
  }

  // Because the loop exits on PeerCandidate, this catches a PeerCandidate that arrived before any
  // ViewerJoined.
  if (!viewer_joined) co_return fail("relay did not send ViewerJoined before PeerCandidate");
  // Reached when every allowed read has been used without a PeerCandidate arriving.
  if (!pairing) co_return fail("relay PeerCandidate did not include peer_e2e_pubkey (host on incompatible build?)");
  co_return std::move(*pairing);
}

}  // namespace pv::transport
