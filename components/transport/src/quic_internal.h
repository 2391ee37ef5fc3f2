#pragma once
// Internals of the QUIC endpoint: the endpoint core (socket, connection-ID routing, batched I/O)
// and one connection (ngtcp2 + GnuTLS state, streams, timers). Everything in these classes is
// owned by the endpoint's strand unless a comment says otherwise; ngtcp2 callbacks run on the
// strand too, from inside read/write/expiry calls made there.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/transport/endpoint.h"
#include "pv/transport/quic.h"
#include "pv/transport/tunables.h"

namespace pv::transport::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;

// Length of every connection ID this endpoint issues, in both roles: short-header packets carry
// no length, so routing on a shared socket needs one fixed length.
inline constexpr std::size_t cid_len = 16;

// ngtcp2 timestamps: steady-clock nanoseconds.
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A wake-up point on the strand: waiters re-check their condition after every notify().
class Notifier {
 public:
  explicit Notifier(const Strand& s) : timer_(s, asio::steady_timer::time_point::max()) {}
  // False when the awaiting operation was cancelled (its cancellation state says so).
  asio::awaitable<bool> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// TLS material shared by every connection of an endpoint; outlives the sessions using it.
struct TlsContext {
  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::uint8_t> cert_der;
  ~TlsContext();
};

// One stream's buffers and flags.
struct StreamState {
  StreamState(std::int64_t stream_id, const Strand& s) : id(stream_id), readable(s), writable(s) {}
  const std::int64_t id;

  // Sending: chunks stay until acknowledged, because ngtcp2 references them for retransmission.
  std::deque<std::vector<std::uint8_t>> send_chunks;
  std::uint64_t chunks_base = 0;              // stream offset of send_chunks.front()[0]
  std::uint64_t write_offset = 0;             // bytes the application wrote
  std::uint64_t sent_offset = 0;              // bytes handed to ngtcp2
  std::size_t sent_chunk = 0;                 // index in send_chunks of the byte at sent_offset
  std::size_t sent_pos = 0;                   // position in that chunk
  bool fin_requested = false;                 // finish() called
  bool fin_sent = false;                      // FIN handed to ngtcp2
  bool reset_sent = false;                    // reset() called
  bool send_released = false;                 // the send half was released
  // The peer sent STOP_SENDING. ngtcp2 0.12 answers it with RESET_STREAM by itself and reports
  // it to nobody (its stop-sending callback is about our own STOP_SENDING), so it is learnt from
  // writev_stream refusing the stream or from the stream closing early, and without the peer's code.
  bool stopped_by_peer = false;
  bool in_send_queue = false;

  // Receiving: bytes delivered in order by ngtcp2, not yet read.
  std::deque<std::vector<std::uint8_t>> recv_chunks;
  std::size_t recv_front_pos = 0;
  std::size_t recv_buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer sent RESET_STREAM
  bool discard = false;                     // nobody will read: credit data as it arrives
  std::uint64_t unacked_credit = 0;         // bytes read but not yet returned as flow-control credit

  bool closed = false;  // ngtcp2 closed it in both directions
  Notifier readable;    // data, FIN, reset or connection end
  Notifier writable;    // ack, stop, reset or connection end

  [[nodiscard]] bool wants_send() const {
    return !closed && !reset_sent && !stopped_by_peer && (sent_offset < write_offset || (fin_requested && !fin_sent));
  }
};

class EndpointCore;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State : std::uint8_t { handshaking, established, closing, draining, closed };

  Conn(std::shared_ptr<EndpointCore> ep, bool server, std::shared_ptr<const QuicTransportConfig> cfg,
       const udp::endpoint& remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Set-up; called before the connection is shared with the strand.
  Result<void> init_client(std::string_view server_name, std::shared_ptr<const ServerCertVerifier> verifier,
                           const std::optional<std::string>& alpn_override);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const std::optional<std::string>& alpn_override);

