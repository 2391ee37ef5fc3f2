#pragma once
// A WebSocket client of the frame server for end-to-end tests and benchmarks: connects to
// 127.0.0.1 at the port `native_ws_info` reports, with the query the server admits on, and reads
// binary messages, each call bounded by a deadline. Synchronous from the caller's point of view:
// every operation runs the client's own io_context until it completes or its time is up, and a
// timed-out client is closed for good.
//
// Threads: one caller at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pv::harness {

class FrameClient {
 public:
  // The request target the frame server admits: the session and the access token.
  static std::string target(const std::string& session_id, const std::string& token) {
    return "/?session=" + session_id + "&token=" + token;
  }

  // TCP connect and WebSocket handshake; false on failure or when `timeout` passed first.
  bool connect(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    bool done = false;
    boost::system::error_code error;
    ws_.next_layer().async_connect(endpoint, [&](boost::system::error_code ec) {
      if (ec) {
        error = ec;
        done = true;
        return;
      }
      ws_.async_handshake("127.0.0.1", target, [&](boost::system::error_code hec) {
        error = hec;
        done = true;
      });
    });
    return finish(done, timeout) && !error;
  }

  // The next binary message; nothing on error or when `timeout` passed first.
  std::optional<std::vector<std::uint8_t>> read(std::chrono::milliseconds timeout) {
    bool done = false;
    boost::system::error_code error;
    buffer_.clear();
    ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) {
      error = ec;
      done = true;
    });
    if (!finish(done, timeout) || error) return std::nullopt;
    const auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    return std::vector<std::uint8_t>(p, p + data.size());
  }

  [[nodiscard]] bool broken() const { return broken_; }

 private:
  // Runs until `done` or the deadline; past it, closes the socket so the operation completes with
  // an error and its handler (which refers to the caller's locals) has run before we return.
  bool finish(const bool& done, std::chrono::milliseconds timeout) {
    if (broken_) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    if (done) return true;
    broken_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    return false;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
  bool broken_ = false;
};

}  // namespace pv::harness
