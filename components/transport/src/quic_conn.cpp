// One QUIC connection on ngtcp2 0.12 + GnuTLS: handshake, streams with their send and receive
// buffers, the write loop with GSO batches, timers and the close sequence.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "pv/base/log.h"
#include "on_strand.h"
#include "quic_internal.h"

namespace pv::transport {
namespace detail {
namespace {

// Stream bytes live in chunks of this capacity, in both directions. Chunks of exactly this size go
// back to a per-connection pool instead of the heap: a bulk transfer frees and takes one chunk per
// 64 KiB, and handing that memory back to the system only to fault it in again costs more than
// the copy itself.
constexpr std::size_t chunk_capacity = 64 * 1024;
constexpr std::size_t small_chunk_capacity = 4 * 1024;  // first chunk of a stream that writes little
constexpr std::size_t chunk_pool_limit = 16;            // pooled chunks per connection (1 MiB)
constexpr std::size_t send_step_limit = 256 * 1024;     // largest copy per write step
constexpr std::size_t max_burst_packets = 64;           // packets per burst before asking pacing again
constexpr std::size_t max_flush_rounds = 4;             // bursts per flush before other work may run
// Pacing waits up to this long are spent yielding on the strand instead of on the timer.
constexpr ngtcp2_duration pacing_yield_limit = 500 * NGTCP2_MICROSECONDS;
constexpr std::size_t max_gso_bytes = 65000;  // one GSO send stays within one IP datagram
constexpr std::uint8_t alert_no_application_protocol = 120;

// ngtcp2 hands back the user_data pointer given when the connection was created, which init_client
// and init_server set to the Conn itself.
Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// Serves both as ngtcp2's random callback and as the source of the bytes of every connection ID
// made here.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  // A failing system random source must never yield predictable packet fields.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

// The trampolines below forward ngtcp2 callbacks to the Conn; a nonzero return such as
// NGTCP2_ERR_CALLBACK_FAILURE makes the ngtcp2 call that triggered the callback fail.
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_completed(); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return conn_of(ud)->on_recv_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return conn_of(ud)->on_acked(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return conn_of(ud)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  return conn_of(ud)->on_stream_close(id);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return conn_of(ud)->on_stream_reset(id, code);
}
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) { return conn_of(ud)->on_extend_streams(); }
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return conn_of(ud)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return conn_of(ud)->on_remove_cid(cid); }
int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return conn_of(ud)->on_stateless_reset();
}

// Client and server differ only in the initial-packet callbacks: the server handles the client's
// Initial, while the client creates its own Initial and handles Retry. The rest are ngtcp2's
// GnuTLS crypto helpers and the Conn trampolines above.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  // No stream_stop_sending: ngtcp2 0.12 calls it when our own STOP_SENDING goes out, not when the
  // peer's arrives. Taken for the peer's, it cancelled the FIN of every stream whose receive half
  // was released first; such streams never closed and their stream credit never came back.
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.recv_stateless_reset = stateless_reset_cb;
  return cb;
}

// ngtcp2's crypto helpers reach the ngtcp2_conn from a GnuTLS session through the conn_ref_ that
// init_tls stores as the session pointer.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->ngconn(); }

// The session pointer is the conn_ref_ set in init_tls, whose user_data is the Conn.
Conn* conn_of_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Conn*>(ref->user_data);
}

// A nonzero result fails the handshake; verify_peer_certificate records the cause in tls_failure_
// for the close reason.
int verify_cb(gnutls_session_t session) { return conn_of_session(session)->verify_peer_certificate(session); }

// Server side: GnuTLS's mandatory-ALPN flag lets a ClientHello without any ALPN extension
// through, so the selection is checked once the ClientHello has been processed.
int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
  // Only alpn_pv1 is accepted as the selected protocol.
  if (got != alpn_pv1) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Used when another ALPN was configured: it only requires that some protocol was selected, and the
// server's list holds just that one protocol.
int client_hello_hook_override(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  return gnutls_alpn_get_selected_protocol(session, &selected) != 0 ? GNUTLS_E_NO_APPLICATION_PROTOCOL : 0;
}

// Connection IDs are used as raw byte strings for the endpoint's routing table.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = cid_len;
  rand_cb(cid.data, cid_len, nullptr);
  return cid;
}

