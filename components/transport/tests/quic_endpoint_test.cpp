// The QUIC endpoint on loopback: handshakes under the pin and the exemption, ALPN enforcement,
// both roles on one socket, stream limits, loss, keep-alive, closes and the endpoint's life.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/task.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/pinning.h"
#include "pv/transport/quic.h"
#include "pv/transport/tunables.h"
#include "quic_test_support.h"

namespace pv::transport {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::run_network_test;
using testing::ScopedEnv;
using testing::sleep_for;
using testing::within;

const udp::endpoint kLoopbackAny{asio::ip::make_address("127.0.0.1"), 0};

// An endpoint pinned to `fp` (all zeros unless given: then only "peer" dials succeed).
PeerEndpoint make_endpoint(const asio::any_io_executor& ex, const Fingerprint& fp = Fingerprint{}) {
  auto ep = peer_endpoint_pinned(ex, kLoopbackAny, fp);
  EXPECT_TRUE(ep) << ep.error().to_string();
  return ep ? std::move(*ep) : PeerEndpoint{};
}

udp::endpoint addr_of(const PeerEndpoint& ep) { return *ep.local_addr(); }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Accepts one connection on `ep` (bounded), failing the test on error.
awaitable<std::optional<QuicConnection>> accept_one(PeerEndpoint& ep) {
  auto inc = co_await within(5s, ep.accept());
  if (!inc || !*inc) {
    ADD_FAILURE() << "no incoming connection";
    co_return std::nullopt;
  }
  auto conn = co_await within(5s, (*inc)->accept());
  if (!conn || !*conn) {
    ADD_FAILURE() << "incoming handshake failed: " << (conn ? conn->error().to_string() : "timeout");
    co_return std::nullopt;
  }
  co_return std::move(**conn);
}

// Writes `data` as one length-prefixed frame.
awaitable<Result<void>> send_frame(QuicSendStream& s, const std::vector<std::uint8_t>& data) {
  std::uint8_t len[4] = {static_cast<std::uint8_t>(data.size() >> 24), static_cast<std::uint8_t>(data.size() >> 16),
                         static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  if (auto r = co_await s.write_all(len); !r) co_return r;
  co_return co_await s.write_all(data);
}

awaitable<Result<std::vector<std::uint8_t>>> recv_frame(QuicRecvStream& s) {
  std::uint8_t len[4];
  if (auto r = co_await s.read_exact(len); !r) co_return tl::unexpected(r.error());
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  std::vector<std::uint8_t> out(n);
  if (auto r = co_await s.read_exact(out); !r) co_return tl::unexpected(r.error());
  co_return out;
}

// Echoes every frame of one stream, then finishes it.
awaitable<void> echo_stream(BiStream s) {
  for (;;) {
    auto f = co_await recv_frame(s.recv);
    if (!f) break;
    auto sent = co_await send_frame(s.send, *f);
    if (!sent) break;
  }
  (void)co_await s.send.finish();
}

// Server side of the echo: every frame of every stream comes back on the same stream. (Tasks
// are named coroutines taking their state as parameters, not capturing lambdas: GCC 12 destroys
// the captures of a lambda handed through a coroutine twice.)
awaitable<void> echo_streams(QuicConnection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
  }
}

// The server side most tests need: accept one connection and echo every stream it opens.
awaitable<void> accept_and_echo(PeerEndpoint& server) {
  auto c = co_await accept_one(server);
  if (c) co_await echo_streams(std::move(*c));
}

// One round trip of `data` over a fresh stream of `conn` against echo_streams.
awaitable<bool> echo_once(QuicConnection& conn, const std::vector<std::uint8_t>& data) {
  auto bi = co_await conn.open_bi();
  if (!bi) {
    ADD_FAILURE() << "open_bi: " << bi.error().to_string();
    co_return false;
  }
  if (auto r = co_await send_frame(bi->send, data); !r) {
    ADD_FAILURE() << "write: " << r.error().to_string();
    co_return false;
  }
  auto back = co_await recv_frame(bi->recv);
  if (!back) {
    ADD_FAILURE() << "read: " << back.error().to_string();
    co_return false;
  }
  co_return *back == data;
}

TEST(QuicEndpoint, PinnedRelayHandshakeAndExemptPeerBothCarryStreams) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = make_endpoint(ex);
    auto viewer = make_endpoint(ex, certificate_fingerprint(relay.certificate_der()));
    auto other = make_endpoint(ex);  // pinned to zeros: only the exemption lets it in

