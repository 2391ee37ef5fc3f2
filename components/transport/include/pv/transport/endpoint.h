#pragma once
// PeerEndpoint: the QUIC endpoint of one connection attempt on one UDP socket, client and server
// at once (ngtcp2 0.12 + GnuTLS). It dials with its client side (ALPN "pv/1", server certificates
// judged by the verifier given at creation) and accepts with its server side (ALPN "pv/1", a fresh
// self-signed ECDSA P-256 certificate for "peer"). Connections of both roles share the socket and
// are told apart by connection ID. All endpoint state lives on one strand of the executor given
// at creation; the handles here may be used from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/transport/quic.h"

namespace pv::transport {

namespace detail {
class EndpointCore;
class Conn;
struct ConnHandle;
struct EndpointHandle;
}  // namespace detail

// The application protocol both sides require.
inline constexpr std::string_view alpn_pv1 = "pv/1";

// Judges the certificate a dialled server presents. Shared and immutable: concurrent handshakes
// call it without locking, on the endpoint's strand.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // `end_entity_der` is the server's own certificate; `server_name` the name the dial used.
  // The error text becomes the innermost cause of the dial's error.
  [[nodiscard]] virtual Result<void> verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                                                        std::string_view server_name) const = 0;
  [[nodiscard]] virtual std::string debug_text() const = 0;
};

// Fault knobs for tests. Never set in production code.
struct EndpointTestKnobs {
  double rx_drop_fraction = 0.0;  // share of received datagrams dropped before processing (0..1)
  // The application protocol offered (client) and required (server) instead of "pv/1"; an empty
  // text offers and requires none (to test that real endpoints refuse such a peer).
  std::optional<std::string> alpn_override;
  // New connections are refused statelessly, before any handshake reply, as an endpoint that
  // takes no dials does (an application-level refuse() lands only after the handshake has run).
  bool refuse_incoming = false;
};

// A dial whose handshake is in progress. Dropping it abandons the dial (the connection closes).
class Connecting {
 public:
  Connecting() = default;
  // The connection once the handshake completes, or why it failed.
  boost::asio::awaitable<Result<QuicConnection>> handshake();
  [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const;

 private:
  friend class PeerEndpoint;
  Connecting(std::shared_ptr<detail::Conn> c, std::shared_ptr<detail::ConnHandle> h)
      : conn_(std::move(c)), handle_(std::move(h)) {}
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A connection a peer started towards this endpoint; its handshake is already running.
class Incoming {
 public:
  Incoming() = default;
  // Closes it with the transport error CONNECTION_REFUSED.
  void refuse();
  // The connection once the handshake completes, or why it failed.
  boost::asio::awaitable<Result<QuicConnection>> accept();
  [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const;

 private:
  friend class PeerEndpoint;
  Incoming(std::shared_ptr<detail::Conn> c, std::shared_ptr<detail::ConnHandle> h)
      : conn_(std::move(c)), handle_(std::move(h)) {}
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

class PeerEndpoint {
 public:
  PeerEndpoint() = default;

  // The socket's bound address (its port is the one to advertise).
  [[nodiscard]] Result<boost::asio::ip::udp::endpoint> local_addr() const;
  // DER of the endpoint's own certificate (what a dialling peer sees).
  [[nodiscard]] const std::vector<std::uint8_t>& certificate_der() const;

  // Starts a dial with the client configuration. Fails at once when the endpoint is closed, the
  // address cannot be dialled from this socket or the connection cannot be set up.
  Result<Connecting> connect(const boost::asio::ip::udp::endpoint& addr, std::string_view server_name);
  // connect() and the handshake in one.
  boost::asio::awaitable<Result<QuicConnection>> dial(boost::asio::ip::udp::endpoint addr, std::string server_name);
  // The next incoming connection; connections that arrived before anyone waited are kept in
  // order (up to max_pending_incoming; beyond that they are refused). nullopt once the endpoint
  // is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Closes every connection with the application code and reason and stops accepting. The socket
  // closes once the connections' closing periods are over.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left on the endpoint.
  boost::asio::awaitable<void> wait_idle();

  void set_test_knobs(const EndpointTestKnobs& knobs);

  static constexpr std::size_t max_pending_incoming = 64;

 private:
  friend Result<PeerEndpoint> make_peer_endpoint(const boost::asio::any_io_executor&,
                                                 const boost::asio::ip::udp::endpoint&,
                                                 std::shared_ptr<const ServerCertVerifier>);
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::EndpointHandle> handle_;  // the last one released stops accepting
};

// Builds an endpoint bound to `bind` whose I/O runs on `executor` (the runtime current at the
// call). Errors carry the failed step: "generate self-signed cert", "install certificate in TLS
// server configuration", "build QUIC server crypto configuration", "build QUIC client crypto
// configuration", "bind UDP socket", "create peer endpoint", or "no default asynchronous runtime
// available" when `executor` is empty.
Result<PeerEndpoint> make_peer_endpoint(const boost::asio::any_io_executor& executor,
                                        const boost::asio::ip::udp::endpoint& bind,
                                        std::shared_ptr<const ServerCertVerifier> verifier);

}  // namespace pv::transport
