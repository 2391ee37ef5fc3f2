#pragma once
// The viewer's side of a session, assembled from the project's own transport pieces (pinned
// endpoint, join_relay, the key schedule, sealed frames), to check the peers against them. It is
// deliberately small: one attempt, driven step by step by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "host_frame.h"
#include "pv/proto/e2e.h"
#include "pv/proto/e2e_labels.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/frame.h"
#include "pv/transport/pinning.h"
#include "pv/transport/relay_hello.h"

namespace pv::test::testing {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Runs viewer-side coroutines on a thread of their own, each bounded by a deadline.
class ViewerThread {
 public:
  ViewerThread() : thread_([this] { io_.run(); }) {}
  ~ViewerThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The body's value; fails the test (and yields nullopt) when `limit` passes first.
  template <class T>
  std::optional<T> run(std::function<awaitable<T>()> body, std::chrono::milliseconds limit = 10s) {
    auto fut = asio::co_spawn(
        io_, [body]() { return body(); }, asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "viewer step did not finish within " << limit.count() << " ms";
      return std::nullopt;
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

struct ViewerKeys {
  proto::FrameKey primary_v2h, primary_h2v, fileop_v2h, fileop_h2v, audio_v2h, audio_h2v, audio_direct_h2v;
};

inline Result<ViewerKeys> derive_viewer_keys(proto::E2eKeyPair pair, const proto::E2ePublicKey& host) {
  namespace l = proto::e2e_labels;
  auto t = proto::transcript_hasher(proto::kE2eProtocolVersion, pair.public_key, host);
  auto sk = proto::derive_session_keys(std::move(pair.secret), host, std::move(t));
  if (!sk) return fail(sk.error().to_error());
  auto k = [](const proto::FrameKey& p, std::string_view label) { return *proto::derive_stream_key(p, label); };
  return ViewerKeys{k(sk->v2h, l::primary), k(sk->h2v, l::primary), k(sk->v2h, l::fileop),      k(sk->h2v, l::fileop),
                    k(sk->v2h, l::audio),   k(sk->h2v, l::audio),   k(sk->h2v, l::audio_direct)};
}

// One attempt's state; every member is used by the one coroutine the test runs at a time.
struct MiniViewer {
  transport::PeerEndpoint endpoint;
  transport::QuicConnection relay;
  transport::BiStream primary;
  proto::E2eKeyPair pair = proto::generate_e2e_keypair();
  transport::RelayPairing pairing;
  std::optional<ViewerKeys> keys;
  std::optional<transport::BiStream> file_op;
  std::optional<transport::BiStream> audio;

  // Dials the relay with the pin and opens the primary stream.
  awaitable<Result<void>> connect(asio::ip::udp::endpoint relay_addr, transport::Fingerprint pin) {
    auto ex = co_await asio::this_coro::executor;
    auto ep = transport::peer_endpoint_pinned(ex, {asio::ip::make_address("0.0.0.0"), 0}, pin);
    if (!ep) co_return fail(ep.error());
    endpoint = std::move(*ep);
    auto conn = co_await endpoint.dial(relay_addr, "localhost");
    if (!conn) co_return fail(std::move(conn.error()).context("await connect"));
    relay = *conn;
    auto bi = co_await relay.open_bi();
    if (!bi) co_return fail(std::move(bi.error()).context("open_bi"));
    primary = std::move(*bi);
    co_return Result<void>();
  }

  proto::PeerHello code_join(std::string_view code = "123-456-789", std::optional<std::string> password = {}) const {
    return transport::join_viewer_hello(*proto::parse_session_code(code), std::move(password), std::nullopt,
                                        std::nullopt, pair.public_key, {});
  }

  awaitable<Result<transport::RelayPairing>> join(proto::PeerHello hello) {
    co_return co_await transport::join_relay(primary.send, primary.recv, hello);
  }

  // Join, keys, and the two further streams with their first frames, as an attempt does.
  awaitable<Result<void>> pair_and_open(asio::ip::udp::endpoint relay_addr, transport::Fingerprint pin) {
    auto c = co_await connect(relay_addr, pin);
    if (!c) co_return c;
    auto p = co_await join(code_join());
    if (!p) co_return fail(p.error());
    pairing = *p;
    auto k = derive_viewer_keys(std::move(pair), pairing.host_public_key);
    if (!k) co_return fail(k.error());
    keys.emplace(std::move(*k));
    auto f = co_await relay.open_bi();
    if (!f) co_return fail(f.error());
    file_op = std::move(*f);
    // Records are named first: GCC 12 mishandles temporaries in the arguments of a co_await'ed call.
    const proto::FileStreamClient hello{proto::file_stream_client::Hello{}};
    auto h = co_await transport::encrypted::send_encrypted_json(file_op->send, keys->fileop_v2h, hello);
    if (!h) co_return h;
    auto a = co_await relay.open_bi();
    if (!a) co_return fail(a.error());
    audio = std::move(*a);
    const std::vector<std::uint8_t> wake = HostFrame{.flags = host_flag::audio}.encode();
    co_return co_await transport::encrypted::send_encrypted_frame(audio->send, keys->audio_v2h, wake);
  }

  // The next host frame on a primary stream (relay unless given), decoded.
  awaitable<Result<HostFrame>> read_primary(transport::RecvStream* recv = nullptr) {
    auto plain = co_await transport::encrypted::recv_encrypted_frame(recv ? *recv : primary.recv, keys->primary_h2v,
                                                                     transport::encrypted::kPrimaryPlaintextLimit);
    if (!plain) co_return fail(plain.error());
    HostFrame f;
    if (!decode_host_frame(*plain, f)) co_return fail("short host frame");
    co_return f;
  }

  awaitable<Result<proto::FileStreamServer>> read_file_message() {
    auto plain = co_await transport::encrypted::recv_encrypted_frame(file_op->recv, keys->fileop_h2v,
                                                                     transport::encrypted::kFileOpPlaintextLimit);
    if (!plain) co_return fail(plain.error());
    co_return proto::FileStreamServer::deserialize(*plain);
  }

  awaitable<Result<void>> send_input(transport::SendStream& send, const proto::InputEvent& e) {
    co_return co_await transport::encrypted::send_encrypted_json(send, keys->primary_v2h, e);
  }
  awaitable<Result<void>> send_file(const proto::FileStreamClient& m) {
    co_return co_await transport::encrypted::send_encrypted_json(file_op->send, keys->fileop_v2h, m);
  }

  // Ends the attempt the way the viewer does: its relay connection is closed.
  void close() {
    if (relay.valid()) relay.close(0, "attempt over");
    endpoint.close(0, "attempt over");
  }
};

}  // namespace pv::test::testing