std::string transport_error_name(std::uint64_t code) {
  // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x178 gives "TLS alert 120".
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("TLS alert {}", code - 0x100);
  switch (code) {
    case 0x0:
      return "no error";
    case 0x1:
      return "internal error";
    case 0x2:
      return "connection refused";
    case 0x3:
      return "flow control error";
    case 0x4:
      return "stream limit error";
    case 0x5:
      return "stream state error";
    case 0x6:
      return "final size error";
    case 0x7:
      return "frame encoding error";
    case 0x8:
      return "transport parameter error";
    case 0x9:
      return "connection id limit error";
    case 0xa:
      return "protocol violation";
    case 0xb:
      return "invalid token";
    case 0xc:
      return "application error";
    case 0xd:
      return "crypto buffer exceeded";
    case 0xe:
      return "key update error";
    case 0xf:
      return "aead limit reached";
    default:
      return "unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

asio::awaitable<bool> Notifier::wait() {
  // The timer's outcome is ignored; only the coroutine's cancellation state tells a real wake-up
  // from the caller being cancelled, so false means cancelled.
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

TlsContext::~TlsContext() {
  if (server_cred != nullptr) gnutls_certificate_free_credentials(server_cred);
  if (client_cred != nullptr) gnutls_certificate_free_credentials(client_cred);
  if (priority != nullptr) gnutls_priority_deinit(priority);
}

// Runs app_released on the strand, closing the connection with application code 0; the captured
// pointer keeps the Conn alive until that has run.
ConnHandle::~ConnHandle() {
  auto c = conn;
  asio::post(c->strand(), [c] { c->app_released(); });
}

Conn::Conn(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const QuicTransportConfig> cfg,
           const udp::endpoint& remote)
    : ep_(ep),
      strand_(ep->strand()),
      server_(server),
      cfg_(std::move(cfg)),
      tls_ctx_(ep->tls),
      remote_(remote),
      established_(strand_),
      stream_credit_(strand_),
      incoming_stream_(strand_),
      closed_(strand_),
      send_space_(strand_),
      timer_(strand_) {
  // Both addresses are copied into storage owned by the Conn, which the ngtcp2_path structures
  // built in init_client and init_server point to.
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  const auto& local = ep->local();
  std::memcpy(&local_sa_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
}

Conn::~Conn() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

// Fills ngtcp2's defaults first and then overrides only the values the configuration controls;
// durations are converted to ngtcp2's nanosecond counts.
void Conn::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(cfg_->initial_rtt).count());
  s.cc_algo = cfg_->cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_RENO;
  s.max_tx_udp_payload_size = cfg_->max_udp_payload_size;
  s.no_pmtud = cfg_->mtu_discovery ? 0 : 1;
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(cfg_->handshake_timeout).count());
  s.max_window = 0;  // fixed windows: the credit is what the table says, not auto-tuned
  s.max_stream_window = 0;
  p.initial_max_stream_data_bidi_local = cfg_->stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg_->stream_receive_window;
  p.initial_max_stream_data_uni = cfg_->stream_receive_window;
  // Connection-wide receive credit, next to the per-stream windows above.
  p.initial_max_data = cfg_->receive_window;
  p.initial_max_streams_bidi = cfg_->max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg_->max_concurrent_uni_streams;
  p.max_idle_timeout = cfg_->max_idle_timeout_ns();
  p.max_udp_payload_size = cfg_->max_recv_udp_payload_size;
}

// Must run after ngtcp2_conn_client_new or ngtcp2_conn_server_new, since it hands tls_ to conn_ at
// its end; init_client and init_server call it last.
Result<void> Conn::init_tls(bool server, const std::optional<std::string>& alpn_override) {
  alpn_ = alpn_override.value_or(std::string(alpn_pv1));
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  int rv = gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(fmt::format("gnutls_init: {}", gnutls_strerror(rv)));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return fail("configure TLS session for QUIC");
  rv = gnutls_priority_set(tls_, tls_ctx_->priority);
  if (rv != 0) return fail(fmt::format("gnutls_priority_set: {}", gnutls_strerror(rv)));
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server ? tls_ctx_->server_cred : tls_ctx_->client_cred);
  if (rv != 0) return fail(fmt::format("gnutls_credentials_set: {}", gnutls_strerror(rv)));
  // An empty override turns ALPN off entirely: no protocol is offered, and neither the server hook
  // nor on_handshake_completed checks one.
  if (!alpn_.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    rv = gnutls_alpn_set_protocols(tls_, &proto, 1,
                                   GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
    if (rv != 0) return fail(fmt::format("gnutls_alpn_set_protocols: {}", gnutls_strerror(rv)));
    if (server) {
      // The strict hook is used for the default protocol and the looser one for an override.
      gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                         alpn_ == alpn_pv1 ? client_hello_hook : client_hello_hook_override);
    }
  }
  if (!server) {
    // Client sessions check the server certificate through verify_cb, which hands it to verifier_.
    gnutls_session_set_verify_function(tls_, verify_cb);
    boost::system::error_code ec;
    (void)asio::ip::make_address(server_name_, ec);
    if (ec && !server_name_.empty()) {  // SNI carries DNS names only
      rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
      if (rv != 0) return fail(fmt::format("gnutls_server_name_set: {}", gnutls_strerror(rv)));
    }
  }
  conn_ref_.get_conn = get_conn_cb;
  // user_data points at this Conn, which is how conn_of_session and get_conn_cb find it from a
  // GnuTLS session.
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

Result<void> Conn::init_client(std::string_view server_name, std::shared_ptr<const ServerCertVerifier> verifier,
                               const std::optional<std::string>& alpn_override) {
  // Set before init_tls, which reads server_name_ for SNI; verify_peer_certificate later uses both
  // values.
  server_name_ = std::string(server_name);
  verifier_ = std::move(verifier);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  auto scid = random_cid();
  // The client chooses a random destination ID for its first Initial; the server answers with an
  // ID of its own.
  auto dcid = random_cid();
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  auto callbacks = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return fail(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(conn_, cfg_->keep_alive_ns());
  // At first only the client's own source ID routes incoming packets here; further IDs come
  // through on_new_cid.
  routes_.push_back(cid_key(scid.data, scid.datalen));
  return init_tls(false, alpn_override);
}

Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const std::optional<std::string>& alpn_override) {
  auto ep = ep_.lock();
  if (!ep) return fail("endpoint closed");
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  auto scid = random_cid();
  params.original_dcid = hd.dcid;
  // If generating the token fails, the stateless reset token parameter is simply left out.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret(),
                                                   ep->reset_secret_len(), &scid) == 0) {
    params.stateless_reset_token_present = 1;
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  auto callbacks = make_callbacks(true);
  int rv =
      ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) return fail(fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(conn_, cfg_->keep_alive_ns());
  // Both the ID the client chose and the new server ID route to this Conn, because the client
  // keeps using the first until it learns the second.
  routes_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  routes_.push_back(cid_key(scid.data, scid.datalen));
  return init_tls(true, alpn_override);
}

// Registers the Conn and its routes with the endpoint so that datagrams reach it; a client then
// flushes to send its first Initial, while a server waits for the client's packets.
void Conn::start() {
  auto ep = ep_.lock();
  if (!ep || ep->closed()) {
    // Started on a closed endpoint, the Conn ends at once as locally closed and is never routed.
    set_reason({CloseReason::Kind::locally_closed, 0, "endpoint closed"});
    finish_now();
    return;
  }
  auto self = shared_from_this();
  ep->add_conn(self);
  for (const auto& k : routes_) ep->route(k, self);
  if (!server_) flush();
}

void Conn::add_route(const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  routes_.push_back(key);
  // The key is kept in routes_ even without an endpoint, so finish_now and on_remove_cid see every
  // ID.
  if (auto ep = ep_.lock()) ep->route(key, shared_from_this());
}

// Callable from any thread: the snapshot is guarded by reason_mu_, while reason_ itself is written
// without the lock.
std::optional<CloseReason> Conn::close_reason_snapshot() const {
  std::lock_guard lock(reason_mu_);
  return reason_snapshot_;
}

// The first reason wins and later calls are ignored, so, for example, the reset kind recorded by
// on_stateless_reset survives whatever ending follows it.
void Conn::set_reason(CloseReason r) {
  if (reason_) return;
  reason_ = r;
  std::lock_guard lock(reason_mu_);
  reason_snapshot_ = std::move(r);
}

Result<void> Conn::ended_error() const {
  if (reason_) return fail(reason_->to_error());
  return fail("connection closed");
}

