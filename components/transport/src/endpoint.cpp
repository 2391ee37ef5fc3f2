// The endpoint core: one UDP socket, the connection-ID routing table shared by client-role and
// server-role connections, batched receive (recvmmsg) and send (GSO), the incoming queue, and
// the construction of an endpoint with its self-signed certificate.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pv/base/log.h"
#include "on_strand.h"
#include "quic_internal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace pv::transport {
namespace detail {
namespace {

// Receive batching. With UDP_GRO the kernel hands over a run of equal-size datagrams from one
// sender as one buffer (on loopback: a sender's whole GSO batch, never split into separate
// packets), so a slot must hold the largest UDP payload. Without it a slot holds one datagram.
constexpr std::size_t rx_slots_gro = 16;
// A GRO slot of 65536 bytes holds any UDP payload. Sixteen of them make rx_buf_ 1048576 bytes,
// against 32 × 2048 = 65536 bytes without GRO.
constexpr std::size_t rx_slot_size_gro = 65536;
constexpr std::size_t rx_slots_plain = 32;
// Above max_recv_udp_payload_size; larger datagrams are truncated and dropped.
constexpr std::size_t rx_slot_size_plain = 2048;
// The stack arrays in on_readable are sized for whichever mode is larger, because the mode is
// picked at run time; only the first rx_slots_ entries are used.
constexpr std::size_t rx_slots_max = std::max(rx_slots_gro, rx_slots_plain);
constexpr int rx_rounds = 16;                // recvmmsg calls per wake-up before yielding to other work
constexpr std::size_t rx_answer_every = 32;  // datagrams processed before the connections they touched answer
// The same size is requested for both SO_RCVBUF and SO_SNDBUF. A refusal is ignored, and the
// kernel may adjust the value.
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

}  // namespace

// The posted task holds its own copy of the shared pointer, so the core stays alive until
// handles_released has run on its strand, even after this handle is gone.
EndpointHandle::~EndpointHandle() {
  auto c = core;
  asio::post(c->strand(), [c] { c->handles_released(); });
}

// Picks the receive mode by whether the kernel accepts UDP_GRO, sizes the receive buffer once for
// that mode, and caches the local address in sockaddr form for the ngtcp2 paths built per packet.
// If no random reset secret can be drawn, the process aborts.
EndpointCore::EndpointCore(Strand strand, udp::socket socket, std::shared_ptr<TlsContext> tls_ctx,
                           std::shared_ptr<const ServerCertVerifier> v, std::shared_ptr<const QuicTransportConfig> scfg,
                           std::shared_ptr<const QuicTransportConfig> ccfg)
    : tls(std::move(tls_ctx)),
      verifier(std::move(v)),
      server_cfg(std::move(scfg)),
      client_cfg(std::move(ccfg)),
      strand_(std::move(strand)),
      socket_(std::move(socket)),
      incoming_notify_(strand_),
      idle_notify_(strand_) {
  // Best effort: without GRO every datagram costs its own trip through the receive path.
  int on = 1;
  gro_ = ::setsockopt(socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  rx_slots_ = gro_ ? rx_slots_gro : rx_slots_plain;
  rx_slot_size_ = gro_ ? rx_slot_size_gro : rx_slot_size_plain;
  rx_buf_.resize(rx_slots_ * rx_slot_size_);
  local_ = socket_.local_endpoint();
  std::memcpy(&local_sa_, local_.data(), local_.size());
  local_len_ = static_cast<socklen_t>(local_.size());
  if (gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_.data(), reset_secret_.size()) != 0) std::abort();
}

EndpointCore::~EndpointCore() = default;

// Arms the first readiness wait. It cannot run from the constructor because shared_from_this needs
// an owning shared_ptr, so make_peer_endpoint posts it after construction.
void EndpointCore::start() { arm_receive(); }

// The knobs sit behind a mutex because PeerEndpoint::set_test_knobs calls in directly, off the
// strand, while strand code reads them.
void EndpointCore::set_test_knobs(const EndpointTestKnobs& knobs) {
  std::lock_guard lock(knobs_mu_);
  knobs_ = knobs;
}

EndpointTestKnobs EndpointCore::test_knobs() const {
  std::lock_guard lock(knobs_mu_);
  return knobs_;
}

// Returns true with probability rx_drop_fraction; for example, 0.25 drops about one datagram in
// four. The lock covers only copying the fraction, and a fraction of zero or less never draws a
// number.
bool EndpointCore::drop_for_test() {
  double p = 0;
  {
    std::lock_guard lock(knobs_mu_);
    p = knobs_.rx_drop_fraction;
  }
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(drop_rng_) < p;
}

// Grows and never shrinks, so the returned vector may be larger than size and keeps the capacity
// of the largest request so far.
std::vector<std::uint8_t>& EndpointCore::tx_buffer(std::size_t size) {
  if (tx_buf_.size() < size) tx_buf_.resize(size);
  return tx_buf_;
}

// Keys are raw connection-ID bytes held in a string. Routing a key that is already present
// replaces its connection.
void EndpointCore::route(const std::string& key, const std::shared_ptr<Conn>& c) { routes_[key] = c; }

void EndpointCore::unroute(const std::string& key) { routes_.erase(key); }

void EndpointCore::add_conn(const std::shared_ptr<Conn>& c) { conns_.insert(c); }

// Dropping the last connection wakes wait_idle, then lets the socket close if closing was already
// requested.
void EndpointCore::remove_conn(const std::shared_ptr<Conn>& c) {
  conns_.erase(c);
  if (conns_.empty()) idle_notify_.notify();
  maybe_shutdown();
}

// The socket closes once, when closing has been requested (close_all or handles_released) and no
// connection is left. Whichever of the two happens last triggers it.
void EndpointCore::maybe_shutdown() {
  if (shut_down_ || !conns_.empty() || !closed_flag_.load()) return;
  shut_down_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  incoming_notify_.notify();
  idle_notify_.notify();
}

// Clears the pending queue and wakes its waiter so next_incoming returns nothing. It then asks
// every live connection to close, iterating over a copy so that conns_ may change during the
// close_app calls.
void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  accepting_ = false;
  closed_flag_.store(true, std::memory_order_release);
  incoming_.clear();
  incoming_notify_.notify();
  std::vector<std::shared_ptr<Conn>> all(conns_.begin(), conns_.end());
  for (auto& c : all) c->close_app(code, reason);
  maybe_shutdown();
}