    asio::co_spawn(
        ex,
        [&relay]() -> awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            auto c = co_await accept_one(relay);
            if (!c) co_return;
            auto inner_ex = co_await asio::this_coro::executor;
            asio::co_spawn(inner_ex, echo_streams(std::move(*c)), asio::detached);
          }
        },
        asio::detached);

    auto pinned = co_await within(5s, viewer.dial(addr_of(relay), "localhost"));
    EXPECT_TRUE(pinned && *pinned) << (pinned ? pinned->error().to_string() : "timeout");
    if (pinned && *pinned) {
      const auto data = pattern(1000, 1);
      auto ok = co_await within(5s, echo_once(**pinned, data));
      EXPECT_TRUE(ok && *ok);
      auto st = co_await (*pinned)->stats();
      EXPECT_GT(st.sent_packets, 0u);
      EXPECT_GT(st.rtt.count(), 0);
      EXPECT_NE(st.rtt, 333ms);  // a real sample replaced the initial estimate (however slow)
      EXPECT_EQ((*pinned)->remote_address(), addr_of(relay));
    }
    auto exempt = co_await within(5s, other.dial(addr_of(relay), "peer"));
    EXPECT_TRUE(exempt && *exempt) << (exempt ? exempt->error().to_string() : "timeout");
    if (exempt && *exempt) {
      const auto data = pattern(5000, 2);
      auto ok = co_await within(5s, echo_once(**exempt, data));
      EXPECT_TRUE(ok && *ok);
    }

    viewer.close(0, "done");
    other.close(0, "done");
    relay.close(0, "done");
  }());
}

TEST(QuicEndpoint, WrongPinFailsTheDialWithTheMismatchText) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay = make_endpoint(ex);
    Fingerprint wrong = certificate_fingerprint(relay.certificate_der());
    wrong[0] ^= 0xff;
    auto viewer = make_endpoint(ex, wrong);
    const auto expected =
        FingerprintMismatch::from_digests(wrong, certificate_fingerprint(relay.certificate_der())).to_string();

    // The relay's side of the failed handshake ends with the viewer's alert.
    asio::co_spawn(
        ex,
        [&relay]() -> awaitable<void> {
          auto inc = co_await within(5s, relay.accept());
          if (!inc || !*inc) co_return;
          auto r = co_await within(5s, (*inc)->accept());
          EXPECT_TRUE(r && !*r);
          if (r && !*r) {
            EXPECT_EQ(r->error().to_string(), "aborted by peer: transport error 0x12a (TLS alert 42)");
          }
        },
        asio::detached);

    for (const char* name : {"localhost", "127.0.0.1", "PEER"}) {  // every name but "peer" goes through the pin
      auto r = co_await within(5s, viewer.dial(addr_of(relay), name));
      EXPECT_TRUE(r && !*r) << name;
      if (r && !*r) {
        EXPECT_EQ(r->error().root_cause(), expected) << name;
        EXPECT_EQ(r->error().to_string(), "TLS handshake failed: " + expected);
      }
    }
    co_await sleep_for(100ms);
    viewer.close(0, "");
    relay.close(0, "");
  }());
}

TEST(QuicEndpoint, ApplicationProtocolIsEnforcedInBothDirections) {
  struct Case {
    const char* what;
    std::optional<std::string> client_alpn;  // nullopt: the real "pv/1"
    std::optional<std::string> server_alpn;
    std::string client_error;
  };
  const Case cases[] = {
      {"client offers another protocol", "xx/1", std::nullopt,
       "aborted by peer: transport error 0x178 (TLS alert 120)"},
      {"client offers none", "", std::nullopt, "aborted by peer: transport error 0x178 (TLS alert 120)"},
      {"server selects none", std::nullopt, "",
       "TLS handshake failed: peer did not select the application protocol pv/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_network_test([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = make_endpoint(ex);
      auto client = make_endpoint(ex);
      if (c.client_alpn) client.set_test_knobs({0.0, c.client_alpn, false});
      if (c.server_alpn) server.set_test_knobs({0.0, c.server_alpn, false});
      asio::co_spawn(
          ex,
          [&server]() -> awaitable<void> {
            auto inc = co_await within(5s, server.accept());
            if (!inc || !*inc) co_return;
            auto r = co_await within(5s, (*inc)->accept());
            EXPECT_TRUE(r && !*r) << "the server side must not complete either";
          },
          asio::detached);
      auto r = co_await within(5s, client.dial(addr_of(server), "peer"));
      EXPECT_TRUE(r && !*r);
      if (r && !*r) {
        EXPECT_EQ(r->error().to_string(), c.client_error);
      }
      co_await sleep_for(100ms);
      client.close(0, "");
      server.close(0, "");
    }());
  }
}