// Wakes every waiter so that each one rechecks state_; it is called on every change that ends or
// winds down the connection.
void Conn::notify_all() {
  established_.notify();
  stream_credit_.notify();
  incoming_stream_.notify();
  closed_.notify();
  send_space_.notify();
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
}

// ----- receiving -----------------------------------------------------------------------------

void Conn::on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  // After draining or closing ends, or once conn_ is gone, incoming datagrams are ignored.
  if (state_ == State::closed || state_ == State::draining || conn_ == nullptr) return;
  ++pkts_recv_;
  if (state_ == State::closing) {
    // Answer with the close again, less and less often (1st, 2nd, 4th, 8th… packet).
    ++close_pkt_budget_;
    // The bit test is true only when the count is a power of two. close_pkt_ is empty when
    // start_close could not build a close packet, and then nothing is resent.
    if ((close_pkt_budget_ & (close_pkt_budget_ - 1)) == 0 && !close_pkt_.empty()) {
      if (auto ep = ep_.lock()) {
        ep->send(reinterpret_cast<const sockaddr*>(&remote_sa_), remote_len_, close_pkt_.data(), close_pkt_.size(),
                 close_pkt_.size());
      }
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  // Any error, including the peer's close, goes through handle_error, which decides how the
  // connection ends.
  if (rv != 0) handle_error(rv);
}

// Draining and the silent endings (dropped connection, idle timeout, handshake timeout) send
// nothing; every other error sends a CONNECTION_CLOSE through start_close, with a code and text
// for CloseReason.
void Conn::handle_error(int rv) {
  if (state_ == State::closed) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_reason({CloseReason::Kind::transport_error, 0, "connection dropped"});
      finish_now();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      set_reason({CloseReason::Kind::timed_out, 0, "idle timeout"});
      finish_now();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_reason({CloseReason::Kind::timed_out, 0, "handshake timed out"});
      finish_now();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  CloseReason r{CloseReason::Kind::transport_error, 0, {}};
  // A TLS alert becomes transport code 0x100 plus the alert, so alert 40 gives 0x128; the text
  // prefers the cause the callbacks stored in tls_failure_.
  if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    r.code = 0x100u + alert;
    r.reason = tls_failure_.value_or(fmt::format("TLS handshake failed (alert {})", alert));
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && tls_failure_) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert_no_application_protocol, nullptr, 0);
    r.code = 0x100u + alert_no_application_protocol;
    r.reason = *tls_failure_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    r.code = ce.error_code;
    r.reason = ngtcp2_strerror(rv);
  }
  start_close(ce, std::move(r));
}

// Enters the closing period: records the reason, builds the CONNECTION_CLOSE once, keeps it in
// close_pkt_ for on_datagram to resend, and lets the timer call finish_now afterwards.
void Conn::start_close(const ngtcp2_connection_close_error& ce, CloseReason reason) {
  if (state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  set_reason(std::move(reason));
  auto ep = ep_.lock();
  // Without the ngtcp2 connection or the endpoint no packet can be sent, so the Conn ends at once.
  if (conn_ == nullptr || !ep) {
    finish_now();
    return;
  }
  // ngtcp2 will not write a close while it is already closing or draining; close_pkt_ then stays
  // empty.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<std::uint8_t> buf(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce, now_ts());
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      close_pkt_ = std::move(buf);
      ep->send(reinterpret_cast<const sockaddr*>(&remote_sa_), remote_len_, close_pkt_.data(), close_pkt_.size(),
               close_pkt_.size());
      ++pkts_sent_;
    }
  }
  state_ = State::closing;
  notify_all();
  // The closing period lasts three probe timeouts, then the state goes.
  armed_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(armed_)));
  // The weak pointer lets the Conn go away before the timer fires, and finish_now cancels timer_,
  // whose handler then sees an error and does nothing.
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->finish_now();
  });
}

// The type of the peer's close picks the reason kind; while draining nothing is sent, and the
// state is dropped after three probe timeouts.
void Conn::enter_draining() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  std::string text(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    set_reason({CloseReason::Kind::application_closed, ce.error_code, std::move(text)});
  } else {
    set_reason({CloseReason::Kind::connection_closed, ce.error_code, std::move(text)});
  }
  state_ = State::draining;
  notify_all();
  armed_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(armed_)));
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->finish_now();
  });
}

// Final step of every ending, and idempotent through state_. It unroutes the IDs so no more
// datagrams arrive, drops unsent stream data, wakes all waiters and frees the ngtcp2 and GnuTLS
// objects; the null conn_ is what other methods test before touching ngtcp2.
void Conn::finish_now() {
  if (state_ == State::closed) return;
  if (!reason_) set_reason({CloseReason::Kind::locally_closed, 0, {}});
  state_ = State::closed;
  // self keeps the Conn alive while remove_conn drops the endpoint's reference, in case that was
  // the last one.
  auto self = shared_from_this();
  if (auto ep = ep_.lock()) {
    for (const auto& k : routes_) ep->unroute(k);
    routes_.clear();
    ep->remove_conn(self);
  }
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->send_chunks.clear();
  }
  send_queue_.clear();
  buffered_send_ = 0;
  notify_all();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
}

