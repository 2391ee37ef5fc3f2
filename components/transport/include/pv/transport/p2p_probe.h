#pragma once
// LAN candidates: the addresses at which this attempt's endpoint may be reachable on the local
// networks, offered to the host in the relay join message so it can try a direct connection.

#include <cstddef>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/interface_addresses.h"

namespace pv::transport {

// At most this many candidates are offered.
inline constexpr std::size_t kMaxLocalCandidates = 8;

// The endpoint's port paired with every usable interface address: unspecified, loopback and
// link-local addresses are left out; IPv4 before IPv6, each in address order; no duplicates; the
// first kMaxLocalCandidates kept. Never fails: when the local address or the interface list cannot
// be read it logs a warning and returns no candidates, and the direct path can then only come from
// the host's side.
std::vector<boost::asio::ip::udp::endpoint> gather_local_candidates(
    const Result<boost::asio::ip::udp::endpoint>& endpoint_local_addr, const InterfaceAddresses& interfaces);

inline std::vector<boost::asio::ip::udp::endpoint> gather_local_candidates(
    const PeerEndpoint& endpoint, const InterfaceAddresses& interfaces = system_interface_addresses()) {
  return gather_local_candidates(endpoint.local_addr(), interfaces);
}

}  // namespace pv::transport
