#pragma once
// The viewer's side of the relay handshake on the primary stream: one join message up, then the
// relay's answers down, in plain frames, until the relay pairs us with the host. After that the
// same stream carries sealed frames only.
//
// The whole handshake runs on the attempt's task, which alone uses both halves of the primary
// stream until join_relay returns.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/json/uuid.h"
#include "pv/proto/relay_messages.h"
#include "pv/proto/session_code.h"
#include "pv/transport/stream.h"

namespace pv::transport {

// The protocol version both join messages carry; the key-schedule transcript uses the same number.
inline constexpr std::uint32_t kRelayProtocolVersion = 4;
// Relay messages read while waiting for pairing; every message counts, whatever its type.
inline constexpr std::size_t kMaxRelayMessages = 8;
// Host LAN candidates taken from a PeerCandidate; the rest are dropped so that a relay cannot make
// the viewer dial an unbounded number of addresses.
inline constexpr std::size_t kMaxHostCandidates = 8;

// Writes the record as compact JSON in one plain frame. Fails as write_frame does.
boost::asio::awaitable<Result<void>> send_relay_hello(SendStream& send, const proto::PeerHello& hello);

// The join message for a session code. `local_candidates` in the order gather_local_candidates gave.
proto::PeerHello join_viewer_hello(const proto::SessionCode& code, std::optional<std::string> password,
                                   std::optional<Uuid> viewer_user_id, std::optional<Uuid> viewer_org_id,
                                   const proto::RelayPublicKey& e2e_pubkey,
                                   std::span<const boost::asio::ip::udp::endpoint> local_candidates);
// The join message for a conductor ticket.
proto::PeerHello join_viewer_with_ticket_hello(std::string ticket, const proto::RelayPublicKey& e2e_pubkey,
                                               std::span<const boost::asio::ip::udp::endpoint> local_candidates);

// What the relay's PeerCandidate told us about the host.
struct RelayPairing {
  proto::RelayPublicKey host_public_key{};
  // The host's address for the direct path; absent when the relay's text did not parse or names
  // an address that must not be dialled (then no direct dial is made to it).
  std::optional<boost::asio::ip::udp::endpoint> host_addr;
  // The host's LAN candidates in the relay's order: only those that parsed and may be dialled, at
  // most kMaxHostCandidates.
  std::vector<boost::asio::ip::udp::endpoint> host_candidates;
};

// Sends `join` (a JoinViewer or JoinViewerWithTicket) and reads the relay's messages until its
// PeerCandidate. Errors, outermost text first:
//   "send JoinViewer" / "send JoinViewerWithTicket" over the write error;
//   "recv relay messages" over a frame error (a frame above 65,536 bytes among them) or a reading error;
//   "relay error: <message>" when the relay refuses;
//   "unexpected relay message: <debug text>" for a message meant for a host;
//   "relay did not send ViewerJoined before PeerCandidate";
//   "relay PeerCandidate did not include peer_e2e_pubkey (host on incompatible build?)" when
//   kMaxRelayMessages went by without a PeerCandidate.
// Logs to the attempt's target. The join message itself is never logged: it carries the password
// or the ticket.
boost::asio::awaitable<Result<RelayPairing>> join_relay(SendStream& send, RecvStream& recv,
                                                        const proto::PeerHello& join);

}  // namespace pv::transport
