/*
 * Runs a scripted QUIC relay for tests: open binds an endpoint, takes its certificate fingerprint
 * and starts accept_loop, which spawns one serve task per viewer connection. Each serve task adds
 * a RelayConnectionRecord, stores the viewer's join, then plays either the oldest pushed script or
 * a copy of the default one. A pair step sends a PeerCandidate and hands the connection and its
 * primary stream to TestHost. All mutable state lives in Impl behind one mutex, so the public
 * setters and getters may run on other threads while the coroutines update it. shutdown, also run
 * by the destructor, closes the endpoint only once.
 */
#include "test_relay.h"

#include <deque>
#include <mutex>

#include "direct_peer.h"
#include "peer_tasks.h"
#include "pv/base/log.h"
#include "pv/json/codec.h"
#include "pv/json/writer.h"
#include "pv/proto/e2e.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/task.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/frame.h"
#include "pv/transport/socket_addr.h"
#include "test_host.h"

namespace pv::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using transport::QuicConnection;

namespace {

constexpr std::string_view kLogTarget = "pv_test_peers::relay";

// Wraps json::append_escaped into a fresh string, so callers can splice escaped text straight into
// hand-built JSON.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// Builds the PeerCandidate by concatenation, not a JSON writer, so tests can announce any address
// or key text. With local_addrs {"a","b"}, the first entry gets no separator and the second gets a
// leading comma; an empty list yields "local_addrs":[].
std::string peer_candidate_json(const std::string& addr, const proto::RelayPublicKey& key,
                                const std::vector<std::string>& local_addrs) {
  std::string out = R"({"type":"PeerCandidate","addr":)" + json_text(addr) + R"(,"peer_e2e_pubkey":)" + key_json(key) +
                    R"(,"local_addrs":[)";
  for (std::size_t i = 0; i < local_addrs.size(); ++i) out += (i ? "," : "") + json_text(local_addrs[i]);
  return out + "]}";
}

// Whether the join names this code and password (a ticket join never does).
bool join_matches(const std::optional<proto::PeerHello>& hello, const RelayStep& step) {
  // No parsed hello, or one that is neither join variant, never matches. A ticket join is compared
  // only with step.join_ticket; when that is unset the step refuses it.
  if (!hello) return false;
  if (const auto* t = std::get_if<proto::peer_hello::JoinViewerWithTicket>(&hello->base())) {
    return step.join_ticket && t->ticket == *step.join_ticket;
  }
  const auto* j = std::get_if<proto::peer_hello::JoinViewer>(&hello->base());
  if (!j) return false;
  // A step whose join_code does not parse can match no code join, so the refusal is sent.
  const auto code = proto::parse_session_code(step.join_code);
  return code && j->code == *code && j->password == step.join_password;
}

}  // namespace

// Also nullopt when the join did not parse or is some other hello variant; pair treats that as a
// fault.
std::optional<proto::RelayPublicKey> RecordedJoin::e2e_pubkey() const {
  if (!hello) return std::nullopt;
  if (const auto* j = std::get_if<proto::peer_hello::JoinViewer>(&hello->base())) return j->e2e_pubkey;
  if (const auto* t = std::get_if<proto::peer_hello::JoinViewerWithTicket>(&hello->base())) return t->e2e_pubkey;
  return std::nullopt;
}