// Ignored once closing has begun, so only the first close's code and reason reach the peer.
void Conn::close_app(std::uint64_t code, std::string_view reason) {
  if (state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  start_close(ce, {CloseReason::Kind::locally_closed, code, std::string(reason)});
}

void Conn::close_transport(std::uint64_t code, std::string_view reason) {
  if (state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error(&ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                    reason.size());
  start_close(ce, {CloseReason::Kind::locally_closed, code, std::string(reason)});
}

// Dropping the last connection handle closes with application code 0 and an empty reason.
void Conn::app_released() { close_app(0, ""); }

// ----- callbacks -----------------------------------------------------------------------------

int Conn::on_handshake_completed() {
  // The client checks the server's ALPN choice itself; the failure becomes a callback error that
  // handle_error turns into a no_application_protocol close.
  if (!server_ && !alpn_.empty()) {
    gnutls_datum_t selected{};
    bool ok = gnutls_alpn_get_selected_protocol(tls_, &selected) == 0 &&
              std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn_;
    if (!ok) {
      tls_failure_ = fmt::format("peer did not select the application protocol {}", alpn_);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  state_ = State::established;
  established_.notify();
  return 0;
}

// Only the first certificate, the end-entity one, is handed to verifier_; any failure text is kept
// in tls_failure_ for the close reason.
int Conn::verify_peer_certificate(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    tls_failure_ = "server presented no certificate";
    return -1;
  }
  if (!verifier_) {
    tls_failure_ = "no certificate verifier";
    return -1;
  }
  auto r = verifier_->verify_server_cert(std::span<const std::uint8_t>(certs[0].data, certs[0].size), server_name_);
  if (!r) {
    tls_failure_ = r.error().to_string();
    return -1;
  }
  return 0;
}

std::shared_ptr<StreamState> Conn::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// emplace leaves an existing entry untouched, so an id already present keeps its old state in the
// map while the new state is still returned.
std::shared_ptr<StreamState> Conn::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id, strand_);
  streams_.emplace(id, s);
  return s;
}

// Returns an empty vector with reserved space: a want up to 4 KiB gets a fresh 4 KiB reservation,
// a larger want reuses a pooled 64 KiB chunk or reserves a new one. A 100-byte write thus gets 4
// KiB and a 10 KiB write gets 64 KiB.
std::vector<std::uint8_t> Conn::take_chunk(std::size_t want) {
  std::vector<std::uint8_t> v;
  if (want <= small_chunk_capacity) {
    v.reserve(small_chunk_capacity);
  } else if (!chunk_pool_.empty()) {
    v = std::move(chunk_pool_.back());
    chunk_pool_.pop_back();
  } else {
    v.reserve(chunk_capacity);
  }
  return v;
}

void Conn::give_chunk(std::vector<std::uint8_t>&& v) {
  // Only chunks of exactly chunk_capacity return to the pool, at most chunk_pool_limit of them;
  // chunks of any other capacity are freed.
  if (v.capacity() != chunk_capacity || chunk_pool_.size() >= chunk_pool_limit) return;
  v.clear();
  chunk_pool_.push_back(std::move(v));
}

int Conn::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto s = stream(id);
  if (!s || s->discard) {
    // Nobody reads this stream: hand the credit straight back so the connection never stalls.
    if (len > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      // When receive_window is at max_quic_varint the connection credit is left as it is and only
      // the stream's credit is extended.
      if (cfg_->receive_window < max_quic_varint) ngtcp2_conn_extend_max_offset(conn_, len);
    }
    return 0;
  }
  if (len > 0) {
    // Appends into the last chunk while it has room, otherwise starts a 64 KiB chunk; a delivery
    // larger than that still goes into one chunk, which then grows past chunk_capacity and is
    // freed rather than pooled later.
    if (s->recv_chunks.empty() || s->recv_chunks.back().size() + len > s->recv_chunks.back().capacity()) {
      s->recv_chunks.push_back(take_chunk(chunk_capacity));
    }
    auto& back = s->recv_chunks.back();
    back.insert(back.end(), data, data + len);
    s->recv_buffered += len;
  }
  // The FIN only marks the end; read_exact reports it once the buffered bytes are used up.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  s->readable.notify();
  return 0;
}

// Frees whole chunks whose every byte is acknowledged: chunks_base is the stream offset of the
// front chunk, so a chunk ends at chunks_base plus its size. With 64 KiB chunks from offset 0, an
// ack ending at 100000 frees the first (65536 is at most 100000) but not the second, whose bytes
// ngtcp2 may still point into.
int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = stream(id);
  if (!s) return 0;
  const auto end = offset + len;
  const bool was_full = buffered_send_ >= cfg_->send_window;
  while (!s->send_chunks.empty() && s->chunks_base + s->send_chunks.front().size() <= end) {
    const auto size = s->send_chunks.front().size();
    s->chunks_base += size;
    buffered_send_ -= std::min<std::uint64_t>(buffered_send_, size);
    give_chunk(std::move(s->send_chunks.front()));
    s->send_chunks.pop_front();
    // Keeps sent_chunk indexing the same chunk after the front one is removed.
    if (s->sent_chunk > 0) --s->sent_chunk;
  }
  // Writers are woken only when buffered_send_ drops back under send_window, not on every
  // acknowledgement.
  if (was_full && buffered_send_ < cfg_->send_window) send_space_.notify();
  return 0;
}

int Conn::on_stream_open(std::int64_t id) {
  auto s = add_stream(id);
  if (ngtcp2_is_bidi_stream(id) != 0) {
    incoming_bidi_.push_back(id);
    incoming_stream_.notify();
  } else {
    s->discard = true;  // this protocol has no unidirectional streams; their bytes are dropped
  }
  return 0;
}

int Conn::on_stream_close(std::int64_t id) {
  auto s = stream(id);
  if (!s) return 0;
  // Loss counts of closed streams are kept here because stats() can only ask ngtcp2 about streams
  // still in streams_.
  lost_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn_, id);
  s->closed = true;
  // A sending side that closed before our FIN or reset went out was reset by ngtcp2 on the
  // peer's STOP_SENDING.
  const bool sends = ngtcp2_is_bidi_stream(id) != 0 || ngtcp2_conn_is_local_stream(conn_, id) != 0;
  if (sends && !s->fin_sent && !s->reset_sent) s->stopped_by_peer = true;
  // Unacknowledged bytes of the closed stream no longer count against send_window, and their
  // chunks go back to the pool where they fit.
  for (auto& c : s->send_chunks) {
    buffered_send_ -= std::min<std::uint64_t>(buffered_send_, c.size());
    give_chunk(std::move(c));
  }
  s->send_chunks.clear();
  s->readable.notify();
  s->writable.notify();
  send_space_.notify();
  // Handles still hold the StreamState, whose closed flag tells their operations that the stream
  // ended.
  streams_.erase(id);
  if (ngtcp2_conn_is_local_stream(conn_, id) == 0) {
    // ngtcp2 does not give stream credit back by itself.
    if (ngtcp2_is_bidi_stream(id) != 0) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  return 0;
}

int Conn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto s = stream(id)) {
    s->reset_code = code;
    s->readable.notify();
  }
  return 0;
}

// ngtcp2 asks for a new ID of len bytes: it is filled with random bytes, gets a stateless reset
// token derived from the endpoint's secret, and is routed to this Conn before ngtcp2 announces it.
int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  auto ep = ep_.lock();
  if (!ep) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  rand_cb(cid->data, len, nullptr);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret(), ep->reset_secret_len(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  add_route(cid->data, cid->datalen);
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  // Both the local list and the endpoint drop the key, so packets for a retired ID no longer reach
  // this Conn.
  std::erase(routes_, key);
  if (auto ep = ep_.lock()) ep->unroute(key);
  return 0;
}