TEST(QuicEndpoint, BothRolesShareOneSocketAtOnce) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = make_endpoint(ex);
    auto b = make_endpoint(ex);
    // Each endpoint dials the other and accepts the other's dial, all at the same time.
    auto serve = [](PeerEndpoint& ep) -> awaitable<void> {
      auto c = co_await accept_one(ep);
      auto inner_ex = co_await asio::this_coro::executor;
      if (c) asio::co_spawn(inner_ex, echo_streams(std::move(*c)), asio::detached);
    };
    asio::co_spawn(ex, serve(a), asio::detached);
    asio::co_spawn(ex, serve(b), asio::detached);
    auto a_to_b = a.connect(addr_of(b), "peer");
    auto b_to_a = b.connect(addr_of(a), "peer");
    EXPECT_TRUE(a_to_b && b_to_a);
    if (!a_to_b || !b_to_a) co_return;
    auto ca = co_await within(5s, a_to_b->handshake());
    auto cb = co_await within(5s, b_to_a->handshake());
    EXPECT_TRUE(ca && *ca && cb && *cb);
    if (ca && *ca && cb && *cb) {
      const auto d3 = pattern(20000, 3);
      const auto d4 = pattern(20000, 4);
      auto ok_a = co_await within(5s, echo_once(**ca, d3));
      auto ok_b = co_await within(5s, echo_once(**cb, d4));
      EXPECT_TRUE(ok_a && *ok_a && ok_b && *ok_b);
      EXPECT_EQ(*a.local_addr(), (*cb)->remote_address());
    }
    a.close(0, "");
    b.close(0, "");
  }());
}

TEST(QuicEndpoint, ManyStreamsBeyondTheConcurrentLimit) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    auto client = make_endpoint(ex);
    asio::co_spawn(ex, accept_and_echo(server), asio::detached);
    auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) co_return;
    // 250 streams, 50 at a time: the peer's limit of 100 open streams must be handed back as
    // streams close, or this stalls after the first hundred.
    int ok = 0;
    for (int wave = 0; wave < 5; ++wave) {
      std::vector<BiStream> streams;
      for (int i = 0; i < 50; ++i) {
        auto bi = co_await within(5s, (*conn)->open_bi());
        EXPECT_TRUE(bi && *bi) << "stream " << wave * 50 + i;
        if (!bi || !*bi) co_return;
        auto data = pattern(100 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(wave * 50 + i));
        auto sent = co_await send_frame((*bi)->send, data);
        EXPECT_TRUE(sent);
        auto finished = co_await (*bi)->send.finish();
        EXPECT_TRUE(finished);
        streams.push_back(std::move(**bi));
      }
      for (int i = 0; i < 50; ++i) {
        auto back = co_await within(5s, recv_frame(streams[static_cast<std::size_t>(i)].recv));
        auto data = pattern(100 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(wave * 50 + i));
        if (back && *back && **back == data) ++ok;
        // The echo finished its side too: the stream ends here.
        std::uint8_t extra = 0;
        auto end = co_await within(5s, streams[static_cast<std::size_t>(i)].recv.read_exact({&extra, 1}));
        EXPECT_TRUE(end && !*end && end->error().to_string() == "stream finished early (0 bytes read)");
      }
    }
    EXPECT_EQ(ok, 250);
    client.close(0, "");
    server.close(0, "");
  }(), 90s);  // 250 streams one after another: slow under ASan on a busy machine
}