void EndpointCore::handles_released() {
  // Nobody can accept or dial any more: stop taking new connections, close the ones nobody took,
  // and let the socket go once the application's connections are gone.
  accepting_ = false;
  closed_flag_.store(true, std::memory_order_release);
  // The queue is moved out first, so anything close_app does to incoming_ does not disturb the
  // loop. Each pending connection closes with code 0 and an empty reason.
  auto pending = std::move(incoming_);
  incoming_.clear();
  for (auto& c : pending) c->close_app(0, "");
  incoming_notify_.notify();
  maybe_shutdown();
}

// Queued connections are still handed out while any remain. With the queue empty, it returns
// nullopt once accepting has stopped or the socket is shut; otherwise it waits. A wait that
// reports false also ends with nullopt.
asio::awaitable<std::optional<std::shared_ptr<Conn>>> EndpointCore::next_incoming() {
  for (;;) {
    if (!incoming_.empty()) {
      auto c = incoming_.front();
      incoming_.pop_front();
      co_return c;
    }
    if (!accepting_ || shut_down_) co_return std::nullopt;
    const bool woke = co_await incoming_notify_.wait();
    if (!woke) co_return std::nullopt;
  }
}

// Re-checks the set after each wake-up, because a wake-up does not by itself mean the set is
// empty. A wait returning false ends without waiting for the set to empty.
asio::awaitable<void> EndpointCore::wait_idle() {
  while (!conns_.empty()) {
    const bool woke = co_await idle_notify_.wait();
    if (!woke) co_return;
  }
}

