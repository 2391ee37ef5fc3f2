#include "pv/viewer_app/native_ws/native_ws.h"

#include <atomic>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pv/base/log.h"
#include "pv/json/writer.h"

namespace pv::viewer_app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The client only receives; anything it sends is read and discarded, so a small limit serves.
constexpr std::size_t kClientMessageLimit = 64 * 1024;

using WsStream = websocket::stream<tcp::socket>;

// What the accept loop and every connection task share to stay within bounds when anyone on the
// machine floods the server. Any thread.
struct Admission {
  std::atomic<std::size_t> waiting{0};  // accepted connections whose request is not complete
  WarningPacer accept_failed;
  WarningPacer handshake_failed;
  WarningPacer rejected;
};

// A connection's place among those waiting for their request: taken by the accept loop, given
// back once the request is read, or however the connection's task ends (or never starts).
class WaitingSlot {
 public:
  explicit WaitingSlot(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {
    admission_->waiting.fetch_add(1);
  }
  ~WaitingSlot() { release(); }
  WaitingSlot(WaitingSlot&& other) noexcept = default;
  WaitingSlot& operator=(WaitingSlot&&) = delete;
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  void release() {
    if (admission_) admission_->waiting.fetch_sub(1);
    admission_.reset();
  }

 private:
  std::shared_ptr<Admission> admission_;
};

// A repeated warning, written when its pacer lets it through.
void warn_paced(WarningPacer& pacer, std::string_view message, std::optional<std::string_view> error = std::nullopt) {
  const auto left_out = pacer.admit(WarningPacer::Clock::now());
  if (!left_out) return;
  if (error && *left_out > 0) {
    log::warn(log::target::native_ws, message, {log::field("error", *error), log::field("suppressed", *left_out)});
  } else if (error) {
    log::warn(log::target::native_ws, message, {log::field("error", *error)});
  } else if (*left_out > 0) {
    log::warn(log::target::native_ws, message, {log::field("suppressed", *left_out)});
  } else {
    log::warn(log::target::native_ws, message);
  }
}

constexpr std::string_view kHandshakeFailed = "native ws: handshake failed";

// Deregisters and closes the connection's queue however the task ends, an abandoned task included.
class Registration {
 public:
  Registration(std::shared_ptr<NativeWsState> state, std::string session_id, std::shared_ptr<ClientFrameQueue> queue)
      : state_(std::move(state)), session_id_(std::move(session_id)), queue_(std::move(queue)) {
    state_->register_client(session_id_, queue_);
  }
  ~Registration() {
    state_->remove_client(session_id_, queue_.get());
    queue_->close();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<NativeWsState> state_;
  std::string session_id_;
  std::shared_ptr<ClientFrameQueue> queue_;
};

// Reads and discards the client's messages until it closes, fails or goes away.
asio::awaitable<void> read_client(WsStream& ws, bool& done, asio::steady_timer& wake) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  done = true;
  wake.cancel();
}

// Sends every frame of the queue as one binary message, until a send fails or the reader ends.
asio::awaitable<void> send_frames(WsStream& ws, ClientFrameQueue& queue, bool& done, asio::steady_timer& wake) {
  ws.binary(true);
  while (!done) {
    if (auto frame = queue.try_pop()) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), kTuple);
      if (ec) break;
      continue;
    }
    // The queue's notification cancels this wait from the strand. It cannot slip in between the
    // empty pop and the wait: both run in one turn of the strand.
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(kTuple);
  }
  done = true;
  beast::error_code ignored;
  ws.next_layer().close(ignored);  // ends a pending read at once
}

asio::awaitable<void> serve_native_ws_client(tcp::socket socket, std::shared_ptr<NativeWsState> state,
                                             std::shared_ptr<Admission> admission, WaitingSlot waiting) {
  const auto executor = socket.get_executor();
  WsStream ws(std::move(socket));
  ws.read_message_max(kClientMessageLimit);

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A client that never finishes its request would otherwise hold the connection and its task for
  // the life of the process: the request has a deadline, and the read is cancelled at it.
  asio::steady_timer deadline(executor);
  deadline.expires_after(kFrameRequestTimeout);
  auto read = co_await (http::async_read(ws.next_layer(), buffer, parser, kTuple) || deadline.async_wait(kTuple));
  waiting.release();
  if (read.index() == 1) {
    warn_paced(admission->handshake_failed, kHandshakeFailed, "request not complete within the time allowed");
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    co_return;
  }
  if (const auto read_ec = std::get<0>(std::get<0>(read)); read_ec) {
    warn_paced(admission->handshake_failed, kHandshakeFailed, read_ec.message());
    co_return;
  }
  deadline.cancel();
  auto request = parser.release();
  const FrameQuery query = check_frame_query(request.target(), state->token);
  // The upgrade is answered with 101 whatever the query said; admission comes after.
  auto [accept_ec] = co_await ws.async_accept(request, kTuple);
  if (accept_ec) {
    warn_paced(admission->handshake_failed, kHandshakeFailed, accept_ec.message());
    co_return;
  }
  if (!query.token_ok || query.session_id.empty()) {
    warn_paced(admission->rejected, "native ws: rejected connection (bad token / missing session)");
    beast::error_code ignored;
    ws.next_layer().close(ignored);  // no close handshake
    co_return;
  }

  // Strand-only: cancelled to wake the sender when a frame is queued or the reader has ended.
  auto wake = std::make_shared<asio::steady_timer>(executor);
  auto queue = std::make_shared<ClientFrameQueue>();
  // Runs on an encode thread: hand the wake-up to this connection's strand.
  queue->set_notify([executor, weak = std::weak_ptr<asio::steady_timer>(wake)] {
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  });
  Registration registration(state, query.session_id, queue);
  log::info(log::target::native_ws, "native ws: client connected", {log::field("session_id", query.session_id)});
  bool done = false;  // strand-only
  co_await (read_client(ws, done, *wake) && send_frames(ws, *queue, done, *wake));
}