TEST(QuicEndpoint, LargeFramesArriveIntactUnderFivePercentLoss) {
  run_network_test(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = make_endpoint(ex);
        auto client = make_endpoint(ex);
        server.set_test_knobs({0.05, std::nullopt, false});
        client.set_test_knobs({0.05, std::nullopt, false});
        asio::co_spawn(ex, accept_and_echo(server), asio::detached);
        auto conn = co_await within(10s, client.dial(addr_of(server), "peer"));
        EXPECT_TRUE(conn && *conn) << (conn ? conn->error().to_string() : "timeout");
        if (!conn || !*conn) co_return;
        auto bi = co_await (*conn)->open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return;
        // Frames above the 1.25 MB stream window make the reader return credit mid-frame.
        for (std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{65536}, std::size_t{1}}) {
          auto data = pattern(size, static_cast<std::uint32_t>(size));
          auto sent = co_await within(20s, send_frame(bi->send, data));
          EXPECT_TRUE(sent && *sent);
          auto back = co_await within(20s, recv_frame(bi->recv));
          EXPECT_TRUE(back && *back) << size;
          if (back && *back) {
            EXPECT_TRUE(**back == data) << "frame of " << size << " bytes corrupted";
          }
        }
        auto st = co_await (*conn)->stats();
        EXPECT_GT(st.lost_packets, 0u) << "the loss knob dropped nothing?";
        client.close(0, "");
        server.close(0, "");
      }(),
      60s);
}

// Small writes are appended to a buffer whose earlier bytes ngtcp2 may still be sending or
// retransmitting; loss makes it re-read them while later writes land behind them. Every byte
// must come back as written, whatever mix of write sizes fills the buffers.
TEST(QuicEndpoint, MixedSizeWritesArriveIntactUnderLoss) {
  run_network_test(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = make_endpoint(ex);
        auto client = make_endpoint(ex);
        server.set_test_knobs({0.05, std::nullopt, false});
        client.set_test_knobs({0.05, std::nullopt, false});
        asio::co_spawn(ex, accept_and_echo(server), asio::detached);
        auto conn = co_await within(10s, client.dial(addr_of(server), "peer"));
        EXPECT_TRUE(conn && *conn) << (conn ? conn->error().to_string() : "timeout");
        if (!conn || !*conn) co_return;
        auto bi = co_await (*conn)->open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return;
        std::vector<std::vector<std::uint8_t>> frames;
        std::uint32_t seed = 1;
        for (int round = 0; round < 20; ++round) {
          for (std::size_t size :
               std::initializer_list<std::size_t>{1, 3, 100, 1200, 4000, 4097, 9000, 65535, 65536, 70000, 2, 5000}) {
            frames.push_back(pattern(size, seed++));
          }
        }
        // All frames go out before any echo is read, so the writes pile up behind bytes in flight.
        for (const auto& f : frames) {
          auto sent = co_await within(20s, send_frame(bi->send, f));
          EXPECT_TRUE(sent && *sent);
          if (!sent || !*sent) co_return;
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
          auto back = co_await within(20s, recv_frame(bi->recv));
          EXPECT_TRUE(back && *back) << "frame " << i;
          if (!back || !*back) co_return;
          EXPECT_TRUE(**back == frames[i]) << "frame " << i << " of " << frames[i].size() << " bytes corrupted";
        }
        client.close(0, "");
        server.close(0, "");
      }(),
      60s);
}

TEST(QuicEndpoint, KeepAliveHoldsAnIdleConnectionPastTheIdleTimeout) {
  struct Case {
    const char* keep_alive;
    bool survives;
  };
  // With keep-alive (1 s) shorter than the idle timeout (2 s) the connection lives through 3.5 s
  // of silence; with keep-alive longer than the timeout it times out.
  for (const Case c : {Case{"1", true}, Case{"30", false}}) {
    SCOPED_TRACE(c.keep_alive);
    ScopedEnv keep(keep_alive_variable, c.keep_alive);
    ScopedEnv idle(idle_timeout_variable, "2");
    run_network_test([c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = make_endpoint(ex);
      auto client = make_endpoint(ex);
      asio::co_spawn(
          ex,
          [&server]() -> awaitable<void> {
            auto conn = co_await accept_one(server);
            if (conn) co_await echo_streams(std::move(*conn));
          },
          asio::detached);
      auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
      EXPECT_TRUE(conn && *conn);
      if (!conn || !*conn) co_return;
      co_await sleep_for(3500ms);
      if (c.survives) {
        EXPECT_FALSE((*conn)->close_reason().has_value());
        const auto data = pattern(64, 9);
        auto echoed = co_await within(5s, echo_once(**conn, data));
        EXPECT_TRUE(echoed && *echoed);
      } else {
        auto reason = (*conn)->close_reason();
        EXPECT_TRUE(reason && reason->kind == CloseReason::Kind::timed_out);
        auto bi = co_await (*conn)->open_bi();
        EXPECT_FALSE(bi);
        if (!bi) {
          EXPECT_EQ(bi.error().to_string(), "timed out (idle timeout)");
        }
      }
      client.close(0, "");
      server.close(0, "");
    }());
  }
}