// Shared state of one relay. It must be owned by a shared_ptr, as open does, because spawn calls
// shared_from_this().
struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, std::shared_ptr<TaskCount> c, TestHost& h, DirectPeer* d)
      : ex(std::move(e)), count(std::move(c)), host(h), direct(d) {}

  const asio::any_io_executor ex;
  const std::shared_ptr<TaskCount> count;
  // Also receives start_session and end_session calls from the connection tasks.
  TestHost& host;      // outlives the relay (LoopbackPeers shuts the relay down first)
  DirectPeer* direct;  // likewise; null without a direct peer
  transport::PeerEndpoint endpoint;
  // Set once in open from the endpoint's certificate; read without the lock.
  transport::Fingerprint fingerprint{};

  mutable std::mutex mu;  // guards the fields below
  // Copied per connection in serve, so replacing it affects only connections that arrive later.
  std::vector<RelayStep> default_script = pairing_script();
  // FIFO: each new connection takes the front script, and takes it once.
  std::deque<std::vector<RelayStep>> pushed;
  std::string default_host_addr = "0.0.0.0:0";
  // One entry per connection whose join frame arrived, kept even when the text did not parse.
  std::vector<RecordedJoin> joins;
  // Element i holds connection index i + 1, so index - 1 is a valid position once serve has pushed
  // the record.
  std::vector<RelayConnectionRecord> records;
  std::vector<QuicConnection> live;  // every connection still open, for close_all
  bool stopped = false;

  // Every task goes through spawn_counted with the shared TaskCount and shared_from_this().
  void spawn(asio::awaitable<void> work) { (void)spawn_counted(ex, count, shared_from_this(), std::move(work)); }
  // index is 1-based and its record must already exist; serve creates it before any step can fail.
  // Logging happens before the lock is taken.
  void fault(std::size_t index, std::string text) {
    log::warn(kLogTarget, "test relay: fault", {log::field("connection", index), log::field("fault", text)});
    std::lock_guard lock(mu);
    records[index - 1].faults.push_back(std::move(text));
  }

  awaitable<void> accept_loop() {
    // Works on a local copy of the endpoint. accept returns empty once the endpoint is closed,
    // which ends the loop.
    transport::PeerEndpoint ep = endpoint;
    while (true) {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return;
      // Each handshake runs in its own task, so a slow or refused viewer never holds up the next
      // accept.
      spawn(accept_and_serve(std::move(*incoming)));
    }
  }

  awaitable<void> accept_and_serve(transport::Incoming in) {
    auto conn = co_await in.accept();
    // A viewer that refuses the certificate ends its handshake here; the viewer reports it.
    if (!conn) co_return;
    co_await serve(*conn);
  }

  // Spawned before the primary stream is awaited, so a viewer that closes without sending a join
  // still gets its close reason recorded.
  awaitable<void> watch_close(QuicConnection conn, std::size_t index) {
    auto reason = co_await conn.closed();
    bool paired = false;
    {
      std::lock_guard lock(mu);
      records[index - 1].closed = reason;
      paired = records[index - 1].paired;
      // Prunes every connection that has a close reason, not only this one, so live holds only
      // open connections for close_all.
      std::erase_if(live, [&](const QuicConnection& c) { return c.close_reason().has_value(); });
    }
    // Called outside the lock. Only connections that pair marked paired reach the host, so
    // unpaired viewers never end a session.
    if (paired) host.end_session(index);
  }

  // One viewer connection, from its primary stream to its close.
  awaitable<void> serve(QuicConnection conn) {
    std::size_t index = 0;
    std::vector<RelayStep> steps;
    {
      std::lock_guard lock(mu);
      // Taken under the same lock as the push, so indexes run 1, 2, 3 in arrival order with no
      // gaps.
      index = records.size() + 1;
      records.push_back(RelayConnectionRecord{.index = index, .viewer_addr = conn.remote_address()});
      live.push_back(conn);
      if (!pushed.empty()) {
        steps = std::move(pushed.front());
        pushed.pop_front();
      } else {
        steps = default_script;
      }
    }
    spawn(watch_close(conn, index));

    auto primary = co_await conn.accept_bi();
    if (!primary) co_return;
    // The join frame is bounded by kRelayHandshakeMaxLen. A failed read is stored as a fault, and
    // no RecordedJoin is kept.
    auto join = co_await transport::read_frame(primary->recv, transport::kRelayHandshakeMaxLen);
    if (!join) {
      fault(index, "no join message: " + join.error().to_string());
      co_return;
    }
    RecordedJoin record{
        .connection = index, .viewer_addr = conn.remote_address(), .text = std::string(join->begin(), join->end())};
    // A join that does not parse is still recorded with its raw text and read_error, so tests can
    // inspect malformed joins.
    if (auto hello = json::from_frame<proto::PeerHello>(std::span<const std::uint8_t>(*join))) {
      record.hello = std::move(*hello);
    } else {
      record.read_error = hello.error().to_string();
    }
    {
      std::lock_guard lock(mu);
      joins.push_back(record);
    }

    bool paired = false;
    for (const RelayStep& step : steps) {
      // After a successful pair the primary stream has been moved into the host, so only timing
      // and close steps may still run. For example, steps {pair, message, pause} log one fault for
      // message and then sleep.
      if (paired && step.kind != RelayStep::Kind::pause && step.kind != RelayStep::Kind::close_connection) {
        fault(index, "script step after pairing ignored: the host owns the primary stream");
        continue;
      }
      switch (step.kind) {
        case RelayStep::Kind::message: {
          // Named first: GCC 12 mishandles temporaries in the arguments of a co_await'ed call.
          const std::vector<std::uint8_t> payload = bytes_of(step.text);
          auto w = co_await transport::write_frame(primary->send, payload);
          if (!w) fault(index, "write relay message: " + w.error().to_string());
          break;
        }
        case RelayStep::Kind::oversize_frame: {
          // The frame carries step.length space bytes, so a test can choose a size beyond what the
          // viewer accepts.
          std::vector<std::uint8_t> payload(step.length, ' ');
          auto w = co_await transport::write_frame(primary->send, payload);
          if (!w) fault(index, "write oversize frame: " + w.error().to_string());
          break;
        }
        case RelayStep::Kind::finish_stream: {
          (void)co_await primary->send.finish();
          break;
        }
        case RelayStep::Kind::pause:
          co_await rt::sleep(step.delay);
          break;
        case RelayStep::Kind::close_connection:
          conn.close(step.code, step.reason);
          break;
        case RelayStep::Kind::require_join:
          // On a mismatch the viewer gets {"type":"Error","message":...} carrying step.text. The
          // rest of the script is skipped, and the connection is held until it closes.
          if (!join_matches(record.hello, step)) {
            const std::vector<std::uint8_t> refusal =
                bytes_of(R"({"type":"Error","message":)" + json_text(step.text) + "}");
            auto w = co_await transport::write_frame(primary->send, refusal);
            if (!w) fault(index, "write relay error: " + w.error().to_string());
            co_await hold(conn);
            co_return;
          }
          break;
        case RelayStep::Kind::pair:
          // The primary stream is moved here, which is why the paired check at the top of the loop
          // blocks any later step that writes to it.
          paired = co_await pair(index, conn, std::move(*primary), record, step.candidate);
          if (!paired) {
            co_await hold(conn);
            co_return;
          }
          break;
      }
    }
    // The connection is kept open after the script ends; only the viewer, a close step, close_all
    // or shutdown ends it.
    co_await hold(conn);
  }

  awaitable<bool> pair(std::size_t index, QuicConnection conn, transport::BiStream primary, const RecordedJoin& join,
                       const CandidateOverrides& overrides) {
    // A fresh pair for each pairing, so repeated pairings get different host keys. The host always
    // receives these real keys, even when the announced public key is overridden.
    proto::E2eKeyPair host_keys = proto::generate_e2e_keypair();
    std::string addr;
    {
      std::lock_guard lock(mu);
      addr = default_host_addr;
    }
    // Address precedence, lowest to highest: default_host_addr, then the direct peer's address,
    // then the step's override.
    if (direct) addr = transport::socket_addr_text(direct->address());
    if (overrides.addr) addr = *overrides.addr;
    const proto::RelayPublicKey announced = overrides.peer_e2e_pubkey.value_or(host_keys.public_key);
    const std::string text =
        peer_candidate_json(addr, announced, overrides.local_addrs.value_or(std::vector<std::string>{}));
    const std::vector<std::uint8_t> payload = bytes_of(text);
    // The candidate is sent before the viewer key is checked, so a keyless join still receives a
    // PeerCandidate but is faulted and never paired.
    auto w = co_await transport::write_frame(primary.send, payload);
    if (!w) {
      fault(index, "write PeerCandidate: " + w.error().to_string());
      co_return false;
    }
    const auto viewer_key = join.e2e_pubkey();
    if (!viewer_key) {
      fault(index, "paired a join without a public key; no host behind it");
      co_return false;
    }
    {
      std::lock_guard lock(mu);
      // Marked before start_session, so a close seen by watch_close from then on ends the host
      // session.
      records[index - 1].paired = true;
    }
    log::info(kLogTarget, "test relay: paired viewer with the test host", {log::field("connection", index)});
    host.start_session(index, conn, std::move(primary), *viewer_key, std::move(host_keys));
    // Passes the viewer's address to the direct peer after the host has taken over the connection.
    if (direct) direct->viewer_paired(conn.remote_address());
    co_return true;
  }

  // Keeps the connection (and whatever the caller still holds of it) until it closes.
  static awaitable<void> hold(QuicConnection conn) { (void)co_await conn.closed(); }
};

