#pragma once
// The direct-path probe of one attempt: within five seconds, dial every known address of the host
// and at the same time accept a dial from the host, on the attempt's own endpoint, and hand the
// attempt at most one direct connection. It opens no stream and never touches the relay.
//
//   std::optional<ProbeTask> probe = spawn_direct_probe(host_addr, endpoint, host_lan, guard);
//   ... later, in the main loop: std::optional<QuicConnection> direct = *co_await probe->join();

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/runtime/task.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/quic.h"

namespace pv::viewer_core {

// How long each side of the probe (dialling out, accepting in) may take.
inline constexpr std::chrono::milliseconds kProbeSideLimit{5000};

// The abort handles of an attempt's tasks; releasing it aborts those still running, in the
// order of registration.
class AttemptTaskGuard {
 public:
  AttemptTaskGuard() = default;
  AttemptTaskGuard(AttemptTaskGuard&&) noexcept = default;
  AttemptTaskGuard& operator=(AttemptTaskGuard&&) noexcept = delete;
  AttemptTaskGuard(const AttemptTaskGuard&) = delete;
  AttemptTaskGuard& operator=(const AttemptTaskGuard&) = delete;
  ~AttemptTaskGuard() { abort_all(); }

  void add(rt::AbortHandle handle) { handles_.push_back(std::move(handle)); }
  void abort_all() {
    for (auto& h : handles_) h.abort();
    handles_.clear();
  }
  [[nodiscard]] std::size_t size() const { return handles_.size(); }

 private:
  std::vector<rt::AbortHandle> handles_;
};

using ProbeTask = rt::Task<std::optional<transport::QuicConnection>>;

// Candidates sorted (IPv4 before IPv6; then address bytes, port, flow information and scope id)
// and without duplicates.
std::vector<boost::asio::ip::udp::endpoint> normalise_candidates(std::vector<boost::asio::ip::udp::endpoint> list);

// One dial under the server name "peer": the connection, or nothing when the dial cannot start or
// its handshake fails. Logs nothing.
boost::asio::awaitable<std::optional<transport::QuicConnection>> dial_candidate(transport::PeerEndpoint endpoint,
                                                                               boost::asio::ip::udp::endpoint addr);

// The probe's body. Logs exactly one outcome line unless the list is empty (or it is aborted).
boost::asio::awaitable<std::optional<transport::QuicConnection>> choose_direct_path(
    transport::PeerEndpoint endpoint, std::vector<boost::asio::ip::udp::endpoint> candidates,
    std::chrono::milliseconds side_limit = kProbeSideLimit);

// Starts the probe as a task on `ex`, registered in `guard`, with the host address first and then its LAN
// addresses; none without a host address.
std::optional<ProbeTask> spawn_direct_probe(const rt::Executor& ex,
                                            const std::optional<boost::asio::ip::udp::endpoint>& host_addr,
                                            const transport::PeerEndpoint& endpoint,
                                            std::span<const boost::asio::ip::udp::endpoint> host_lan,
                                            AttemptTaskGuard& guard,
                                            std::chrono::milliseconds side_limit = kProbeSideLimit);

}  // namespace pv::viewer_core
