#pragma once
// In-memory stream halves with fault knobs, standing in for QUIC streams in tests and benchmarks.
// A pipe carries bytes one way, from a MemorySendStream to a MemoryRecvStream; a duplex is two
// pipes crossed. The knobs cut a stream cleanly or with an error, deliver writes in small pieces
// so the reader sees partial data, and fail writes after a given number of bytes.
//
// Threading: a pipe's state lives on the executor it was made with. Both halves must be used from
// that executor's thread (a single-threaded io_context, or a strand); like the streams they stand
// in for, each half has one user at a time and each call is awaited before the next.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/transport/stream.h"

namespace pv::transport {

namespace detail {
struct MemoryPipeState;
}

class MemorySendStream final : public SendStream {
 public:
  explicit MemorySendStream(std::shared_ptr<detail::MemoryPipeState> state) : state_(std::move(state)) {}
  MemorySendStream(MemorySendStream&&) noexcept = default;
  MemorySendStream& operator=(MemorySendStream&&) noexcept = delete;
  // Dropped without finish(): the reader sees "stream reset by peer", as QUIC resets such a stream.
  ~MemorySendStream() override;

  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<Result<void>> finish() override;

  // Delivers each write in pieces of at most `bytes` (at least 1), letting the reader run between
  // pieces.
  void set_max_piece(std::size_t bytes);
  // Writes accept `accepted` more bytes, then fail with `error`, as does every later write.
  void fail_writes(Error error, std::size_t accepted = 0);
  // Ends the stream abruptly: bytes not yet read are dropped and reads fail with `error`.
  void reset(Error error);
  // The length of every write_all call so far, in order (a failed one included).
  [[nodiscard]] const std::vector<std::size_t>& write_sizes() const;

 private:
  std::shared_ptr<detail::MemoryPipeState> state_;
};

class MemoryRecvStream final : public RecvStream {
 public:
  explicit MemoryRecvStream(std::shared_ptr<detail::MemoryPipeState> state) : state_(std::move(state)) {}
  MemoryRecvStream(MemoryRecvStream&&) noexcept = default;
  MemoryRecvStream& operator=(MemoryRecvStream&&) noexcept = delete;
  // Dropped: later writes fail with "stream stopped by peer".
  ~MemoryRecvStream() override;

  // Fails with "stream finished early (N bytes read)" when the stream ends first (N counting this
  // call's bytes), or with the reset error.
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf) override;

  // Bytes written and not yet read.
  [[nodiscard]] std::size_t buffered() const;

 private:
  std::shared_ptr<detail::MemoryPipeState> state_;
};

struct MemoryPipe {
  MemorySendStream send;
  MemoryRecvStream recv;
};

// One direction: what `send` writes, `recv` reads.
MemoryPipe make_memory_pipe(const boost::asio::any_io_executor& executor);

// One end of a bidirectional stream.
struct MemoryDuplexEnd {
  MemorySendStream send;
  MemoryRecvStream recv;
};

// Two ends of one bidirectional stream: what either end sends, the other receives.
std::pair<MemoryDuplexEnd, MemoryDuplexEnd> make_memory_duplex(const boost::asio::any_io_executor& executor);

}  // namespace pv::transport
