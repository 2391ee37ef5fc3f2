#include "direct_peer.h"

#include <chrono>
#include <mutex>

#include "peer_tasks.h"
#include "pv/base/log.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/task.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/pinning.h"

namespace pv::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using transport::QuicConnection;

namespace {
constexpr std::string_view kDirectLogTarget = "pv_test_peers::direct";
// With both sides dialling, the viewer keeps the connection it dialled (the one this side
// accepted). A connection this side dialled is used only when none came in by then.
constexpr std::chrono::milliseconds kPreferAcceptedFor{1500};
}  // namespace

struct DirectPeer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, std::shared_ptr<TaskCount> c, TestHost& h, DirectMode m)
      : ex(std::move(e)), count(std::move(c)), host(h), mode(m) {}

  const asio::any_io_executor ex;
  const std::shared_ptr<TaskCount> count;
  TestHost& host;  // outlives the peer (LoopbackPeers shuts the peer down first)
  transport::PeerEndpoint endpoint;

  mutable std::mutex mu;  // guards the fields below
  DirectMode mode;
  std::vector<DirectConnectionRecord> records;
  std::vector<std::string> failures;
  std::uint64_t accepted = 0;  // connections this side accepted, ever
  bool stopped = false;

  void spawn(asio::awaitable<void> work) { (void)spawn_counted(ex, count, shared_from_this(), std::move(work)); }

  // Records the connection and, in a task of its own, how it ends.
  void track(QuicConnection conn, bool dialed) {
    std::size_t i = 0;
    {
      std::lock_guard lock(mu);
      i = records.size();
      records.push_back(DirectConnectionRecord{.dialed = dialed, .viewer_addr = conn.remote_address()});
      if (!dialed) ++accepted;
    }
    spawn(watch_close(std::move(conn), i));
  }

  awaitable<void> watch_close(QuicConnection conn, std::size_t i) {
    auto reason = co_await conn.closed();
    log::info(kDirectLogTarget, "test direct peer: connection closed", {log::field("reason", reason.to_string())});
    std::lock_guard lock(mu);
    records[i].closed = std::move(reason);
  }

  awaitable<void> accept_one(transport::Incoming in) {
    auto conn = co_await in.accept();
    if (!conn) {
      failure("accept: " + conn.error().to_string());
      co_return;
    }
    track(*conn, /*dialed=*/false);
    host.attach_direct(*conn);
  }

  void failure(std::string text) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(text));
  }

  DirectMode current_mode() const {
    std::lock_guard lock(mu);
    return mode;
  }

  // A mode that takes no dials refuses them in the endpoint, before any handshake reply: a
  // refusal sent once the handshake has run can reach a loaded viewer after it took the path.
  void apply_mode(DirectMode m) {
    transport::EndpointTestKnobs knobs;
    knobs.refuse_incoming = m == DirectMode::none || m == DirectMode::dial;
    endpoint.set_test_knobs(knobs);
  }

  awaitable<void> accept_loop() {
    transport::PeerEndpoint ep = endpoint;
    while (true) {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return;  // the endpoint closed
      // Only dials that arrived just before a change to a refusing mode get here.
      const DirectMode m = current_mode();
      if (m == DirectMode::none || m == DirectMode::dial) {
        incoming->refuse();
        continue;
      }
      spawn(accept_one(std::move(*incoming)));
    }
  }

  awaitable<void> dial(udp::endpoint viewer) {
    std::uint64_t accepted_before = 0;
    {
      std::lock_guard lock(mu);
      accepted_before = accepted;
    }
    transport::PeerEndpoint ep = endpoint;
    // Named first: GCC 12 mishandles temporaries in the arguments of a co_await'ed call.
    std::string name(transport::exempt_server_name);
    auto conn = co_await ep.dial(viewer, name);
    if (!conn) {
      failure("dial " + viewer.address().to_string() + ": " + conn.error().to_string());
      co_return;
    }
    track(*conn, /*dialed=*/true);
    if (current_mode() == DirectMode::both) {
      co_await rt::sleep(kPreferAcceptedFor);
      bool accepted_meanwhile = false;
      {
        std::lock_guard lock(mu);
        accepted_meanwhile = accepted > accepted_before;
      }
      if (accepted_meanwhile || conn->close_reason()) co_return;  // the viewer keeps the other one
    }
    host.attach_direct(*conn);
  }
};

Result<std::unique_ptr<DirectPeer>> DirectPeer::open(const asio::any_io_executor& executor,
                                                     std::shared_ptr<TaskCount> count, const udp::endpoint& bind,
                                                     TestHost& host, DirectMode mode) {
  auto impl = std::make_shared<Impl>(executor, std::move(count), host, mode);
  // Direct dials use the name "peer", whose certificate nobody checks; no pin is needed.
  auto verifier = std::make_shared<transport::FingerprintVerifier>(std::string(transport::exempt_server_name),
                                                                   transport::Fingerprint{});
  auto ep = transport::make_peer_endpoint(executor, bind, std::move(verifier));
  if (!ep) return pv::fail(std::move(ep.error()).context("direct peer endpoint"));
  impl->endpoint = std::move(*ep);
  impl->apply_mode(mode);
  impl->spawn(impl->accept_loop());
  return std::unique_ptr<DirectPeer>(new DirectPeer(std::move(impl)));
}

DirectPeer::~DirectPeer() { shutdown(); }

udp::endpoint DirectPeer::address() const { return impl_->endpoint.local_addr().value_or(udp::endpoint{}); }

DirectMode DirectPeer::mode() const { return impl_->current_mode(); }

void DirectPeer::set_mode(DirectMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
  impl_->apply_mode(mode);
}

std::vector<DirectConnectionRecord> DirectPeer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<std::string> DirectPeer::failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

void DirectPeer::fail(std::uint64_t code, std::string reason) { impl_->host.fail_direct(code, std::move(reason)); }

void DirectPeer::viewer_paired(const udp::endpoint& viewer_addr) {
  const DirectMode m = impl_->current_mode();
  if (m != DirectMode::dial && m != DirectMode::both) return;
  impl_->spawn(impl_->dial(viewer_addr));
}

void DirectPeer::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Every task waits on the endpoint or one of its connections (a dial in "both" mode at most
  // sleeps a moment first): closing it ends them all.
  impl_->endpoint.close(0, "test over");
}

}  // namespace pv::test