TEST(QuicEndpoint, CloseCodeAndReasonReachThePeer) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    auto client = make_endpoint(ex);
    std::optional<QuicConnection> accepted;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { accepted = co_await accept_one(server); }, asio::detached);
    auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) co_return;
    for (int i = 0; i < 500 && !accepted; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;

    // A task waiting for a stream learns of the close, with the code and reason.
    auto pending = asio::co_spawn(ex, accepted->accept_bi(), asio::use_awaitable);
    (*conn)->close(7, "bye");
    auto stream_err = co_await within(5s, std::move(pending));
    EXPECT_TRUE(stream_err && !*stream_err);
    if (stream_err && !*stream_err) {
      EXPECT_EQ(stream_err->error().to_string(), "closed by peer: 7 (bye)");
    }
    auto seen = co_await within(5s, accepted->closed());
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, CloseReason::Kind::application_closed);
      EXPECT_EQ(seen->code, 7u);
      EXPECT_EQ(seen->reason, "bye");
    }
    auto own = co_await within(5s, (*conn)->closed());
    EXPECT_TRUE(own && own->kind == CloseReason::Kind::locally_closed && own->code == 7u);
    client.close(0, "");
    server.close(0, "");
  }());
}

TEST(QuicEndpoint, ReleasingTheLastHandleClosesTheConnection) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    auto client = make_endpoint(ex);
    std::optional<QuicConnection> accepted;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { accepted = co_await accept_one(server); }, asio::detached);
    {
      auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
      EXPECT_TRUE(conn && *conn);
      if (!conn || !*conn) co_return;
      auto bi = co_await (*conn)->open_bi();  // a stream half keeps the connection too
      EXPECT_TRUE(bi);
      auto copy = **conn;
      conn.reset();
      co_await sleep_for(100ms);
      EXPECT_FALSE(copy.close_reason().has_value());
    }  // the copy and both stream halves go here
    for (int i = 0; i < 500 && !accepted; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto seen = co_await within(5s, accepted->closed());
    EXPECT_TRUE(seen && seen->kind == CloseReason::Kind::application_closed && seen->code == 0u);
    co_await within(5s, client.wait_idle());
    client.close(0, "");
    server.close(0, "");
  }());
}

TEST(QuicEndpoint, IncomingConnectionsWaitInOrderAndCanBeRefused) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    std::vector<PeerEndpoint> clients;
    std::vector<Connecting> dials;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(make_endpoint(ex));
      auto d = clients.back().connect(addr_of(server), "peer");
      EXPECT_TRUE(d);
      if (!d) co_return;
      dials.push_back(std::move(*d));
      co_await sleep_for(50ms);  // arrive before anyone accepts, in order
    }
    std::vector<Incoming> incoming;
    for (int i = 0; i < 3; ++i) {
      auto inc = co_await within(5s, server.accept());
      EXPECT_TRUE(inc && *inc);
      if (!inc || !*inc) co_return;
      EXPECT_EQ((*inc)->remote_address(), addr_of(clients[static_cast<std::size_t>(i)]));
      incoming.push_back(std::move(**inc));
    }
    incoming[1].refuse();
    auto c0 = co_await within(5s, incoming[0].accept());
    EXPECT_TRUE(c0 && *c0);
    auto d0 = co_await within(5s, dials[0].handshake());
    EXPECT_TRUE(d0 && *d0);
    auto d1 = co_await within(5s, dials[1].handshake());
    EXPECT_TRUE(d1);
    if (d1) {
      // The refusal can land before or after the client saw the handshake complete.
      std::string text;
      if (*d1) {
        auto reason = co_await (*d1)->closed();
        text = reason.to_string();
      } else {
        text = d1->error().to_string();
      }
      EXPECT_EQ(text, "aborted by peer: transport error 0x2 (connection refused)");
    }
    // The endpoint closes: waiting for more yields nothing.
    server.close(0, "");
    auto none = co_await within(5s, server.accept());
    EXPECT_TRUE(none && !*none);
    for (auto& c : clients) c.close(0, "");
  }());
}

