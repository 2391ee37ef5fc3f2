/*
 * Lists the host's IPv4 and IPv6 interface addresses through getifaddrs, in the order the system
 * reports them, and serves them through one shared instance. Entries of other families or with no
 * address are skipped. Duplicates, such as an address on two interfaces, are kept.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "pv/transport/interface_addresses.h"

namespace pv::transport {

namespace ip = boost::asio::ip;

namespace {

class GetifaddrsInterfaceAddresses final : public InterfaceAddresses {
 public:
  [[nodiscard]] Result<std::vector<ip::address>> list() const override {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
      const std::error_code err(errno, std::system_category());
      return fail(fmt::format("getifaddrs: {}", err.message()));
    }
    // freeifaddrs runs on every return after a successful getifaddrs, including exceptions from
    // emplace_back.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(head, ::freeifaddrs);
    std::vector<ip::address> out;
    for (const ifaddrs* it = owned.get(); it != nullptr; it = it->ifa_next) {
      // Interfaces without an address (and link-layer entries) carry nothing to advertise.
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        sockaddr_in sin{};
        // Copied out with memcpy rather than read through a cast, because ifa_addr is a generic
        // sockaddr pointer.
        std::memcpy(&sin, it->ifa_addr, sizeof sin);
        ip::address_v4::bytes_type bytes{};
        std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
        out.emplace_back(ip::address_v4(bytes));
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
        ip::address_v6::bytes_type bytes{};
        // The scope ID is dropped, so a link-local address loses which interface it belongs to.
        std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
        // The address alone: a candidate carries no zone.
        out.emplace_back(ip::address_v6(bytes));
      }
    }
    return out;
  }
};

}  // namespace

const InterfaceAddresses& system_interface_addresses() {
  // A function-local static, built once even under concurrent first calls, and shared by all
  // callers.
  static const GetifaddrsInterfaceAddresses instance;
  return instance;
}

}  // namespace pv::transport