// Waits only for readiness, not for an asio receive, so on_readable can drain the socket itself
// with recvmmsg. Any error, including cancellation when the socket closes, ends the receive loop.
void EndpointCore::arm_receive() {
  if (shut_down_) return;
  socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_readable();
  });
}

// Drains up to rx_rounds batches of rx_slots_ buffers and then re-arms. A short batch means the
// socket is empty: with 16 GRO slots, reading 16 buffers goes round again, while reading 5 stops.
void EndpointCore::on_readable() {
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  std::array<mmsghdr, rx_slots_max> msgs{};
  std::array<iovec, rx_slots_max> iov{};
  std::array<sockaddr_storage, rx_slots_max> from{};
  // Each slot has its own control buffer, aligned for cmsghdr and sized for the single int that
  // UDP_GRO reports.
  alignas(cmsghdr) std::array<Control, rx_slots_max> control{};
  std::vector<std::shared_ptr<Conn>> touched;
  std::size_t unanswered = 0;
  // Acknowledgements and window updates for many datagrams go out in one flush, but not for too
  // many: the peer's congestion window is refilled by these answers, so holding them back while
  // a large batch is processed stalls the peer for that long.
  auto answer = [&] {
    for (auto& c : touched) {
      // flush_pending_ marks a connection already listed in touched, so dispatch lists each
      // connection once. Clearing it before flush lets later datagrams list the connection again.
      if (c->flush_pending_) {
        c->flush_pending_ = false;
        c->flush();
      }
    }
    touched.clear();
    unanswered = 0;
  };
  const int fd = socket_.native_handle();
  for (int round = 0; round < rx_rounds && !shut_down_; ++round) {
    for (std::size_t i = 0; i < rx_slots_; ++i) {
      iov[i].iov_base = rx_buf_.data() + i * rx_slot_size_;
      iov[i].iov_len = rx_slot_size_;
      // Headers are rebuilt every round because recvmmsg writes back msg_namelen, msg_controllen
      // and msg_flags.
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = control[i].data();
        msgs[i].msg_hdr.msg_controllen = control[i].size();
      }
    }
    // MSG_DONTWAIT makes an empty socket fail with EAGAIN instead of blocking the strand.
    int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(rx_slots_), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an error the next wake-up may clear
    }
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      auto& m = msgs[k];
      // A datagram longer than its slot comes back truncated and is dropped whole, never parsed.
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      // A coalesced buffer: datagrams of `seg` bytes each, the last one possibly shorter.
      std::size_t seg = m.msg_len;
      for (auto* cm = CMSG_FIRSTHDR(&m.msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&m.msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
          if (size > 0) seg = static_cast<std::size_t>(size);
        }
      }
      const auto* base = static_cast<const std::uint8_t*>(iov[k].iov_base);
      // For example, msg_len 3000 with seg 1200 gives pieces at offsets 0, 1200 and 2400, of 1200,
      // 1200 and 600 bytes. With no GRO control message, seg equals msg_len and the loop runs
      // once.
      for (std::size_t off = 0; off < m.msg_len; off += seg) {
        if (drop_for_test()) continue;
        dispatch(base + off, std::min<std::size_t>(seg, m.msg_len - off), from[k], m.msg_hdr.msg_namelen, touched);
        ++unanswered;
      }
      // Tested once per received buffer, so one coalesced buffer can carry unanswered well past
      // rx_answer_every before the flush.
      if (unanswered >= rx_answer_every) answer();
    }
    answer();
    if (static_cast<std::size_t>(n) < rx_slots_) break;
  }
  // Re-armed even if data may remain after rx_rounds, so other work on the strand gets a turn
  // before the next drain.
  arm_receive();
}