Result<std::unique_ptr<TestRelay>> TestRelay::open(const asio::any_io_executor& executor,
                                                   std::shared_ptr<TaskCount> count, const udp::endpoint& bind,
                                                   TestHost& host, DirectPeer* direct) {
  auto impl = std::make_shared<Impl>(executor, std::move(count), host, direct);
  // The relay never dials; its client side's verifier is never asked.
  auto verifier = std::make_shared<transport::FingerprintVerifier>(std::nullopt, transport::Fingerprint{});
  // A failure is returned with "relay endpoint" added as context, and no task is started.
  auto ep = transport::make_peer_endpoint(executor, bind, std::move(verifier));
  if (!ep) return pv::fail(std::move(ep.error()).context("relay endpoint"));
  impl->endpoint = std::move(*ep);
  impl->fingerprint = transport::certificate_fingerprint(impl->endpoint.certificate_der());
  // accept_loop starts before the TestRelay exists; the private constructor leaves open as the
  // only way to build one.
  impl->spawn(impl->accept_loop());
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

TestRelay::~TestRelay() { shutdown(); }

// Falls back to a default-constructed endpoint when the local address cannot be read.
udp::endpoint TestRelay::address() const { return impl_->endpoint.local_addr().value_or(udp::endpoint{}); }
std::string TestRelay::address_text() const { return transport::socket_addr_text(address()); }
transport::Fingerprint TestRelay::fingerprint() const { return impl_->fingerprint; }
std::string TestRelay::fingerprint_hex() const { return transport::hex_lower(impl_->fingerprint); }

// Leaves running connections alone; each has already copied its script.
void TestRelay::script(std::vector<RelayStep> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->default_script = std::move(steps);
}
void TestRelay::push_script(std::vector<RelayStep> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->pushed.push_back(std::move(steps));
}
void TestRelay::set_default_host_addr(std::string addr) {
  std::lock_guard lock(impl_->mu);
  impl_->default_host_addr = std::move(addr);
}

// Returns copies taken under the lock, so callers on other threads see a consistent snapshot.
std::vector<RecordedJoin> TestRelay::joins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->joins;
}
std::vector<RelayConnectionRecord> TestRelay::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

void TestRelay::close_all(std::uint64_t code, std::string reason) {
  // The list is copied and the connections are closed outside the lock, because the watch_close
  // tasks take mu when those closes land.
  std::vector<QuicConnection> live;
  {
    std::lock_guard lock(impl_->mu);
    live = impl_->live;
  }
  for (auto& c : live) c.close(code, reason);
}

void TestRelay::shutdown() {
  std::vector<QuicConnection> live;
  {
    std::lock_guard lock(impl_->mu);
    // The stopped flag makes shutdown run only once, so the destructor is a no-op after an
    // explicit call.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Empties live so close_all has nothing left to close after shutdown.
    live.swap(impl_->live);
  }
  // Every task waits on the endpoint or one of its connections: closing it ends them all.
  impl_->endpoint.close(0, "test over");
}

}  // namespace pv::test
