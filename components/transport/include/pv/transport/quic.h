#pragma once
// A QUIC connection of a PeerEndpoint and its stream halves. Every object here is a handle:
// copies of a QuicConnection share one connection, and each stream half keeps its connection
// alive. All state lives on the endpoint's strand; these handles may be used from any thread,
// each operation is awaitable and cancellable (a cancelled read or write may have moved part of
// its bytes). Releasing the last handle of a connection closes it with code 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/transport/stream.h"

namespace pv::transport {

namespace detail {
class Conn;
struct StreamState;
struct ConnHandle;
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    application_closed,  // the peer closed with an application code
    connection_closed,   // the peer closed with a transport error code
    locally_closed,      // this side closed it (close(), release of the last handle, endpoint close)
    timed_out,           // idle timeout or handshake timeout
    transport_error,     // this side detected a failure (handshake, protocol) and aborted
    reset,               // the peer answered with a stateless reset
  };
  Kind kind = Kind::locally_closed;
  std::uint64_t code = 0;  // application or transport error code, as sent on the wire
  std::string reason;      // the close reason text sent on the wire, or the local cause

  // "closed by peer: 7 (bye)", "aborted by peer: transport error 0x178 (…)", "closed", "timed out", …
  [[nodiscard]] std::string to_string() const;
  // As an error value: the local cause (a fingerprint mismatch, say) innermost.
  [[nodiscard]] Error to_error() const;
};

// Statistics of the connection's path.
struct PathStats {
  std::chrono::nanoseconds rtt{0};      // smoothed estimate; the latest sample before there is one
  std::chrono::nanoseconds min_rtt{0};  // smallest sample so far
  std::uint64_t sent_packets = 0;       // QUIC packets sent (counted by this endpoint)
  std::uint64_t received_packets = 0;   // datagrams accepted for this connection
  std::uint64_t lost_packets = 0;       // packets carrying stream data declared lost (ngtcp2 0.12 counts per stream)
  std::uint64_t congestion_window = 0;  // bytes
  std::uint64_t bytes_in_flight = 0;    // bytes
};

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream() = default;
  // Releasing a half that was neither finished nor reset finishes it.
  ~QuicSendStream() override;
  QuicSendStream(QuicSendStream&&) noexcept = default;
  QuicSendStream& operator=(QuicSendStream&&) noexcept;

  // Copies the bytes into the stream and returns once they are queued; waits while the
  // connection has send_window bytes unacknowledged. Fails when the peer stopped the stream,
  // the stream was reset or finished, or the connection ended.
  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
  // Queues the end of the stream after the bytes written so far.
  boost::asio::awaitable<Result<void>> finish() override;
  // Abandons the sending direction (RESET_STREAM with `code`).
  void reset(std::uint64_t code);
  [[nodiscard]] std::int64_t id() const;

 private:
  friend class detail::Conn;
  QuicSendStream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> s,
                 std::shared_ptr<detail::ConnHandle> handle)
      : conn_(std::move(conn)), stream_(std::move(s)), handle_(std::move(handle)) {}
  void release();
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream() = default;
  // Releasing a half before the stream ended asks the peer to stop sending (code 0).
  ~QuicRecvStream() override;
  QuicRecvStream(QuicRecvStream&&) noexcept = default;
  QuicRecvStream& operator=(QuicRecvStream&&) noexcept;

  // Fails with "stream finished early (N bytes read)" when the stream ends first, or when the
  // stream is reset or the connection ends.
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf) override;
  // Asks the peer to stop sending (STOP_SENDING with `code`) and drops what is buffered.
  void stop(std::uint64_t code);
  [[nodiscard]] std::int64_t id() const;

 private:
  friend class detail::Conn;
  QuicRecvStream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> s,
                 std::shared_ptr<detail::ConnHandle> handle)
      : conn_(std::move(conn)), stream_(std::move(s)), handle_(std::move(handle)) {}
  void release();
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// Both halves of one bidirectional stream.
struct BiStream {
  QuicSendStream send;
  QuicRecvStream recv;
};

class QuicConnection {
 public:
  QuicConnection() = default;

  // Opens a bidirectional stream; waits while the peer's stream limit is reached. The peer
  // learns of the stream with its first bytes.
  boost::asio::awaitable<Result<BiStream>> open_bi();
  // The next bidirectional stream the peer opened, or the connection's error.
  boost::asio::awaitable<Result<BiStream>> accept_bi();
  // Waits until the connection has ended and yields why.
  boost::asio::awaitable<CloseReason> closed();
  // Closes with an application error code and reason text (sent to the peer). Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  boost::asio::awaitable<PathStats> stats();
  // Why it ended, once it has.
  [[nodiscard]] std::optional<CloseReason> close_reason() const;
  [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const;
  [[nodiscard]] bool valid() const { return conn_ != nullptr; }

 private:
  friend class Connecting;
  friend class Incoming;
  QuicConnection(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::ConnHandle> handle)
      : conn_(std::move(conn)), handle_(std::move(handle)) {}
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

}  // namespace pv::transport
