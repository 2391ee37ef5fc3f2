#pragma once
// The test relay: a QUIC server on loopback (ALPN "pv/1", a fresh self-signed certificate whose
// SHA-256 fingerprint the test hands to the viewer for pinning). On each viewer connection it
// takes the primary stream the viewer opens, records the join message, and plays its script
// (relay_script.h): relay messages, faults, and the pairing that hands the connection to the test
// host.
//
// Threads: its tasks run on the peers' thread; public methods may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/proto/relay_messages.h"
#include "pv/transport/pinning.h"
#include "pv/transport/quic.h"
#include "relay_script.h"

namespace pv::test {

class TestHost;
class DirectPeer;
class TaskCount;

struct RecordedJoin {
  std::size_t connection = 0;                    // the relay connection it came on (1-based)
  boost::asio::ip::udp::endpoint viewer_addr{};  // where the relay saw the viewer
  std::string text{};                            // the message as received
  std::optional<proto::PeerHello> hello{};       // as read; nullopt when it did not read
  std::string read_error{};                      // why it did not read

  // The sender's public key, for either join variant.
  [[nodiscard]] std::optional<proto::RelayPublicKey> e2e_pubkey() const;
};

struct RelayConnectionRecord {
  std::size_t index = 0;  // 1-based, in order of arrival
  boost::asio::ip::udp::endpoint viewer_addr{};
  bool paired = false;
  std::optional<transport::CloseReason> closed{};  // how it ended, once it has
  std::vector<std::string> faults{};               // script steps that could not be carried out
};

class TestRelay {
 public:
  // Binds to `bind` (port 0: any) and starts accepting. `direct` may be null.
  static Result<std::unique_ptr<TestRelay>> open(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<TaskCount> count,
                                                 const boost::asio::ip::udp::endpoint& bind, TestHost& host,
                                                 DirectPeer* direct);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  [[nodiscard]] boost::asio::ip::udp::endpoint address() const;
  [[nodiscard]] std::string address_text() const;  // "127.0.0.1:40123"
  [[nodiscard]] transport::Fingerprint fingerprint() const;
  [[nodiscard]] std::string fingerprint_hex() const;  // 64 lower-case hex digits

  // The script of every connection that finds no pushed one; at first pairing_script().
  void script(std::vector<RelayStep> steps);
  // The script of the next connection only; several pushes serve several connections in order.
  void push_script(std::vector<RelayStep> steps);
  // The address the PeerCandidate names when no direct peer exists and no override is given.
  // Default "0.0.0.0:0": an address the viewer never dials, so no probe runs.
  void set_default_host_addr(std::string addr);

  [[nodiscard]] std::vector<RecordedJoin> joins() const;
  [[nodiscard]] std::vector<RelayConnectionRecord> connections() const;

  // Closes every viewer connection now with this code and reason.
  void close_all(std::uint64_t code, std::string reason);
  void shutdown();

  struct Impl;

 private:
  explicit TestRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pv::test