TEST(QuicEndpoint, AnEndpointRefusingIncomingFailsTheDialBeforeItsHandshakeCompletes) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    server.set_test_knobs({0.0, std::nullopt, true});
    auto refused = make_endpoint(ex);
    auto r = co_await within(5s, refused.dial(addr_of(server), "peer"));
    EXPECT_TRUE(r && !*r) << "the dial must never see the handshake complete";
    if (r && !*r) {
      EXPECT_EQ(r->error().to_string(), "aborted by peer: transport error 0x2 (connection refused)");
    }
    // Nothing was kept for the refused dial: once dials are taken again, the next one is first.
    server.set_test_knobs({});
    auto taken = make_endpoint(ex);
    auto d = taken.connect(addr_of(server), "peer");
    EXPECT_TRUE(d);
    if (!d) co_return;
    auto inc = co_await within(5s, server.accept());
    EXPECT_TRUE(inc && *inc);
    if (inc && *inc) {
      EXPECT_EQ((*inc)->remote_address(), addr_of(taken));
    }
    server.close(0, "");
    refused.close(0, "");
    taken.close(0, "");
  }());
}

TEST(QuicEndpoint, ReadExactFailsWhenTheStreamEndsEarlyOrIsReset) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    auto client = make_endpoint(ex);
    asio::co_spawn(
        ex,
        [&server]() -> awaitable<void> {
          auto conn = co_await accept_one(server);
          if (!conn) co_return;
          auto first = co_await conn->accept_bi();
          if (!first) co_return;
          std::vector<std::uint8_t> three = {1, 2, 3};
          (void)co_await first->send.write_all(three);
          (void)co_await first->send.finish();
          auto second = co_await conn->accept_bi();
          if (!second) co_return;
          second->send.reset(77);
          (void)co_await conn->closed();
        },
        asio::detached);
    auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) co_return;
    std::vector<std::uint8_t> hello = {9};
    auto a = co_await (*conn)->open_bi();
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto wa = co_await a->send.write_all(hello);
    EXPECT_TRUE(wa);
    std::vector<std::uint8_t> buf(10);
    auto r = co_await within(5s, a->recv.read_exact(buf));
    EXPECT_TRUE(r && !*r);
    if (r && !*r) {
      EXPECT_EQ(r->error().to_string(), "stream finished early (3 bytes read)");
    }
    auto b = co_await (*conn)->open_bi();
    EXPECT_TRUE(b);
    if (!b) co_return;
    auto wb = co_await b->send.write_all(hello);
    EXPECT_TRUE(wb);
    auto r2 = co_await within(5s, b->recv.read_exact(buf));
    EXPECT_TRUE(r2 && !*r2);
    if (r2 && !*r2) {
      EXPECT_EQ(r2->error().to_string(), "stream reset by peer: error 77");
    }
    // A wait that is cancelled returns instead of hanging.
    auto c = co_await (*conn)->open_bi();
    EXPECT_TRUE(c);
    auto cancelled = co_await within(200ms, c->recv.read_exact(buf));
    EXPECT_FALSE(cancelled.has_value());
    client.close(0, "");
    server.close(0, "");
  }());
}

awaitable<void> echo_worker(QuicConnection c, int i, std::shared_ptr<std::vector<int>> results,
                            std::shared_ptr<std::atomic<int>> remaining) {
  bool ok = true;
  for (int k = 0; k < 10 && ok; ++k) {
    const auto data = pattern(100000, static_cast<std::uint32_t>(i * 100 + k));
    ok = co_await echo_once(c, data);
  }
  (*results)[static_cast<std::size_t>(i)] = ok ? 1 : 0;
  remaining->fetch_sub(1);
}

