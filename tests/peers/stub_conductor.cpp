/*
 * Runs a loopback HTTP/1.1 server on its own thread and io_context. start binds the acceptor,
 * spawns the accept loop and starts the thread; each accepted socket gets a serve coroutine that
 * parses requests with Beast, records them and writes the scripted answer. The only state shared
 * with test threads is Impl's received list, script queue and fallback, all behind one mutex.
 * record is the single place where a request is stored, waiters are woken and the next response is
 * taken, so requests and responses pair up in arrival order across all connections. The destructor
 * stops the context and joins the thread.
 */
#include "stub_conductor.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Lower-cases ASCII A to Z only and does not depend on the locale; every other byte passes through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A linear scan that returns the first match, so a repeated header yields its earliest value;
// nullopt when no header matches.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& h : headers) names.push_back(lower(h.first));
  return names;
}

ScriptedResponse ScriptedResponse::answer(unsigned status, std::string body,
                                          std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::json(unsigned status, std::string body) {
  return answer(status, std::move(body), {{"content-type", "application/json"}});
}

ScriptedResponse ScriptedResponse::hang_up() {
  ScriptedResponse r;
  r.action = Action::hang;
  return r;
}

ScriptedResponse ScriptedResponse::close_unanswered() {
  ScriptedResponse r;
  r.action = Action::close;
  return r;
}

struct StubConductor::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;  // guards the fields below: the server thread writes, tests read
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> received;
  std::deque<ScriptedResponse> script;
  ScriptedResponse fallback = ScriptedResponse::answer(404);

  // Runs on the server thread. The request is stored before its answer is chosen, so a test woken
  // by wait_for_requests sees it even when the answer hangs or closes. With an empty script the
  // fallback is returned as a copy and stays in place for every later request.
  ScriptedResponse record(RecordedRequest request) {
    std::lock_guard lock(mu);
    received.push_back(std::move(request));
    arrived.notify_all();
    if (script.empty()) return fallback;
    ScriptedResponse next = std::move(script.front());
    script.pop_front();
    return next;
  }

  // Serves one connection: one request after another until the client closes it or an answer
  // does not keep it alive.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      // A new parser is made for each request because a Beast parser reads one message. The buffer
      // lives outside the loop because it may already hold bytes of the next pipelined request.
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 16 MiB. A larger body makes the read fail, and the connection is
      // dropped with nothing recorded or answered.
      parser.body_limit(16 * 1024 * 1024);
      auto [read_error, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Covers both the client closing the connection and a request that does not parse.
      if (read_error) co_return;
      const auto& req = parser.get();
      RecordedRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      // Beast stores the version as major times ten plus minor, so 11 becomes "HTTP/1.1" and 10
      // becomes "HTTP/1.0".
      recorded.version = fmt::format("HTTP/{}.{}", req.version() / 10, req.version() % 10);
      // Iterating the message yields the fields in arrival order, with their names as sent.
      for (const auto& field : req) recorded.headers.emplace_back(field.name_string(), field.value());
      recorded.body = req.body();
      // Taken before the request is handed over. It follows the Connection header and the
      // version's default, which for HTTP/1.1 is to keep the connection alive.
      const bool keep_alive = req.keep_alive();
      ScriptedResponse scripted = record(std::move(recorded));

      // Returning destroys the socket, which closes the connection with no response bytes written.
      if (scripted.action == ScriptedResponse::Action::close) co_return;
      if (scripted.action == ScriptedResponse::Action::hang) {
        // A timer set to the largest time point never fires. The wait ends only when the
        // io_context stops, and the socket stays open until then.
        asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(scripted.status);
      res.reason(http::obsolete_reason(static_cast<http::status>(scripted.status)));
      for (const auto& [name, value] : scripted.headers) res.insert(name, value);
      res.body() = std::move(scripted.body);
      // Mirrors the request's keep-alive. prepare_payload then sets content-length from the body.
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [write_error, m] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      (void)m;
      // The connection ends after a failed write or when the client asked to close.
      if (write_error || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        // operation_aborted or a closed acceptor means the server is stopping. Any other accept
        // error is retried, so one failed accept does not end the loop.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Each connection runs as its own detached coroutine on the one single-threaded context, so
      // connections interleave but never run in parallel.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

StubConductor::StubConductor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StubConductor>> StubConductor::start() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Port 0 lets the OS choose the port; port() reads the chosen one back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // If open, bind or listen fails, the error returns before any thread starts, and the Impl is
  // simply destroyed.
  if (ec) return fail(fmt::format("stub conductor: listen on 127.0.0.1: {}", ec.message()));
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The thread keeps a raw pointer, which stays valid because the destructor joins the thread
  // before impl_ is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  // Uses plain new because the constructor is private, which make_unique cannot reach.
  return std::unique_ptr<StubConductor>(new StubConductor(std::move(impl)));
}

StubConductor::~StubConductor() {
  // Stopping the context abandons every coroutine; destroying it afterwards closes their sockets.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t StubConductor::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StubConductor::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void StubConductor::push_response(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(response));
}

void StubConductor::set_default_response(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> StubConductor::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// The predicate form of wait_for survives spurious wakeups and returns at once when enough
// requests are already there; a count of 0 is always true.
bool StubConductor::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace pv::test