// ngtcp2_pkt_decode_version_cid reads the connection IDs from either header form, using cid_len
// for short headers, and reports an unsupported version on its own.
void EndpointCore::dispatch(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen,
                            std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A version negotiation reply goes out only while accepting, and only for datagrams at least
    // NGTCP2_MAX_UDP_PAYLOAD_SIZE long; shorter ones are dropped silently.
    if (accepting_ && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
      send_version_negotiation(vc, reinterpret_cast<const sockaddr*>(&from), fromlen);
    }
    return;
  }
  if (rv != 0) return;
  // The path points into local_sa_ and the caller's from buffer, which lives only in on_readable's
  // frame, so it is valid for this call only.
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromlen},
                   nullptr};
  // Routing is by destination connection ID alone, so a routed packet reaches its connection
  // whatever address it came from.
  auto it = routes_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != routes_.end()) {
    auto c = it->second;
    c->on_datagram(path, data, len);
    if (!c->flush_pending_) {
      c->flush_pending_ = true;
      touched.push_back(std::move(c));
    }
    return;
  }
  // Only a long-header packet, with its high bit set, can open a connection here.
  if ((data[0] & 0x80) == 0) return;  // a short-header packet for a connection we do not know
  udp::endpoint remote;
  // Protects the copy into udp::endpoint, whose storage has a fixed capacity.
  if (fromlen > remote.capacity()) return;
  std::memcpy(static_cast<void*>(remote.data()), &from, fromlen);
  remote.resize(fromlen);
  accept_new(data, len, remote, path, touched);
}

void EndpointCore::accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                              const ngtcp2_path& path, std::vector<std::shared_ptr<Conn>>& touched) {
  if (!accepting_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Refuses when max_pending_incoming connections are already waiting to be accepted, or when a
  // test knob asks for it.
  if (incoming_.size() >= PeerEndpoint::max_pending_incoming || test_knobs().refuse_incoming) {
    // Refuse without keeping any state for it.
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
    // The reply's destination ID is the client's source ID, and its source ID is the ID the client
    // chose for this side.
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) {
      // Passing seg equal to the length sends a single unsegmented datagram.
      send(path.remote.addr, path.remote.addrlen, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
    return;
  }
  // true selects the server role. The connection is queued for accept and started before its first
  // packet is fed, so the application sees it while the handshake runs.
  auto c = std::make_shared<Conn>(shared_from_this(), true, server_cfg, from);
  if (auto r = c->init_server(hd, test_knobs().alpn_override); !r) {
    pv::log::debug(pv::log::target::transport, "incoming connection set-up failed",
                   {pv::log::field("error", r.error().to_string())});
    return;
  }
  c->start();
  incoming_.push_back(c);
  incoming_notify_.notify();
  // The packet that created the connection reaches it here, and because it is new it goes into
  // touched directly.
  c->on_datagram(path, data, len);
  c->flush_pending_ = true;
  touched.push_back(std::move(c));
}

// Offers only QUIC v1. One random byte fills the unused header bits.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t tolen) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  if (gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1) != 0) return;
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  if (n > 0) send(to, tolen, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// seg is the size of each datagram within data, and len greater than seg means a batch. With GSO
// the batch goes out as one sendmsg carrying UDP_SEGMENT; without it, each segment goes alone
// until the socket blocks.
void EndpointCore::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                        std::size_t seg) {
  if (shut_down_ || !socket_.is_open()) return;
  if (!gso_ && len > seg) {
    // For example, len 2500 with seg 1200 sends 1200, 1200 and 100 bytes.
    for (std::size_t off = 0; off < len && !send_blocked_; off += seg) {
      send(to, tolen, data + off, std::min(seg, len - off), seg);
    }
    return;
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  if (len > seg) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof(seg16));
  }
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Keep the batch and stop producing packets until the socket drains.
      blocked_batch_.assign(data, data + len);
      std::memcpy(&blocked_to_, to, tolen);
      blocked_tolen_ = tolen;
      blocked_seg_ = seg;
      send_blocked_ = true;
      socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_writable();
      });
      return;
    }
    // On a segmented send these errors mean no offload is available. gso_ is switched off for
    // good, and the same batch is resent through the per-segment path.
    if (len > seg && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      gso_ = false;  // no segmentation offload here: send one datagram at a time from now on
      send(to, tolen, data, len, seg);
      return;
    }
    return;  // EMSGSIZE (an MTU probe too large for the path), unreachable peers: the packet counts as lost
  }
}

