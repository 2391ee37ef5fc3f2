#pragma once
// Socket addresses as the relay handshake writes them: "a.b.c.d:port" or "[IPv6 address]:port".

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"

namespace pv::transport {

// "10.0.0.5:50000", "[2001:db8::5]:50000".
std::string socket_addr_text(const boost::asio::ip::udp::endpoint& addr);

// The inverse of socket_addr_text: a dotted-quad IPv4 address (no leading zeros) or a bracketed
// IPv6 address without a zone, then ":" and a decimal port 0 to 65535. Anything else fails with
// "invalid socket address syntax".
Result<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// Whether the viewer may dial this address at all: never an unspecified, multicast or broadcast
// address (an IPv4-mapped IPv6 address is judged by its IPv4 address). Relay-supplied host
// addresses pass through this before anything dials them.
bool is_dialable(const boost::asio::ip::address& addr);

}  // namespace pv::transport
