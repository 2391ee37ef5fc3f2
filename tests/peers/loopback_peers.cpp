#include "loopback_peers.h"

#include "peer_tasks.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace pv::test {

namespace asio = boost::asio;

struct LoopbackPeers::Impl {
  // Declared first so that it is destroyed last: coroutine frames it still holds may refer to the
  // peers' state while they unwind.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<TaskCount> count = std::make_shared<TaskCount>();

  std::unique_ptr<TestHost> host;
  std::unique_ptr<DirectPeer> direct;
  std::unique_ptr<TestRelay> relay;

  void stop() {
    if (relay) relay->shutdown();
    if (direct) direct->shutdown();
    if (host) host->shutdown();
    work.reset();
    if (thread.joinable()) {
      // The tasks end by themselves once the endpoints are closed; a task that never started is
      // the only one that can keep the count up, so the wait is bounded.
      (void)count->wait_idle(std::chrono::seconds(3));
      io.stop();
      thread.join();
    }
  }
};

LoopbackPeers::LoopbackPeers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<LoopbackPeers>> LoopbackPeers::start(PeersOptions options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.bind_address, ec);
  if (ec) return fail("bind address " + options.bind_address + ": " + ec.message());
  const asio::any_io_executor ex = impl->io.get_executor();
  impl->host = std::make_unique<TestHost>(ex, impl->count, std::move(options.host));
  auto direct = DirectPeer::open(ex, impl->count, {address, 0}, *impl->host, options.direct);
  if (!direct) return fail(std::move(direct.error()));
  impl->direct = std::move(*direct);
  auto relay = TestRelay::open(ex, impl->count, {address, options.relay_port}, *impl->host, impl->direct.get());
  if (!relay) {
    impl->stop();
    return fail(std::move(relay.error()));
  }
  impl->relay = std::move(*relay);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<LoopbackPeers>(new LoopbackPeers(std::move(impl)));
}

LoopbackPeers::~LoopbackPeers() {
  impl_->stop();
  // The relay and the direct peer refer to the host: release them first.
  impl_->relay.reset();
  impl_->direct.reset();
}

TestRelay& LoopbackPeers::relay() { return *impl_->relay; }
TestHost& LoopbackPeers::host() { return *impl_->host; }
DirectPeer& LoopbackPeers::direct() { return *impl_->direct; }
asio::any_io_executor LoopbackPeers::executor() { return impl_->io.get_executor(); }

}  // namespace pv::test
