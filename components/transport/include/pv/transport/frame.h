#pragma once
// Frames on a stream: a four-byte big-endian payload length, then the payload. Plain frames carry
// the relay handshake; sealed frames (encrypted.h) carry everything after pairing. A stream carries
// nothing but frames, one after another.
//
// Each call borrows its stream half exclusively and is awaited to its end before the next call on
// the same half; after a failure the stream may be within a frame and carries no further frames.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/transport/stream.h"

namespace pv::transport {

// The largest payload a four-byte length can announce.
inline constexpr std::size_t kMaxFramePayload = std::numeric_limits<std::uint32_t>::max();
// Read limit for the plain relay handshake frames on the primary stream.
inline constexpr std::size_t kRelayHandshakeMaxLen = 65'536;

// Reads one frame's payload. The length is tested against `max_len` before anything is allocated
// or any payload byte is read, so a peer cannot make this allocate more than `max_len` bytes. An
// end of the stream is always an error, also a clean one between two frames.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(RecvStream& recv, std::size_t max_len);

// Writes one frame: the length, then the payload, as two writes (the payload is not copied). A
// failed write returns the stream's error as it is.
boost::asio::awaitable<Result<void>> write_frame(SendStream& send, std::span<const std::uint8_t> payload);

}  // namespace pv::transport