// A connection is queued at most once, and queued connections flush in arrival order once the
// socket drains.
void EndpointCore::wait_writable(const std::shared_ptr<Conn>& c) {
  if (std::find(waiting_writable_.begin(), waiting_writable_.end(), c) == waiting_writable_.end()) {
    waiting_writable_.push_back(c);
  }
}

// The held batch is sent first. Waiting connections flush only if it went through; if the socket
// blocks again, they stay queued for the next writable wake-up.
void EndpointCore::on_writable() {
  send_blocked_ = false;
  auto batch = std::move(blocked_batch_);
  blocked_batch_.clear();
  send(reinterpret_cast<const sockaddr*>(&blocked_to_), blocked_tolen_, batch.data(), batch.size(), blocked_seg_);
  if (send_blocked_) return;
  auto waiting = std::move(waiting_writable_);
  waiting_writable_.clear();
  for (auto& c : waiting) c->flush();
}

namespace {

// Owns the GnuTLS key and certificate handles and frees whichever were created, on every return
// path of make_peer_endpoint.
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~X509Key() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

// GnuTLS reports failure with negative codes; zero or positive passes.
Result<void> check(int rv, std::string_view what) {
  if (rv < 0) return fail(fmt::format("{}: {}", what, gnutls_strerror(rv)));
  return {};
}

// A self-signed ECDSA P-256 certificate for the DNS name "peer", valid 1975-01-01 to 4096-01-01,
// signed with ecdsa-with-SHA256.
Result<void> generate_certificate(X509Key& k) {
  constexpr std::time_t not_before = 157766400;   // 1975-01-01T00:00:00Z
  constexpr std::time_t not_after = 67090118400;  // 4096-01-01T00:00:00Z
  if (auto r = check(gnutls_x509_privkey_init(&k.key), "key init"); !r) return r;
  if (auto r = check(
          gnutls_x509_privkey_generate(k.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate ECDSA P-256 key");
      !r) {
    return r;
  }
  if (auto r = check(gnutls_x509_crt_init(&k.crt), "certificate init"); !r) return r;
  std::array<std::uint8_t, 16> serial{};
  if (auto r = check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial number"); !r) return r;
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte
  const char* bad = nullptr;
  if (auto r = check(gnutls_x509_crt_set_version(k.crt, 3), "set version"); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_serial(k.crt, serial.data(), serial.size()), "set serial"); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_activation_time(k.crt, not_before), "set validity start"); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_expiration_time(k.crt, not_after), "set validity end"); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_dn(k.crt, "CN=pellwick peer", &bad), "set subject"); !r) return r;
  constexpr std::string_view san = "peer";
  if (auto r = check(gnutls_x509_crt_set_subject_alt_name(k.crt, GNUTLS_SAN_DNSNAME, san.data(),
                                                          static_cast<unsigned>(san.size()), GNUTLS_FSAN_SET),
                     "set subject alternative name");
      !r) {
    return r;
  }
  if (auto r = check(gnutls_x509_crt_set_key(k.crt, k.key), "set key"); !r) return r;
  // Self-signed: the certificate is both subject and issuer, and it is signed with its own key.
  return check(gnutls_x509_crt_sign2(k.crt, k.crt, k.key, GNUTLS_DIG_SHA256, 0), "sign certificate");
}

}  // namespace
}  // namespace detail

// ----- PeerEndpoint ---------------------------------------------------------------------------

using detail::asio::awaitable;
namespace asio = boost::asio;

Result<boost::asio::ip::udp::endpoint> PeerEndpoint::local_addr() const {
  if (!core_) return fail("endpoint not open");
  return core_->local();
}

// A static empty vector lets a reference be returned when there is no core.
const std::vector<std::uint8_t>& PeerEndpoint::certificate_der() const {
  static const std::vector<std::uint8_t> none;
  return core_ ? core_->tls->cert_der : none;
}