  // Strand-only operations.
  void start();  // registers routes and sends the first flight (client)
  void on_datagram(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void flush();
  void close_app(std::uint64_t code, std::string_view reason);
  void close_transport(std::uint64_t code, std::string_view reason);
  void app_released();  // the last application handle is gone

  asio::awaitable<Result<void>> wait_established();
  asio::awaitable<Result<BiStream>> open_bi(std::shared_ptr<ConnHandle> handle);
  asio::awaitable<Result<BiStream>> accept_bi(std::shared_ptr<ConnHandle> handle);
  asio::awaitable<CloseReason> wait_closed();
  asio::awaitable<PathStats> stats();
  asio::awaitable<Result<void>> write(std::shared_ptr<StreamState> s, std::span<const std::uint8_t> data);
  asio::awaitable<Result<void>> finish(std::shared_ptr<StreamState> s);
  asio::awaitable<Result<void>> read_exact(std::shared_ptr<StreamState> s, std::span<std::uint8_t> buf);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void release_send(const std::shared_ptr<StreamState>& s);
  void release_recv(const std::shared_ptr<StreamState>& s);

  // Any thread.
  [[nodiscard]] const Strand& strand() const { return strand_; }
  [[nodiscard]] const udp::endpoint& remote() const { return remote_; }
  [[nodiscard]] std::optional<CloseReason> close_reason_snapshot() const;

  // ngtcp2 / GnuTLS callback entry points (strand).
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_extend_streams();
  int on_stateless_reset();
  int verify_peer_certificate(gnutls_session_t session);

  ngtcp2_conn* ngconn() { return conn_; }

 private:
  Result<void> init_tls(bool server, const std::optional<std::string>& alpn_override);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  void handle_error(int liberr);
  void start_close(const ngtcp2_connection_close_error& ce, CloseReason reason);
  void enter_draining();
  void finish_now();  // removes the connection from the endpoint and frees ngtcp2/TLS state
  void set_reason(CloseReason r);
  void notify_all();
  enum class WriteResult : std::uint8_t { idle, burst_full, failed };
  // One burst: at most a send quantum of packets, sent in GSO batches. `idle`: ngtcp2 has nothing
  // more to send now (congestion window, pacing, flow control or no data); `failed`: the
  // connection is closing.
  WriteResult write_packets(EndpointCore& ep);
  // A flush as a separate strand handler, not before `not_before` (at most one pending).
  void schedule_flush(ngtcp2_tstamp not_before);
  void on_scheduled_flush();
  void rearm_timer();
  void on_timer();
  void return_credit(StreamState& s, bool force);
  std::shared_ptr<StreamState> stream(std::int64_t id);
  // An empty buffer for about `want` bytes: a small one for a little data, else a whole (pooled) chunk.
  std::vector<std::uint8_t> take_chunk(std::size_t want);
  void give_chunk(std::vector<std::uint8_t>&& v);
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  void add_route(const std::uint8_t* data, std::size_t len);
  Result<void> ended_error() const;

  std::weak_ptr<EndpointCore> ep_;  // the core outlives no connection it routes; handles may outlive it
  Strand strand_;
  const bool server_;
  std::shared_ptr<const QuicTransportConfig> cfg_;
  std::shared_ptr<const TlsContext> tls_ctx_;
  std::shared_ptr<const ServerCertVerifier> verifier_;  // client role only
  std::string server_name_;                             // client role only
  std::string alpn_;                                    // required application protocol ("" = none)

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  const udp::endpoint remote_;
  std::vector<std::string> routes_;  // routing keys registered for this connection

  State state_ = State::handshaking;
  std::optional<std::string> tls_failure_;  // our own reason for failing the handshake
  std::optional<CloseReason> reason_;
  mutable std::mutex reason_mu_;  // guards reason_snapshot_ (read from any thread)
  std::optional<CloseReason> reason_snapshot_;
  std::vector<std::uint8_t> close_pkt_;  // re-sent during the closing period
  std::uint64_t close_pkt_budget_ = 0;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> incoming_bidi_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::vector<std::vector<std::uint8_t>> chunk_pool_;  // spare stream-buffer chunks (chunk_capacity each)
  std::uint64_t buffered_send_ = 0;                    // bytes written and not yet acknowledged, all streams

  Notifier established_;
  Notifier stream_credit_;
  Notifier incoming_stream_;
  Notifier closed_;
  Notifier send_space_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;

  std::uint64_t pkts_sent_ = 0;
  std::uint64_t pkts_recv_ = 0;
  std::uint64_t lost_closed_streams_ = 0;  // loss counts of streams already closed
  bool flush_pending_ = false;             // queued for the flush after the current receive batch
  bool flush_posted_ = false;              // schedule_flush() has a handler pending
  ngtcp2_tstamp flush_not_before_ = 0;

  friend class EndpointCore;
};

// Counts the application's handles of one connection; the last one released closes it.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  ~ConnHandle();
  std::shared_ptr<Conn> conn;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(Strand strand, udp::socket socket, std::shared_ptr<TlsContext> tls,
               std::shared_ptr<const ServerCertVerifier> verifier,
               std::shared_ptr<const QuicTransportConfig> server_cfg,
               std::shared_ptr<const QuicTransportConfig> client_cfg);
  ~EndpointCore();