int Conn::on_extend_streams() {
  stream_credit_.notify();
  return 0;
}

// Only the reason is recorded here; the ending itself comes from ngtcp2's return code through
// handle_error, where set_reason keeps this first reason.
int Conn::on_stateless_reset() {
  set_reason({CloseReason::Kind::reset, 0, {}});
  return 0;
}

// ----- sending -------------------------------------------------------------------------------

void Conn::flush() {
  // Sends until ngtcp2 has nothing more, the socket blocks, a deadline lies in the future, or
  // max_flush_rounds bursts have gone out; deadlines that are due are served inline between
  // rounds. It ends by rearming the timer for ngtcp2's next expiry.
  if (conn_ == nullptr || state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  auto ep = ep_.lock();
  if (!ep) return;
  for (std::size_t round = 0;; ++round) {
    if (ep->send_blocked()) {
      // The endpoint flushes this Conn again once the socket is writable; the timer is still
      // rearmed below.
      ep->wait_writable(shared_from_this());
      break;
    }
    const auto r = write_packets(*ep);
    if (r == WriteResult::failed) return;
    // A socket that blocked during the burst sends the next round into the wait_writable branch
    // above.
    if (ep->send_blocked()) continue;
    // Serve what came due while writing here instead of through a timer round trip: usually the
    // pacing slot for the next burst (one burst takes longer to build than the pacing interval
    // it earns on a fast path), else a delayed acknowledgement or a loss-detection deadline.
    // ngtcp2 still decides when the next packet may go; a deadline in the future arms the timer.
    const auto now = now_ts();
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry > now) {
      // Stopped by the burst limit with the next pacing slot close: wait for it as a strand
      // handler (other work runs meanwhile) rather than on the timer, whose wake-up goes through
      // the reactor and, on a busy runtime, lags by far more than a pacing interval.
      if (r == WriteResult::burst_full && expiry - now <= pacing_yield_limit) schedule_flush(expiry);
      break;
    }
    if (round + 1 >= max_flush_rounds) {
      // Let the receive path and other connections in before the next bursts.
      if (r == WriteResult::burst_full) schedule_flush(now);
      break;
    }
    // A due deadline is handled now, and the next round writes whatever that produced, such as
    // acknowledgements or retransmissions.
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      handle_error(rv);
      return;
    }
  }
  rearm_timer();
}

// At most one flush is posted at a time; a second request only moves flush_not_before_ earlier. A
// pending flush for time 900 and a new request for 700 leave one post that flushes from 700 on.
void Conn::schedule_flush(ngtcp2_tstamp not_before) {
  flush_not_before_ = flush_posted_ ? std::min(flush_not_before_, not_before) : not_before;
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto c = w.lock()) c->on_scheduled_flush();
  });
}

void Conn::on_scheduled_flush() {
  // Keeps reposting until flush_not_before_ has passed; a connection that is not established
  // flushes at once, and flush returns early if it is ending.
  if (now_ts() < flush_not_before_ && conn_ != nullptr && state_ == State::established) {
    // Not yet: yield to whatever else is queued and look again.
    asio::post(strand_, [w = weak_from_this()] {
      if (auto c = w.lock()) c->on_scheduled_flush();
    });
    return;
  }
  // Cleared before flushing so that a flush which schedules again posts a new handler.
  flush_posted_ = false;
  flush();
}

