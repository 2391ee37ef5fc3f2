#pragma once
// The host's end of the direct path: a second QUIC endpoint (ALPN "pv/1", a self-signed
// certificate for "peer") whose address the relay reports as the host's in PeerCandidate. It
// accepts the viewer's dial, dials the viewer at the address the relay saw, or both at once, and
// hands the connection the viewer will keep to the test host, which moves its streams onto it.
// It records how every direct connection ended (the viewer's "not chosen", "session end",
// "direct failed", ...).
//
// Threads: its tasks run on the peers' thread; public methods may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/transport/quic.h"
#include "test_host.h"

namespace pv::test {

enum class DirectMode : std::uint8_t {
  none,    // refuses the viewer's dials and dials nothing: the viewer's probe finds no path
  accept,  // takes the viewer's dial
  dial,    // refuses the viewer's dials and dials the viewer instead
  both,    // both at once; the connection the viewer dialled wins, as the viewer picks it
};

struct DirectConnectionRecord {
  bool dialed = false;  // the host dialled it (otherwise the viewer did)
  boost::asio::ip::udp::endpoint viewer_addr{};
  std::optional<transport::CloseReason> closed{};  // how it ended, once it has
};

class DirectPeer {
 public:
  // Binds the endpoint to `bind` (port 0: any) and starts accepting.
  static Result<std::unique_ptr<DirectPeer>> open(const boost::asio::any_io_executor& executor,
                                                  std::shared_ptr<TaskCount> count,
                                                  const boost::asio::ip::udp::endpoint& bind, TestHost& host,
                                                  DirectMode mode);
  ~DirectPeer();
  DirectPeer(const DirectPeer&) = delete;
  DirectPeer& operator=(const DirectPeer&) = delete;

  [[nodiscard]] boost::asio::ip::udp::endpoint address() const;
  [[nodiscard]] DirectMode mode() const;
  void set_mode(DirectMode mode);

  // Every direct connection whose handshake completed, in that order.
  [[nodiscard]] std::vector<DirectConnectionRecord> connections() const;
  // Dials and incoming connections that failed, with why.
  [[nodiscard]] std::vector<std::string> failures() const;

  // Closes the direct connection in use with this code and reason: the viewer falls back to the
  // relay. (The test host carries it out in order with its other commands.)
  void fail(std::uint64_t code, std::string reason);

  // --- Wiring, called by the relay on the peers' thread -----------------------------------------
  // A viewer has been paired; `viewer_addr` is where the relay saw it.
  void viewer_paired(const boost::asio::ip::udp::endpoint& viewer_addr);
  void shutdown();

  struct Impl;

 private:
  explicit DirectPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pv::test