  void start();  // strand: starts the receive loop

  // Any thread.
  const Strand& strand() const { return strand_; }
  const udp::endpoint& local() const { return local_; }
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }
  void set_test_knobs(const EndpointTestKnobs& knobs);
  EndpointTestKnobs test_knobs() const;

  // Strand.
  void route(const std::string& key, const std::shared_ptr<Conn>& c);
  void unroute(const std::string& key);
  void add_conn(const std::shared_ptr<Conn>& c);
  void remove_conn(const std::shared_ptr<Conn>& c);
  // Sends `count` datagrams of `seg` bytes (the last may be shorter) in one go.
  void send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len, std::size_t seg);
  bool send_blocked() const { return send_blocked_; }
  void wait_writable(const std::shared_ptr<Conn>& c);
  void close_all(std::uint64_t code, std::string_view reason);
  void handles_released();
  asio::awaitable<std::optional<std::shared_ptr<Conn>>> next_incoming();
  asio::awaitable<void> wait_idle();
  // Scratch space for one GSO batch; flushes run one at a time on the strand.
  std::vector<std::uint8_t>& tx_buffer(std::size_t size);
  const std::uint8_t* reset_secret() const { return reset_secret_.data(); }
  std::size_t reset_secret_len() const { return reset_secret_.size(); }

  const std::shared_ptr<TlsContext> tls;
  const std::shared_ptr<const ServerCertVerifier> verifier;
  const std::shared_ptr<const QuicTransportConfig> server_cfg;
  const std::shared_ptr<const QuicTransportConfig> client_cfg;

 private:
  void arm_receive();
  void on_readable();
  void dispatch(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen,
                std::vector<std::shared_ptr<Conn>>& touched);
  void accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, const ngtcp2_path& path,
                  std::vector<std::shared_ptr<Conn>>& touched);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t tolen);
  void on_writable();
  void maybe_shutdown();
  bool drop_for_test();

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  std::atomic<bool> closed_flag_{false};  // written on the strand, read anywhere
  bool accepting_ = true;
  bool shut_down_ = false;
  bool gso_ = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::unordered_map<std::string, std::shared_ptr<Conn>> routes_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Conn>> incoming_;
  Notifier incoming_notify_;
  Notifier idle_notify_;
  bool send_blocked_ = false;
  std::vector<std::uint8_t> blocked_batch_;  // the batch that met EAGAIN, sent when writable
  sockaddr_storage blocked_to_{};
  socklen_t blocked_tolen_ = 0;
  std::size_t blocked_seg_ = 0;
  std::vector<std::shared_ptr<Conn>> waiting_writable_;
  std::array<std::uint8_t, 32> reset_secret_{};
  bool gro_ = false;  // the kernel may coalesce received datagrams (UDP_GRO)
  std::size_t rx_slots_ = 0;
  std::size_t rx_slot_size_ = 0;
  std::vector<std::uint8_t> rx_buf_;
  std::vector<std::uint8_t> tx_buf_;
  mutable std::mutex knobs_mu_;  // guards knobs_: set from any thread, read on the strand
  EndpointTestKnobs knobs_;
  std::minstd_rand drop_rng_{12345};
};

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
};

}  // namespace pv::transport::detail
