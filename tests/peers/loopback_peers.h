#pragma once
// The scenario API: a test relay, the test host behind it and the host's direct-path peer, all on
// loopback, running on a thread of their own. A test starts them, scripts them, points a viewer
// at the relay's address and fingerprint, and checks what the host received:
//
//   auto peers = pv::test::LoopbackPeers::start().value();
//   peers->relay().script({viewer_joined(), peer_candidate()});
//   // ... run the viewer against peers->relay().address() pinned to peers->relay().fingerprint()
//   peers->host().send_video(frame, /*keyframe=*/true, 40'000);
//   auto input = peers->host().expect_input(2s);
//
// Threads: one thread runs every peer task. All methods may be called from any thread. The
// destructor stops the peers, closes their endpoints and joins the thread.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "direct_peer.h"
#include "pv/base/error.h"
#include "relay_script.h"
#include "test_host.h"
#include "test_relay.h"
#include "wait.h"

namespace pv::test {

struct PeersOptions {
  std::string bind_address = "127.0.0.1";  // both endpoints
  std::uint16_t relay_port = 0;            // 0: any
  DirectMode direct = DirectMode::accept;
  HostOptions host;
};

class LoopbackPeers {
 public:
  static Result<std::unique_ptr<LoopbackPeers>> start(PeersOptions options = {});
  ~LoopbackPeers();
  LoopbackPeers(const LoopbackPeers&) = delete;
  LoopbackPeers& operator=(const LoopbackPeers&) = delete;

  TestRelay& relay();
  TestHost& host();
  DirectPeer& direct();
  // The peers' own executor (for a test that wants to run something beside them).
  boost::asio::any_io_executor executor();

  struct Impl;

 private:
  explicit LoopbackPeers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::test
