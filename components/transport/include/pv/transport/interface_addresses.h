#pragma once
// The operating system's list of interface addresses, behind an interface so that candidate
// gathering can be tested with any list.

#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pv/base/error.h"

namespace pv::transport {

class InterfaceAddresses {
 public:
  virtual ~InterfaceAddresses() = default;
  // One entry per address of every interface, in the order the system reports them; only the IP
  // address of each entry. Fails with the system's description when the list cannot be read.
  [[nodiscard]] virtual Result<std::vector<boost::asio::ip::address>> list() const = 0;
};

// The running machine's interfaces (getifaddrs). Stateless; safe from any thread.
const InterfaceAddresses& system_interface_addresses();

}  // namespace pv::transport