// Writes at most one burst of packets into the endpoint's tx buffer, serving queued streams round
// robin and grouping consecutive equal-size datagrams to one address into GSO batches. Returns
// burst_full when the burst limit stopped it rather than ngtcp2 running out of data.
Conn::WriteResult Conn::write_packets(EndpointCore& endpoint) {
  auto* ep = &endpoint;
  const auto ts = now_ts();
  // With a payload of at least 1200 bytes: a maximum of 1452 gives min(64, 65000/1452 = 44) = 44
  // segments and a 44*1452-byte buffer, and a send quantum of 14520 gives a burst of 10 packets.
  const std::size_t max_udp = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1200);
  const std::size_t max_segments = std::max<std::size_t>(1, std::min<std::size_t>(64, max_gso_bytes / max_udp));
  const std::size_t burst =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, max_burst_packets);
  std::vector<std::uint8_t>& buf = ep->tx_buffer(max_segments * max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  sockaddr_storage batch_to{};
  socklen_t batch_tolen = 0;
  std::size_t batch_len = 0;
  std::size_t seg = 0;
  std::size_t count = 0;
  std::size_t packets = 0;
  std::vector<std::shared_ptr<StreamState>> parked;  // flow-control blocked in this pass

  auto send_batch = [&] {
    if (batch_len == 0) return;
    ep->send(reinterpret_cast<const sockaddr*>(&batch_to), batch_tolen, buf.data(), batch_len, seg);
    batch_len = 0;
    seg = 0;
    count = 0;
  };

  while (packets < burst && !ep->send_blocked()) {
    std::shared_ptr<StreamState> s;
    // Streams at the front that no longer want to send leave the queue with in_send_queue cleared,
    // so a later write or finish queues them again.
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      if (front->wants_send()) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      send_queue_.pop_front();
    }
    std::array<ngtcp2_vec, 8> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      // MORE lets ngtcp2 pack further frames into the same packet: it answers
      // NGTCP2_ERR_WRITE_MORE while room is left, and the loop goes round to add the next stream.
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t total = 0;
      std::size_t pos = s->sent_pos;
      // At most 8 vectors: the unsent rest of the current chunk from sent_pos, then whole later
      // chunks.
      for (std::size_t i = s->sent_chunk; i < s->send_chunks.size() && nvec < vec.size(); ++i) {
        auto& chunk = s->send_chunks[i];
        vec[nvec].base = chunk.data() + pos;
        vec[nvec].len = chunk.size() - pos;
        total += vec[nvec].len;
        ++nvec;
        pos = 0;
      }
      // FIN goes only with vectors that reach write_offset; with more than 8 chunks pending it
      // waits for a later packet.
      if (s->fin_requested && s->sent_offset + total == s->write_offset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* dst = buf.data() + batch_len;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dst, max_udp, &ndatalen, flags, sid,
                                            nvec == 0 ? nullptr : vec.data(), nvec, ts);
    // ndatalen counts the stream bytes ngtcp2 took, also when it answers WRITE_MORE. The cursor
    // walks through the chunks by that much: at sent_pos 60000 in a 65536-byte chunk, 7000 bytes
    // finish that chunk with 5536 and leave sent_pos at 1464 in the next.
    if (s && ndatalen >= 0) {
      auto n = static_cast<std::uint64_t>(ndatalen);
      s->sent_offset += n;
      while (n > 0) {
        auto& chunk = s->send_chunks[s->sent_chunk];
        auto k = std::min<std::uint64_t>(n, chunk.size() - s->sent_pos);
        s->sent_pos += k;
        n -= k;
        if (s->sent_pos == chunk.size()) {
          ++s->sent_chunk;
          s->sent_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent_offset == s->write_offset) s->fin_sent = true;
    }
    if (nwrite < 0) {
      // No packet is complete yet, so nothing is counted and the loop adds more data.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The stream leaves the queue; flow-control-blocked streams are parked and queued again
        // after the pass so they cannot spin this loop.
        send_queue_.pop_front();
        s->in_send_queue = false;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) parked.push_back(s);
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_sent && !s->fin_sent) {
          // Neither our reset nor our FIN closed this direction: ngtcp2 reset it because the
          // peer sent STOP_SENDING.
          s->stopped_by_peer = true;
          s->writable.notify();
          send_space_.notify();
        }
        continue;
      }
      // Packets already in the batch still go out before the error ends the connection.
      send_batch();
      handle_error(static_cast<int>(nwrite));
      return WriteResult::failed;
    }
    // Zero means ngtcp2 has nothing it may send now.
    if (nwrite == 0) break;
    ++pkts_sent_;
    ++packets;
    if (s && !send_queue_.empty() && send_queue_.front() == s) {
      // Round robin between streams, one packet each.
      send_queue_.pop_front();
      if (s->wants_send()) {
        send_queue_.push_back(s);
      } else {
        s->in_send_queue = false;
      }
    }
    auto n = static_cast<std::size_t>(nwrite);
    const auto* to = reinterpret_cast<const sockaddr_storage*>(ps.path.remote.addr);
    const auto tolen = static_cast<socklen_t>(ps.path.remote.addrlen);
    if (count > 0 && (n > seg || tolen != batch_tolen || std::memcmp(to, &batch_to, tolen) != 0)) {
      // A GSO batch holds equal-size datagrams to one address (only the last may be shorter).
      send_batch();
      // The packet was written behind the batch just sent, so it moves to the start of the buffer
      // to open the next batch.
      std::memmove(buf.data(), dst, n);
    }
    if (count == 0) {
      std::memcpy(&batch_to, to, tolen);
      batch_tolen = tolen;
      seg = n;
    }
    batch_len += n;
    ++count;
    // A shorter datagram has to end its batch, and a full batch goes out as well.
    if (n < seg || count == max_segments) send_batch();
  }
  send_batch();
  // Tells ngtcp2's pacing when this burst went out.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  for (auto& p : parked) {
    // Parked streams are queued again only if they still have something to send and nothing queued
    // them meanwhile.
    if (!p->in_send_queue && p->wants_send()) {
      p->in_send_queue = true;
      send_queue_.push_back(p);
    }
  }
  return packets >= burst ? WriteResult::burst_full : WriteResult::idle;
}

void Conn::rearm_timer() {
  if (conn_ == nullptr || state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  // armed_ is the deadline the timer is set for, UINT64_MAX when none; setting a new expiry
  // cancels the earlier wait, whose handler then returns on the error.
  if (expiry == UINT64_MAX || expiry >= armed_) return;  // an earlier wake-up is harmless
  armed_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer();
  });
}

void Conn::on_timer() {
  // Cleared first so that the flush below may rearm the timer for any deadline.
  armed_ = UINT64_MAX;
  if (conn_ == nullptr || state_ == State::closing || state_ == State::draining || state_ == State::closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  flush();
}

// Gives bytes the application has read back to the peer as flow-control credit, in batches unless
// forced: with a 1 MiB stream window credit goes back in 256 KiB steps, or all at once before a
// reader waits or the stream is stopped.
void Conn::return_credit(StreamState& s, bool force) {
  if (s.unacked_credit == 0 || conn_ == nullptr || s.closed) return;
  if (!force && s.unacked_credit < cfg_->stream_receive_window / 4) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, s.unacked_credit);
  if (cfg_->receive_window < max_quic_varint) ngtcp2_conn_extend_max_offset(conn_, s.unacked_credit);
  s.unacked_credit = 0;
  // The flush sends the new limits right away instead of with later traffic.
  flush();
}

// ----- application operations (strand) --------------------------------------------------------

asio::awaitable<Result<void>> Conn::wait_established() {
  // Handshake failure and connection end both leave handshaking, and the reason is then reported
  // through ended_error.
  while (state_ == State::handshaking) {
    const bool woke = co_await established_.wait();
    if (!woke) co_return fail("cancelled");
  }
  if (state_ == State::established) co_return Result<void>{};
  co_return ended_error();
}

