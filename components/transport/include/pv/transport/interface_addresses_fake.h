/*
 * Every list() call yields the one stored outcome, so gathering code can be tested against chosen
 * addresses or a failing system query.
 */
#pragma once
// A fixed interface-address list, or a fixed failure, for tests.

#include <string>
#include <utility>
#include <vector>

#include "pv/transport/interface_addresses.h"

namespace pv::transport {

class FakeInterfaceAddresses final : public InterfaceAddresses {
 public:
  explicit FakeInterfaceAddresses(std::vector<boost::asio::ip::address> addrs) : result_(std::move(addrs)) {}
  explicit FakeInterfaceAddresses(Error error) : result_(tl::unexpected<Error>(std::move(error))) {}

  // Returns a copy by value, so repeated calls see the same list or error.
  [[nodiscard]] Result<std::vector<boost::asio::ip::address>> list() const override { return result_; }

 private:
  Result<std::vector<boost::asio::ip::address>> result_;
};

}  // namespace pv::transport