// All checks run synchronously, and the connection starts later on its own strand. The address
// family must match the bound socket's, so dialing an IPv4 address from an IPv6-bound socket
// fails.
Result<Connecting> PeerEndpoint::connect(const boost::asio::ip::udp::endpoint& addr, std::string_view server_name) {
  if (!core_ || core_->closed()) return fail("endpoint closed");
  if (addr.protocol() != core_->local().protocol()) {
    return fail(fmt::format("cannot dial {} from a socket bound to {}", addr.address().to_string(),
                            core_->local().address().to_string()));
  }
  if (addr.address().is_unspecified() || addr.port() == 0) {
    return fail(fmt::format("invalid remote address {}:{}", addr.address().to_string(), addr.port()));
  }
  auto c = std::make_shared<detail::Conn>(core_, false, core_->client_cfg, addr);
  if (auto r = c->init_client(server_name, core_->verifier, core_->test_knobs().alpn_override); !r) {
    return fail(std::move(r.error()).context("create QUIC connection"));
  }
  auto h = std::make_shared<detail::ConnHandle>(c);
  // start is posted to the connection's strand rather than called from the caller's thread.
  boost::asio::post(c->strand(), [c] { c->start(); });
  return Connecting(c, h);
}

awaitable<Result<QuicConnection>> PeerEndpoint::dial(boost::asio::ip::udp::endpoint addr, std::string server_name) {
  auto connecting = connect(addr, server_name);
  if (!connecting) co_return tl::unexpected(std::move(connecting.error()));
  co_return co_await connecting->handshake();
}

awaitable<std::optional<Incoming>> PeerEndpoint::accept() {
  if (!core_) co_return std::nullopt;
  auto core = core_;
  // next_incoming runs on the core's strand, where incoming_ is handled. The local copy of core_
  // keeps the core alive while this coroutine waits.
  auto c = co_await detail::on_strand(core->strand(), core->next_incoming());
  if (!c) co_return std::nullopt;
  co_return Incoming(*c, std::make_shared<detail::ConnHandle>(*c));
}

void PeerEndpoint::close(std::uint64_t code, std::string_view reason) {
  if (!core_) return;
  // The reason is copied into a std::string, since the view need not outlive the posted task.
  boost::asio::post(core_->strand(), [c = core_, code, r = std::string(reason)] { c->close_all(code, r); });
}

namespace {
// wait_idle() as a value-returning body, which is what on_strand carries.
awaitable<bool> idle_then_true(std::shared_ptr<detail::EndpointCore> core) {
  co_await core->wait_idle();
  co_return true;
}
}  // namespace

awaitable<void> PeerEndpoint::wait_idle() {
  if (!core_) co_return;
  auto core = core_;
  co_await detail::on_strand(core->strand(), idle_then_true(core));
}

void PeerEndpoint::set_test_knobs(const EndpointTestKnobs& knobs) {
  if (core_) core_->set_test_knobs(knobs);
}

awaitable<Result<QuicConnection>> Connecting::handshake() {
  if (!conn_) co_return fail("no connection");
  auto c = conn_;
  // Waits on the connection's strand until it is established; a failure is passed up unchanged.
  auto r = co_await detail::on_strand(c->strand(), c->wait_established());
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return QuicConnection(conn_, handle_);
}

boost::asio::ip::udp::endpoint Connecting::remote_address() const {
  return conn_ ? conn_->remote() : boost::asio::ip::udp::endpoint{};
}

// Closes with CONNECTION_REFUSED on the strand and drops both references at once. Afterwards
// remote_address returns an empty endpoint and accept fails.
void Incoming::refuse() {
  if (!conn_) return;
  boost::asio::post(conn_->strand(), [c = conn_] { c->close_transport(NGTCP2_CONNECTION_REFUSED, ""); });
  conn_.reset();
  handle_.reset();
}

awaitable<Result<QuicConnection>> Incoming::accept() {
  if (!conn_) co_return fail("no connection");
  auto c = conn_;
  auto r = co_await detail::on_strand(c->strand(), c->wait_established());
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return QuicConnection(conn_, handle_);
}

boost::asio::ip::udp::endpoint Incoming::remote_address() const {
  return conn_ ? conn_->remote() : boost::asio::ip::udp::endpoint{};
}