asio::awaitable<Result<BiStream>> Conn::open_bi(std::shared_ptr<ConnHandle> handle) {
  for (;;) {
    // When the peer's stream limit is used up ngtcp2 answers STREAM_ID_BLOCKED; the loop waits for
    // on_extend_streams and tries again.
    if (state_ != State::established) co_return tl::unexpected(ended_error().error());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = add_stream(id);
      auto self = shared_from_this();
      co_return BiStream{QuicSendStream(self, s, handle), QuicRecvStream(self, s, handle)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    const bool woke = co_await stream_credit_.wait();
    if (!woke) co_return fail("cancelled");
  }
}

asio::awaitable<Result<BiStream>> Conn::accept_bi(std::shared_ptr<ConnHandle> handle) {
  for (;;) {
    // Ids whose stream has already closed are skipped, and queued streams are still handed out
    // after the connection has ended.
    while (!incoming_bidi_.empty()) {
      auto id = incoming_bidi_.front();
      incoming_bidi_.pop_front();
      if (auto s = stream(id)) {
        auto self = shared_from_this();
        co_return BiStream{QuicSendStream(self, s, handle), QuicRecvStream(self, s, handle)};
      }
    }
    if (state_ != State::established) co_return tl::unexpected(ended_error().error());
    const bool woke = co_await incoming_stream_.wait();
    if (!woke) co_return fail("cancelled");
  }
}

asio::awaitable<CloseReason> Conn::wait_closed() {
  // Waits until a reason exists and the connection has left handshaking and established, so
  // closing, draining or closed.
  while (!reason_ || state_ == State::handshaking || state_ == State::established) {
    const bool woke = co_await closed_.wait();
    if (!woke) co_return CloseReason{CloseReason::Kind::locally_closed, 0, "cancelled"};
  }
  co_return *reason_;
}

asio::awaitable<PathStats> Conn::stats() {
  PathStats st;
  st.sent_packets = pkts_sent_;
  st.received_packets = pkts_recv_;
  st.lost_packets = lost_closed_streams_;
  if (conn_ != nullptr) {
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    // min_rtt is UINT64_MAX until a sample exists and is reported as 0.
    st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    st.congestion_window = cs.cwnd;
    st.bytes_in_flight = cs.bytes_in_flight;
    for (const auto& [id, s] : streams_) st.lost_packets += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  co_return st;
}

// Copies data into the stream's chunks in steps of at most send_step_limit, queuing the stream and
// flushing after each step, and waits on send_space_ whenever buffered_send_ reaches send_window.
// It completes once every byte is buffered, not once it is acknowledged.
asio::awaitable<Result<void>> Conn::write(std::shared_ptr<StreamState> s, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (state_ != State::established) co_return ended_error();
    if (s->stopped_by_peer) co_return fail("stream stopped by peer");
    if (s->reset_sent) co_return fail("stream was reset");
    if (s->fin_requested) co_return fail("stream already finished");
    if (s->closed) co_return fail("stream closed");
    // send_window bounds the unacknowledged bytes of all streams together; on_acked and stream
    // closes wake the writers.
    if (buffered_send_ >= cfg_->send_window) {
      const bool woke = co_await send_space_.wait();
      if (!woke) co_return fail("cancelled");
      continue;
    }
    // Copy a step's worth into the stream's chunks. The tail chunk takes more bytes while it has
    // room and the send cursor has not moved past it: ngtcp2 keeps pointers into chunks until
    // they are acknowledged, so a chunk is only ever appended to within its capacity.
    for (std::size_t step = 0; off < data.size() && step < send_step_limit && buffered_send_ < cfg_->send_window;) {
      const bool tail_open = !s->send_chunks.empty() && s->sent_chunk < s->send_chunks.size() &&
                             s->send_chunks.back().size() < s->send_chunks.back().capacity();
      // A new chunk is sized by what remains: 70000 bytes into an empty stream take a 64 KiB chunk
      // for 65536 bytes and, since 4464 is more than 4 KiB, a second 64 KiB chunk for the rest.
      if (!tail_open) s->send_chunks.push_back(take_chunk(data.size() - off));
      auto& tail = s->send_chunks.back();
      auto n = std::min(data.size() - off, tail.capacity() - tail.size());
      tail.insert(tail.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + n));
      s->write_offset += n;
      buffered_send_ += n;
      off += n;
      step += n;
    }
    if (!s->in_send_queue) {
      s->in_send_queue = true;
      send_queue_.push_back(s);
    }
    flush();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::finish(std::shared_ptr<StreamState> s) {
  // A second finish succeeds without effect, even on a stream stopped or reset since.
  if (s->fin_requested) co_return Result<void>{};
  if (state_ != State::established) co_return ended_error();
  if (s->stopped_by_peer) co_return fail("stream stopped by peer");
  if (s->reset_sent) co_return fail("stream was reset");
  s->fin_requested = true;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    send_queue_.push_back(s);
  }
  flush();
  co_return Result<void>{};
}

// Copies from the front chunk at recv_front_pos and counts each byte as credit to return; a fully
// read chunk goes back to the pool.
asio::awaitable<Result<void>> Conn::read_exact(std::shared_ptr<StreamState> s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // A peer reset wins over buffered bytes, which are then never delivered.
    if (s->reset_code) co_return fail(fmt::format("stream reset by peer: error {}", *s->reset_code));
    if (s->discard) co_return fail("stream stopped");
    if (s->recv_buffered > 0) {
      auto& chunk = s->recv_chunks.front();
      auto k = std::min(buf.size() - got, chunk.size() - s->recv_front_pos);
      std::memcpy(buf.data() + got, chunk.data() + s->recv_front_pos, k);
      got += k;
      s->recv_front_pos += k;
      s->recv_buffered -= k;
      s->unacked_credit += k;
      if (s->recv_front_pos == chunk.size()) {
        give_chunk(std::move(chunk));
        s->recv_chunks.pop_front();
        s->recv_front_pos = 0;
      }
      continue;
    }
    // The credit goes back before the checks: its flush may end the connection (an expired
    // deadline is served there), and a wait begun after that would never be woken.
    return_credit(*s, true);
    // A FIN with the buffer empty ends the read short; the message gives how many bytes this call
    // had already copied.
    if (s->fin_received) co_return fail(fmt::format("stream finished early ({} bytes read)", got));
    if (state_ != State::established) co_return ended_error();
    const bool woke = co_await s->readable.wait();
    if (!woke) co_return fail("cancelled");
  }
  // After a complete read the credit goes back only once a quarter window has built up.
  return_credit(*s, false);
  co_return Result<void>{};
}

void Conn::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->reset_sent || s->closed || conn_ == nullptr) return;
  s->reset_sent = true;
  // Sends RESET_STREAM for the sending direction; reset_sent tells on_stream_close and
  // write_packets that this direction ended on our side.
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  flush();
}

void Conn::stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->discard || s->closed || conn_ == nullptr) return;
  s->discard = true;
  // What is buffered will never be read: give its credit back along with the stop.
  s->unacked_credit += s->recv_buffered;
  s->recv_chunks.clear();
  s->recv_buffered = 0;
  s->recv_front_pos = 0;
  // No STOP_SENDING is needed once the peer has ended its side, by FIN or reset.
  if (!s->fin_received && !s->reset_code) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  return_credit(*s, true);
  s->readable.notify();
  flush();
}

// Dropping the send half without finishing sends a FIN for what was written, so the peer sees a
// clean end; nothing is sent if it was already finished or reset, or the connection is not
// established.
void Conn::release_send(const std::shared_ptr<StreamState>& s) {
  if (s->send_released) return;
  s->send_released = true;
  if (s->fin_requested || s->reset_sent || s->closed || conn_ == nullptr || state_ != State::established) return;
  s->fin_requested = true;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    send_queue_.push_back(s);
  }
  flush();
}