TEST(QuicEndpoint, MultiThreadedRuntimeCarriesConcurrentStreams) {
  run_network_test(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = make_endpoint(ex);
        auto client = make_endpoint(ex);
        asio::co_spawn(
            ex,
            [&server]() -> awaitable<void> {
              auto conn = co_await accept_one(server);
              if (conn) co_await echo_streams(std::move(*conn));
            },
            asio::detached);
        auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
        EXPECT_TRUE(conn && *conn);
        if (!conn || !*conn) co_return;
        // Eight tasks on a four-thread pool, each with its own stream.
        auto results = std::make_shared<std::vector<int>>(8, 0);
        auto remaining = std::make_shared<std::atomic<int>>(8);
        for (int i = 0; i < 8; ++i) asio::co_spawn(ex, echo_worker(**conn, i, results, remaining), asio::detached);
        for (int i = 0; i < 1000 && remaining->load() > 0; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(std::accumulate(results->begin(), results->end(), 0), 8);
        client.close(0, "");
        server.close(0, "");
      }(),
      30s, 4);
}

// Round trips on one stream until aborted; counts the completed ones.
awaitable<void> echo_until_aborted(QuicConnection c, std::shared_ptr<std::atomic<int>> trips) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return;
  const auto data = pattern(3000, 7);
  for (;;) {
    if (!co_await send_frame(bi->send, data)) co_return;
    if (!co_await recv_frame(bi->recv)) co_return;
    trips->fetch_add(1);
  }
}

// The rounds of the abort test, then the whole concurrent-stream limit opened at once. Runs as a
// task, so on a strand of its own: asio's `||` inside within() is not safe on a body that several
// threads resume, and the check of the limit needs its bounds (a leaked credit blocks an open).
awaitable<void> abort_rounds_then_open_the_limit(QuicConnection conn) {
  auto ex = co_await asio::this_coro::executor;
  const auto limit = static_cast<std::size_t>(quic_transport_config()->max_concurrent_bidi_streams);
  const int rounds = static_cast<int>(limit);  // four streams a round
  auto trips = std::make_shared<std::atomic<int>>(0);
  std::mt19937 rng(12345);
  int aborted = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(rt::spawn(ex, echo_until_aborted(conn, trips)));
    // Traffic is flowing before the aborts land (a slow machine may need a while to get there).
    const int before = trips->load();
    for (int wait = 0; wait < 2000 && trips->load() == before; ++wait) co_await sleep_for(1ms);
    const bool stalled = trips->load() == before;
    co_await sleep_for(std::chrono::milliseconds(rng() % 4));
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
      auto r = co_await t.join();
      if (!r && r.error().aborted()) ++aborted;
    }
    // A stall is judged by the check below; more rounds would only wait as long again.
    if (stalled) break;
  }
  EXPECT_GT(trips->load(), 0);
  EXPECT_GT(aborted, 0);
  // Every stream of the aborted tasks is gone on both sides: the whole limit opens at once.
  std::vector<BiStream> streams;
  for (std::size_t i = 0; i < limit; ++i) {
    auto bi = co_await within(5s, conn.open_bi());
    if (!bi || !*bi) {
      ADD_FAILURE() << "stream " << i << " of " << limit << " did not open after the aborts";
      break;
    }
    streams.push_back(std::move(**bi));
  }
  const auto data = pattern(3000, 8);
  for (auto& s : streams) {
    auto sent = co_await send_frame(s.send, data);
    EXPECT_TRUE(sent);
  }
  std::size_t echoed = 0;
  for (auto& s : streams) {
    auto back = co_await within(5s, recv_frame(s.recv));
    if (back && *back && **back == data) ++echoed;
  }
  EXPECT_EQ(echoed, limit);
}

// Tasks are aborted while suspended in stream operations whose completions race the abort on
// other threads; nothing may be touched after it is gone (the sanitizer build checks) and every
// task must end as aborted. The aborted tasks' streams add up to four times the peer's
// concurrent-stream limit: each must still close on both sides and hand its credit back, or the
// rounds run dry and the full limit cannot be opened afterwards.
TEST(QuicEndpoint, AbortingTasksInsideStreamOperationsIsSafe) {
  run_network_test(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = make_endpoint(ex);
        auto client = make_endpoint(ex);
        asio::co_spawn(ex, accept_and_echo(server), asio::detached);
        // Plain awaits, not within(): asio's `||` is not safe on a body that several threads resume
        // (the run's own limit bounds the test).
        auto conn = co_await client.dial(addr_of(server), "peer");
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        auto check = rt::spawn(ex, abort_rounds_then_open_the_limit(*conn));
        auto done = co_await check.join();
        EXPECT_TRUE(done) << done.error().to_string();
        client.close(0, "");
        server.close(0, "");
      }(),
      60s, 4);
}

