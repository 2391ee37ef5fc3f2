#pragma once
// One half of a bidirectional byte stream, as the frame operations see it. QUIC streams implement
// it in the transport; tests use the in-memory pair. Each half belongs to exactly one task at a
// time, and a call is awaited to its end before the next call on the same half.

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"

namespace pv::transport {

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads exactly buf.size() bytes. Fails when the stream ends first (the error text says so and
  // how many bytes had arrived) or when the stream or its connection fails.
  virtual boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Returns once every byte is accepted by the stream.
  virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the sending direction cleanly.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
};

}  // namespace pv::transport
