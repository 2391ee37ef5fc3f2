/*
 * Converts UDP endpoints to and from the text forms "a.b.c.d:port" and "[v6]:port", and decides
 * whether an address may be dialled at all. Parsing treats text starting with '[' as IPv6 and
 * anything else as IPv4, and gives one fixed syntax error for every failure.
 */
#include "pv/transport/socket_addr.h"

#include <cstdint>

#include <fmt/format.h>

namespace pv::transport {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// Only decimal digits are taken, with no sign; the value is checked after each digit, so long
// strings cannot overflow: "65536" fails on its last digit, while "0" is accepted.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string socket_addr_text(const ip::udp::endpoint& addr) {
  const ip::address a = addr.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), addr.port());
  return fmt::format("[{}]:{}", a.to_v6().to_string(), addr.port());
}

Result<ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  // The address parsers below read C strings; an embedded NUL would cut the text short unseen.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kSyntaxError));
  std::uint16_t port = 0;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:443", close is 4, the host is "::1" and the port text is "443".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kSyntaxError));
    const std::string host(text.substr(1, close - 1));
    // A zone names an interface of the machine that wrote the text, which means nothing here.
    if (host.find('%') != std::string::npos) return fail(std::string(kSyntaxError));
    if (!parse_port(text.substr(close + 2), port)) return fail(std::string(kSyntaxError));
    const ip::address_v6 v6 = ip::make_address_v6(host, ec);
    if (ec) return fail(std::string(kSyntaxError));
    return ip::udp::endpoint(v6, port);
  }
  // Without brackets only IPv4 parses, so a bare "::1:80" splits at its last colon and fails on
  // "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string(kSyntaxError));
  if (!parse_port(text.substr(colon + 1), port)) return fail(std::string(kSyntaxError));
  const ip::address_v4 v4 = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return fail(std::string(kSyntaxError));
  return ip::udp::endpoint(v4, port);
}

bool is_dialable(const ip::address& addr) {
  ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4() && a.to_v4() == ip::address_v4::broadcast()) return false;
  return true;
}

}  // namespace pv::transport
