// One QUIC stream on loopback against kernel TCP with TLS 1.3 (GnuTLS) moving the same bytes in
// the same run, in 64 KiB frames. Prints MiB/s, CPU seconds per GiB (both sides, whole process)
// and the QUIC/TCP ratio. PV_BENCH_QUIC_BYTES sets the amount (default 256 MiB; 1073741824 for
// the full GiB).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/transport/endpoint.h"
#include "pv/transport/pinning.h"

namespace {

namespace asio = boost::asio;
using pv::transport::BiStream;
using pv::transport::PeerEndpoint;
using pv::transport::QuicConnection;

// Every write and read on both transports moves this many bytes at a time.
constexpr std::size_t kFrame = 64 * 1024;

// Only whole frames are counted, because both senders and the QUIC receiver step in kFrame units.
// Example: PV_BENCH_QUIC_BYTES=100000 gives 65536. An unparsable or too-small value (strtoull
// gives 0 for text) falls back to 256 MiB. main calls this again for its summary, so both calls
// see the same value.
std::size_t total_bytes() {
  if (const char* v = std::getenv("PV_BENCH_QUIC_BYTES")) {
    auto n = std::strtoull(v, nullptr, 10);
    if (n >= kFrame) return n / kFrame * kFrame;
  }
  return std::size_t{256} << 20;
}

// User plus system time of the whole process, so both ends of a transfer and every other thread
// are counted together.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// seconds runs from the first frame to the receipt of the one-byte acknowledgement; ok stays false
// unless both ends report success.
struct Measure {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

// Kept for main's summary line and left empty when a benchmark is filtered out, in which case no
// summary is printed.
std::optional<Measure> g_quic;
std::optional<Measure> g_tcp;

// ----- QUIC ------------------------------------------------------------------------------------

asio::awaitable<void> quic_receiver(PeerEndpoint& ep, std::size_t total, bool& ok) {
  auto inc = co_await ep.accept();
  if (!inc) co_return;
  auto conn = co_await inc->accept();
  if (!conn) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  std::vector<std::uint8_t> buf(kFrame);
  for (std::size_t got = 0; got < total; got += kFrame) {
    auto r = co_await bi->recv.read_exact(buf);
    if (!r) co_return;
  }
  std::uint8_t done = 1;
  auto w = co_await bi->send.write_all({&done, 1});
  ok = w.has_value();
  (void)co_await conn->closed();
}

// The clock starts after the dial and stream open, so the handshake is not timed. Stats are
// fetched only after the timing is recorded.
asio::awaitable<void> quic_sender(PeerEndpoint& ep, asio::ip::udp::endpoint to, std::size_t total, Measure& m) {
  auto conn = co_await ep.dial(to, "peer");
  if (!conn) co_return;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return;
  std::vector<std::uint8_t> frame(kFrame, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  for (std::size_t sent = 0; sent < total; sent += kFrame) {
    auto r = co_await bi->send.write_all(frame);
    if (!r) co_return;
  }
  std::uint8_t done = 0;
  // Stops the clock only once the receiver's acknowledgement arrives.
  auto r = co_await bi->recv.read_exact({&done, 1});
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds() - c0;
  m.ok = r.has_value();
  auto st = co_await conn->stats();
  std::fprintf(stderr, "quic: %llu packets sent, %llu lost, rtt %.3f ms, cwnd %llu\n",
               static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.lost_packets),
               std::chrono::duration<double, std::milli>(st.rtt).count(),
               static_cast<unsigned long long>(st.congestion_window));
  conn->close(0, "done");
}

Measure run_quic(std::size_t total) {
  asio::io_context io(2);
  auto lo = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto server = pv::transport::peer_endpoint_pinned(io.get_executor(), lo, pv::transport::Fingerprint{});
  auto client = pv::transport::peer_endpoint_pinned(io.get_executor(), lo, pv::transport::Fingerprint{});
  Measure m;
  if (!server || !client) return m;
  bool received = false;
  auto to = *server->local_addr();
  asio::co_spawn(io, quic_receiver(*server, total, received), asio::detached);
  asio::co_spawn(io, quic_sender(*client, to, total, m), asio::detached);
  // run_for caps a stuck transfer at five minutes instead of hanging the benchmark.
  std::thread second([&] { io.run_for(std::chrono::minutes(5)); });
  std::thread closer([&] {
    // Close the endpoints once the transfer is over so the runtime winds down.
    while (!io.stopped() && m.seconds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sender sets m.seconds before it queries stats and closes the connection; this pause
    // gives those steps time to finish before the endpoints close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->close(0, "");
    client->close(0, "");
  });
  io.run_for(std::chrono::minutes(5));
  second.join();
  closer.join();
  // Success needs both the sender's acknowledgement read and the receiver's acknowledgement write.
  m.ok = m.ok && received;
  return m;
}

// ----- TCP + TLS 1.3 --------------------------------------------------------------------------

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  Cert() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial = 1;
    gnutls_x509_crt_set_serial(crt, &serial, 1);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
    gnutls_x509_crt_set_dn(crt, "CN=bench", nullptr);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  ~Cert() {
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
};

// Takes GnuTLS's normal defaults with every protocol version removed except TLS 1.3.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

Measure run_tcp_tls(std::size_t total) {
  Measure m;
  Cert cert;
  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  gnutls_certificate_allocate_credentials(&server_cred);
  gnutls_certificate_allocate_credentials(&client_cred);
  gnutls_certificate_set_x509_key(server_cred, &cert.crt, 1, cert.key);

  // The listener binds loopback with port 0; getsockname writes the assigned port back into sin,
  // which the client then connects to.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::listen(lfd, 1);

  std::atomic<bool> received{false};
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_priority_set_direct(s, kPriority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server_cred);
    gnutls_transport_set_int(s, fd);
    if (gnutls_handshake(s) == 0) {
      std::vector<std::uint8_t> buf(kFrame);
      std::size_t got = 0;
      // gnutls_record_recv may return less than a frame, so bytes are counted rather than records.
      // Any error or end of stream leaves got short, and received stays false.
      while (got < total) {
        auto n = gnutls_record_recv(s, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::uint8_t done = 1;
      received = got == total && gnutls_record_send(s, &done, 1) == 1;
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(s);
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  // Disables Nagle's algorithm on the client socket, so small trailing writes are sent without
  // waiting for an ACK.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  gnutls_session_t c = nullptr;
  gnutls_init(&c, GNUTLS_CLIENT);
  gnutls_priority_set_direct(c, kPriority, nullptr);
  gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, client_cred);
  gnutls_transport_set_int(c, fd);
  if (gnutls_handshake(c) == 0) {
    std::vector<std::uint8_t> frame(kFrame, 0x5a);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    bool ok = true;
    // record_send may take only part of a frame, so the inner loop resends the remainder. A zero
    // or negative result ends both loops and marks the run failed.
    for (std::size_t sent = 0; sent < total && ok; sent += kFrame) {
      std::size_t off = 0;
      while (off < kFrame) {
        auto n = gnutls_record_send(c, frame.data() + off, kFrame - off);
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    std::uint8_t done = 0;
    // As with QUIC, the clock stops only after the server confirms it received the full amount.
    ok = ok && gnutls_record_recv(c, &done, 1) == 1;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = cpu_seconds() - c0;
    m.ok = ok;
  }
  // Joined before the credentials and listener are freed, because the server thread still uses
  // server_cred and lfd.
  server.join();
  gnutls_deinit(c);
  ::close(fd);
  ::close(lfd);
  gnutls_certificate_free_credentials(server_cred);
  gnutls_certificate_free_credentials(client_cred);
  m.ok = m.ok && received;
  return m;
}

// CPU cost scales to one GiB: 0.5 CPU seconds for 256 MiB gives 0.5 × 1024 / 256 = 2 s/GiB. A
// failed transfer skips the benchmark with an error, and its counters are still set.
void report(benchmark::State& state, const Measure& m, std::size_t total) {
  const double mib = static_cast<double>(total) / (1 << 20);
  state.SetIterationTime(m.seconds);
  state.counters["MiB_per_s"] = m.seconds > 0 ? mib / m.seconds : 0;
  state.counters["cpu_s_per_GiB"] = m.cpu * 1024.0 / mib;
  state.counters["ok"] = m.ok ? 1 : 0;
  if (!m.ok) state.SkipWithError("transfer failed");
}

void BM_QuicOneStreamLoopback(benchmark::State& state) {
  const auto total = total_bytes();
  for (auto _ : state) {
    g_quic = run_quic(total);
    report(state, *g_quic, total);
  }
}

void BM_TcpTls13Loopback(benchmark::State& state) {
  const auto total = total_bytes();
  for (auto _ : state) {
    g_tcp = run_tcp_tls(total);
    report(state, *g_tcp, total);
  }
}

// Benchmarks run in the order they are registered, so TCP runs before QUIC. With one iteration
// each, every result rests on a single transfer.
BENCHMARK(BM_TcpTls13Loopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicOneStreamLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// This main does not use ratio_main's reporter, so its ratio is computed here from the kept
// measurements. Because both moved the same bytes, TCP seconds divided by QUIC seconds equals QUIC
// throughput over TCP throughput. Example: TCP 1.0 s and QUIC 2.0 s give 0.50.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_quic && g_tcp && g_quic->ok && g_tcp->ok && g_quic->seconds > 0 && g_tcp->seconds > 0) {
    const double mib = static_cast<double>(total_bytes()) / (1 << 20);
    std::printf("QUIC %.0f MiB/s, %.2f CPU s/GiB; TCP+TLS %.0f MiB/s, %.2f CPU s/GiB; throughput ratio QUIC/TCP %.2f\n",
                mib / g_quic->seconds, g_quic->cpu * 1024 / mib, mib / g_tcp->seconds, g_tcp->cpu * 1024 / mib,
                g_tcp->seconds / g_quic->seconds);
  }
  return 0;
}