void Conn::release_recv(const std::shared_ptr<StreamState>& s) {
  // A receive half released before the FIN, or with bytes unread, stops the stream with code 0 and
  // hands back the unread credit.
  if (s->fin_received && s->recv_buffered == 0) return;
  stop_stream(s, 0);
}

}  // namespace detail

// ----- public handles --------------------------------------------------------------------------

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::application_closed:
      return reason.empty() ? fmt::format("closed by peer: {}", code)
                            : fmt::format("closed by peer: {} ({})", code, reason);
    case Kind::connection_closed:
      return reason.empty()
                 ? fmt::format("aborted by peer: transport error {:#x} ({})", code, detail::transport_error_name(code))
                 : fmt::format("aborted by peer: transport error {:#x} ({}): {}", code,
                               detail::transport_error_name(code), reason);
    case Kind::locally_closed:
      return "closed";
    case Kind::timed_out:
      return reason.empty() ? "timed out" : fmt::format("timed out ({})", reason);
    case Kind::transport_error:
      return reason.empty() ? fmt::format("transport error {:#x}", code) : reason;
    case Kind::reset:
      return "reset by peer";
  }
  return "closed";
}

Error CloseReason::to_error() const {
  // TLS alert codes get "TLS handshake failed" as context around the detailed reason.
  if (kind == Kind::transport_error && code >= 0x100 && code <= 0x1ff) {
    return Error(reason).context("TLS handshake failed");
  }
  return Error(to_string());
}

namespace {
using detail::asio::awaitable;
namespace asio = boost::asio;
}  // namespace

// Each operation runs its body on the endpoint's strand with co_spawn(strand, member(args)). The
// body is a member coroutine called with named copies, never a capturing lambda: GCC 12 destroys
// a lambda's captures twice when it travels through a coroutine parameter.

QuicSendStream::~QuicSendStream() { release(); }

QuicSendStream& QuicSendStream::operator=(QuicSendStream&& other) noexcept {
  // What this object held is released first, so its old stream is finished and its handle dropped
  // before the other's are taken.
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void QuicSendStream::release() {
  if (!conn_) return;
  // Members are moved out first so that a second release, or the destructor after a move, does
  // nothing; the posted lambda keeps the Conn, stream and handle alive until release_send has run.
  auto c = std::move(conn_);
  auto s = std::move(stream_);
  auto h = std::move(handle_);  // released after the finish is queued
  boost::asio::post(c->strand(), [c, s, h] { c->release_send(s); });
}

awaitable<Result<void>> QuicSendStream::write_all(std::span<const std::uint8_t> data) {
  if (!conn_) co_return fail("stream not open");
  auto c = conn_;
  auto s = stream_;
  // The copies keep the Conn and stream alive while on_strand runs the body on the Conn's strand,
  // even if this object is moved meanwhile.
  co_return co_await detail::on_strand(c->strand(), c->write(s, data));
}

awaitable<Result<void>> QuicSendStream::finish() {
  if (!conn_) co_return fail("stream not open");
  auto c = conn_;
  auto s = stream_;
  co_return co_await detail::on_strand(c->strand(), c->finish(s));
}

void QuicSendStream::reset(std::uint64_t code) {
  if (!conn_) return;
  // Fire and forget: the reset runs later on the strand, and no result comes back.
  boost::asio::post(conn_->strand(), [c = conn_, s = stream_, code] { c->reset_stream(s, code); });
}

// A moved-from or closed handle reports -1.
std::int64_t QuicSendStream::id() const { return stream_ ? stream_->id : -1; }

QuicRecvStream::~QuicRecvStream() { release(); }

QuicRecvStream& QuicRecvStream::operator=(QuicRecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void QuicRecvStream::release() {
  if (!conn_) return;
  auto c = std::move(conn_);
  auto s = std::move(stream_);
  auto h = std::move(handle_);
  // Runs release_recv on the strand, which stops the stream unless everything up to the FIN was
  // read.
  boost::asio::post(c->strand(), [c, s, h] { c->release_recv(s); });
}

awaitable<Result<void>> QuicRecvStream::read_exact(std::span<std::uint8_t> buf) {
  if (!conn_) co_return fail("stream not open");
  auto c = conn_;
  auto s = stream_;
  co_return co_await detail::on_strand(c->strand(), c->read_exact(s, buf));
}

void QuicRecvStream::stop(std::uint64_t code) {
  if (!conn_) return;
  boost::asio::post(conn_->strand(), [c = conn_, s = stream_, code] { c->stop_stream(s, code); });
}

std::int64_t QuicRecvStream::id() const { return stream_ ? stream_->id : -1; }

awaitable<Result<BiStream>> QuicConnection::open_bi() {
  if (!conn_) co_return fail("connection not open");
  auto c = conn_;
  auto h = handle_;
  co_return co_await detail::on_strand(c->strand(), c->open_bi(h));
}

awaitable<Result<BiStream>> QuicConnection::accept_bi() {
  if (!conn_) co_return fail("connection not open");
  auto c = conn_;
  auto h = handle_;
  co_return co_await detail::on_strand(c->strand(), c->accept_bi(h));
}

awaitable<CloseReason> QuicConnection::closed() {
  // A handle without a connection reports a default CloseReason.
  if (!conn_) co_return CloseReason{};
  auto c = conn_;
  co_return co_await detail::on_strand(c->strand(), c->wait_closed());
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  if (!conn_) return;
  // The reason is copied into a std::string because the view need not outlive the post.
  boost::asio::post(conn_->strand(), [c = conn_, code, r = std::string(reason)] { c->close_app(code, r); });
}

awaitable<PathStats> QuicConnection::stats() {
  if (!conn_) co_return PathStats{};
  auto c = conn_;
  co_return co_await detail::on_strand(c->strand(), c->stats());
}

std::optional<CloseReason> QuicConnection::close_reason() const {
  // Reads the mutex-guarded snapshot, so it needs no trip through the strand.
  return conn_ ? conn_->close_reason_snapshot() : std::nullopt;
}

boost::asio::ip::udp::endpoint QuicConnection::remote_address() const {
  return conn_ ? conn_->remote() : boost::asio::ip::udp::endpoint{};
}

}  // namespace pv::transport
