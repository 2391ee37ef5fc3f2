/*
 * Builds the list of local UDP candidates on which a peer might reach this endpoint: each
 * interface address that is not loopback, link-local or unspecified, paired with the port the
 * endpoint is bound to. A failure of either input logs a warning and gives an empty list. The
 * candidates are sorted into a fixed order, deduplicated and cut to kMaxLocalCandidates, so the
 * same interfaces always yield the same list.
 */
#include "pv/transport/p2p_probe.h"

#include <algorithm>

#include "pv/base/log.h"

namespace pv::transport {

namespace ip = boost::asio::ip;

namespace {

// Addresses nobody else can reach us at.
bool is_local_only(const ip::address& addr) {
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    if (addr.is_unspecified()) return true;
    if (b[0] == 127) return true;                 // 127.0.0.0/8 loopback
    if (b[0] == 169 && b[1] == 254) return true;  // 169.254.0.0/16 link-local
    return false;
  }
  const auto b = addr.to_v6().to_bytes();
  if (addr.is_unspecified() || addr.is_loopback()) return true;  // :: and ::1
  // Tests the top ten bits: fe80 and febf pass because their second byte masked with 0xc0 is 0x80,
  // while fec0 gives 0xc0 and is kept as a candidate.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                  // fe80::/10 link-local
}

// IPv4 before IPv6; addresses by their bytes in order (for IPv4 the same as the 32-bit number);
// then the port.
bool candidate_less(const ip::udp::endpoint& a, const ip::udp::endpoint& b) {
  const ip::address aa = a.address();
  const ip::address ba = b.address();
  // With mixed families the IPv4 endpoint sorts first.
  if (aa.is_v4() != ba.is_v4()) return aa.is_v4();
  if (aa.is_v4()) {
    const auto x = aa.to_v4().to_uint();
    const auto y = ba.to_v4().to_uint();
    if (x != y) return x < y;
  } else {
    const auto x = aa.to_v6().to_bytes();
    const auto y = ba.to_v6().to_bytes();
    // std::array compares its bytes lexicographically, which orders IPv6 addresses byte by byte.
    if (x != y) return x < y;
  }
  return a.port() < b.port();
}

}  // namespace

std::vector<ip::udp::endpoint> gather_local_candidates(const Result<ip::udp::endpoint>& endpoint_local_addr,
                                                       const InterfaceAddresses& interfaces) {
  if (!endpoint_local_addr) {
    log::warn(log::target::p2p_probe, "gather_local_candidates: endpoint.local_addr failed",
              {log::field("error", endpoint_local_addr.error().to_string())});
    return {};
  }
  // Every candidate uses this one port, the one the endpoint's own socket reports.
  const auto port = endpoint_local_addr->port();

  auto addrs = interfaces.list();
  if (!addrs) {
    log::warn(log::target::p2p_probe, "gather_local_candidates: get_if_addrs failed",
              {log::field("error", addrs.error().to_string())});
    return {};
  }

  std::vector<ip::udp::endpoint> candidates;
  for (const auto& addr : *addrs) {
    if (is_local_only(addr)) continue;
    // A candidate carries the address alone: no zone, whatever the system reported.
    if (addr.is_v6()) {
      // Rebuilding the address from its bytes drops any scope id, so two reports of one address
      // with different zones become equal and are merged by unique below.
      candidates.emplace_back(ip::address_v6(addr.to_v6().to_bytes()), port);
    } else {
      candidates.emplace_back(addr, port);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), candidate_less);
  // unique only removes adjacent duplicates, which is why the sort runs first.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  if (candidates.size() > kMaxLocalCandidates) {
    log::debug(log::target::p2p_probe, "gather_local_candidates: capping local candidate list",
               {log::field("total", candidates.size()), log::field("cap", kMaxLocalCandidates)});
    // The cap keeps the first entries in sort order, so IPv4 candidates survive it before IPv6
    // ones.
    candidates.resize(kMaxLocalCandidates);
  }
  return candidates;
}

}  // namespace pv::transport