asio::awaitable<void> accept_native_ws(tcp::acceptor acceptor, std::shared_ptr<NativeWsState> state) {
  const auto executor = co_await asio::this_coro::executor;
  auto admission = std::make_shared<Admission>();
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
    if (!ec) {
      // Only this loop adds to `waiting`, so the slot counted here is still free when it is taken.
      if (admission->waiting.load() >= kMaxWaitingRequests) {
        beast::error_code ignored;
        socket.close(ignored);
        warn_paced(admission->handshake_failed, kHandshakeFailed, "too many connections waiting for their request");
        continue;
      }
      WaitingSlot waiting(admission);
      const auto connection_executor = socket.get_executor();
      asio::co_spawn(connection_executor,
                     serve_native_ws_client(std::move(socket), state, admission, std::move(waiting)), asio::detached);
      continue;
    }
    warn_paced(admission->accept_failed, "native ws: accept failed", ec.message());
    pause.expires_after(kAcceptRetryDelay);
    co_await pause.async_wait(kTuple);
  }
}

}  // namespace

std::shared_ptr<ClientFrameQueue> NativeWsState::client_sender(std::string_view session_id) const {
  std::lock_guard lock(clients_mu_);
  auto it = clients_.find(std::string(session_id));
  return it == clients_.end() ? nullptr : it->second;
}

void NativeWsState::register_client(const std::string& session_id, std::shared_ptr<ClientFrameQueue> queue) {
  std::shared_ptr<ClientFrameQueue> replaced;  // released outside the lock
  std::lock_guard lock(clients_mu_);
  auto& slot = clients_[session_id];
  replaced = std::exchange(slot, std::move(queue));
}

bool NativeWsState::remove_client(const std::string& session_id, const ClientFrameQueue* queue) {
  std::shared_ptr<ClientFrameQueue> removed;  // released after the lock
  std::lock_guard lock(clients_mu_);
  auto it = clients_.find(session_id);
  if (it != clients_.end() && it->second.get() == queue) {
    removed = std::move(it->second);
    clients_.erase(it);
  }
  log::info(log::target::native_ws, "native ws: client disconnected", {log::field("session_id", session_id)});
  return removed != nullptr;
}

std::size_t NativeWsState::client_count() const {
  std::lock_guard lock(clients_mu_);
  return clients_.size();
}

std::shared_ptr<NativeWsState> start_native_ws(const asio::any_io_executor& executor, std::string token) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(log::target::native_ws, "native ws: bind failed; fallback disabled",
               {log::field("error", ec.message())});
    return std::make_shared<NativeWsState>(0, std::move(token));
  }
  const auto local = acceptor.local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : local.port();
  auto state = std::make_shared<NativeWsState>(port, std::move(token));
  log::info(log::target::native_ws, "native decode fallback: WebSocket frame server listening",
            {log::field("port", port)});
  asio::co_spawn(executor, accept_native_ws(std::move(acceptor), state), asio::detached);
  return state;
}

FrameQuery check_frame_query(std::string_view target, std::string_view token) {
  FrameQuery out;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (key == "token") out.token_ok = value == token;
      if (key == "session") out.session_id.assign(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::uint64_t> WarningPacer::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_written_ && now - *last_written_ < interval_) {
    ++left_out_;
    return std::nullopt;
  }
  last_written_ = now;
  return std::exchange(left_out_, 0);
}

NativeWsInfo native_ws_info(const NativeWsState& state) { return {state.port, state.token}; }

std::string native_ws_info_json(const NativeWsInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("port");
  w.u64(info.port);
  w.key("token");
  w.string(info.token);
  w.end_object();
  return out;
}

}  // namespace pv::viewer_app