// Builds a fresh self-signed certificate and the TLS credentials and priority, then the bound
// socket, then the core on a new strand. The socket is bound before the executor is checked, so
// that failure path closes the fd itself.
Result<PeerEndpoint> make_peer_endpoint(const boost::asio::any_io_executor& executor,
                                        const boost::asio::ip::udp::endpoint& bind,
                                        std::shared_ptr<const ServerCertVerifier> verifier) {
  // The TLS stack's process-wide state, set up once however many endpoints start at once.
  static std::once_flag tls_once;
  std::call_once(tls_once, [] { (void)gnutls_global_init(); });

  auto tls = std::make_shared<detail::TlsContext>();
  detail::X509Key key;
  if (auto r = detail::generate_certificate(key); !r)
    return fail(std::move(r.error()).context("generate self-signed cert"));
  gnutls_datum_t der{};
  if (auto r = detail::check(gnutls_x509_crt_export2(key.crt, GNUTLS_X509_FMT_DER, &der), "export certificate"); !r) {
    return fail(std::move(r.error()).context("generate self-signed cert"));
  }
  // The DER bytes are kept in the TLS context. GnuTLS allocated der.data, so it is released with
  // gnutls_free.
  tls->cert_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  if (auto r = detail::check(gnutls_certificate_allocate_credentials(&tls->server_cred), "allocate credentials"); !r) {
    return fail(std::move(r.error()).context("install certificate in TLS server configuration"));
  }
  if (auto r = detail::check(gnutls_certificate_set_x509_key(tls->server_cred, &key.crt, 1, key.key),
                             "set certificate and key");
      !r) {
    return fail(std::move(r.error()).context("install certificate in TLS server configuration"));
  }
  // QUIC carries TLS 1.3 only; GnuTLS then picks the cipher suites QUIC defines.
  const char* bad = nullptr;
  if (auto r = detail::check(gnutls_priority_init(&tls->priority,
                                                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                                  "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                                  &bad),
                             "priority");
      !r) {
    return fail(std::move(r.error()).context("build QUIC server crypto configuration"));
  }
  auto server_cfg = quic_transport_config();
  // Client credentials get no certificate of their own here; the verifier passed to init_client
  // judges the peer.
  if (auto r = detail::check(gnutls_certificate_allocate_credentials(&tls->client_cred), "allocate credentials"); !r) {
    return fail(std::move(r.error()).context("build QUIC client crypto configuration"));
  }
  auto client_cfg = quic_transport_config();

  const int family = bind.protocol().family();
  // Non-blocking mode backs the MSG_DONTWAIT calls and readiness waits in the core.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(std::strerror(errno)).context("bind UDP socket"));
  if (::bind(fd, bind.data(), static_cast<socklen_t>(bind.size())) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(std::strerror(err)).context("bind UDP socket"));
  }
  if (!executor) {
    ::close(fd);
    return fail("no default asynchronous runtime available");
  }
  // Best effort: bigger buffers for bursts, DF set so MTU probes are honest (kernel PMTU cache ignored).
  int buf = detail::socket_buffer_bytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  if (family == AF_INET) {
    int v = IP_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
  } else {
    int v = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
  }
  // fd_owned tracks who must close the descriptor: once the asio socket has adopted it, the socket
  // closes it if a later step throws.
  bool fd_owned = true;
  try {
    detail::Strand strand = boost::asio::make_strand(executor);
    boost::asio::ip::udp::socket socket(strand, bind.protocol(), fd);
    fd_owned = false;
    auto core = std::make_shared<detail::EndpointCore>(strand, std::move(socket), tls, std::move(verifier),
                                                       std::move(server_cfg), std::move(client_cfg));
    boost::asio::post(strand, [core] { core->start(); });
    PeerEndpoint ep;
    ep.core_ = core;
    // When the last copy of this handle goes, its destructor posts handles_released, which stops
    // accepting and lets the socket close.
    ep.handle_ = std::make_shared<detail::EndpointHandle>(core);
    return ep;
  } catch (const std::exception& e) {
    if (fd_owned) ::close(fd);
    return fail(Error(e.what()).context("create peer endpoint"));
  }
}

}  // namespace pv::transport