// Server side of the stop test, for two streams in turn: takes one frame, stops its receive half,
// then still answers on its send half, which it finishes on the first stream only (so that one
// closes, while the second stays open in the other direction). Keeps both until the end.
awaitable<void> answer_after_stopping(PeerEndpoint& server) {
  auto conn = co_await accept_one(server);
  if (!conn) co_return;
  std::vector<BiStream> kept;
  for (int k = 0; k < 2; ++k) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    auto frame = co_await recv_frame(bi->recv);
    if (!frame) co_return;
    bi->recv.stop(9);
    auto sent = co_await send_frame(bi->send, *frame);
    EXPECT_TRUE(sent) << "a send half failed after its own receive half was stopped: " << sent.error().to_string();
    if (k == 0) {
      auto finished = co_await bi->send.finish();
      EXPECT_TRUE(finished);
    }
    kept.push_back(std::move(*bi));
  }
  (void)co_await conn->closed();
}

// Writes `data` every millisecond until a write fails; the failure.
awaitable<Error> write_until_refused(QuicSendStream& s, const std::vector<std::uint8_t>& data) {
  for (;;) {
    auto w = co_await s.write_all(data);
    if (!w) co_return w.error();
    co_await sleep_for(1ms);
  }
}

// STOP_SENDING ends only the direction it names: the side that stopped reading can still write
// and finish, and the side that was stopped learns it from its writes, whether the stream has
// closed meanwhile (the stopper finished) or not.
TEST(QuicEndpoint, StoppingAReceiveHalfEndsOnlyThePeersSending) {
  run_network_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = make_endpoint(ex);
    auto client = make_endpoint(ex);
    asio::co_spawn(ex, answer_after_stopping(server), asio::detached);
    auto conn = co_await within(5s, client.dial(addr_of(server), "peer"));
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) co_return;
    for (int k = 0; k < 2; ++k) {
      auto bi = co_await (*conn)->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      const auto data = pattern(3000, static_cast<std::uint32_t>(k));
      auto sent = co_await send_frame(bi->send, data);
      EXPECT_TRUE(sent);
      auto back = co_await within(5s, recv_frame(bi->recv));
      EXPECT_TRUE(back && *back && **back == data) << "stream " << k;
      if (k == 0) {
        std::uint8_t extra = 0;
        auto end = co_await within(5s, bi->recv.read_exact({&extra, 1}));
        EXPECT_TRUE(end && !*end && end->error().to_string() == "stream finished early (0 bytes read)");
      }
      // Writes are taken into the buffer until the stop shows; then they fail.
      auto refused = co_await within(5s, write_until_refused(bi->send, data));
      EXPECT_TRUE(refused.has_value()) << "stream " << k << ": writes never failed after the peer stopped it";
      if (refused) {
        EXPECT_EQ(refused->to_string(), "stream stopped by peer") << "stream " << k;
      }
    }
    client.close(0, "");
    server.close(0, "");
  }());
}

TEST(QuicEndpoint, BuildFailuresNameTheirStep) {
  asio::io_context io;
  // Bound, then refused for want of a runtime: the socket must be closed again.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(probe);
  const udp::endpoint fixed(asio::ip::make_address("127.0.0.1"), ntohs(sin.sin_port));

  auto no_runtime = peer_endpoint_pinned(asio::any_io_executor{}, fixed, Fingerprint{});
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error().to_string(), "no default asynchronous runtime available");

  auto first = peer_endpoint_pinned(io.get_executor(), fixed, Fingerprint{});
  ASSERT_TRUE(first) << first.error().to_string();  // the port was free again
  auto second = peer_endpoint_pinned(io.get_executor(), fixed, Fingerprint{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "bind UDP socket");
  EXPECT_EQ(second.error().root_cause(), "Address already in use");

  auto any = peer_endpoint_pinned(io.get_executor(), {asio::ip::address_v4::any(), 0}, Fingerprint{});
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->local_addr()->address().is_v4());
  EXPECT_NE(any->local_addr()->port(), 0);
  // Dialling an address of the other family fails at once.
  auto v6 = any->connect({asio::ip::make_address("::1"), 4433}, "peer");
  EXPECT_FALSE(v6);
  first = PeerEndpoint{};
  any = PeerEndpoint{};
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace pv::transport
