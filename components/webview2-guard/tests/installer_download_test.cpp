// The bootstrapper's download against a loopback HTTP server.

#include "pv/webview2_guard/installer_download.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pv::webview2_guard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers one request per connection on 127.0.0.1:
//   /hop/N     redirects to /hop/N-1, and /hop/0 answers 200 with the installer's bytes
//   /to-missing redirects to /missing
//   /missing   404, /unavailable 503, /empty 204
class LoopbackServer {
 public:
  static constexpr std::string_view installer_bytes{"MZ\x90\x00 pretend bootstrapper", 25};

  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    const std::string target(request.target());
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    if (target.starts_with("/hop/")) {
      const int n = std::stoi(target.substr(5));
      if (n > 0) {
        response.result(http::status::found);
        response.set(http::field::location, "/hop/" + std::to_string(n - 1));
      } else {
        response.result(http::status::ok);
        response.body() = std::string(installer_bytes);
      }
    } else if (target == "/to-missing") {
      response.result(http::status::moved_permanently);
      response.set(http::field::location, "/missing");
    } else if (target == "/empty") {
      response.result(http::status::no_content);
    } else if (target == "/unavailable") {
      response.result(http::status::service_unavailable);
      response.body() = "try later";
    } else {
      response.result(http::status::not_found);
      response.body() = "not here";
    }
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::use_awaitable);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;             // guards targets_: written by the server thread, read by the test
  std::vector<std::string> targets_;  // every request's target, in arrival order
};

class InstallerDownload : public testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests must not be sent to a proxy of the machine running the tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }
  LoopbackServer server_;
};

TEST_F(InstallerDownload, FollowsTenRedirects) {
  auto body = download_webview2_bootstrapper(server_.url("/hop/10"));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, LoopbackServer::installer_bytes);
  EXPECT_EQ(server_.targets().size(), 11u);
  EXPECT_EQ(server_.targets().back(), "/hop/0");
}

TEST_F(InstallerDownload, AnEleventhRedirectIsAnError) {
  auto body = download_webview2_bootstrapper(server_.url("/hop/11"));
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("redirects"), std::string::npos) << body.error().message();
  EXPECT_NE(body.error().message().find(server_.url("/hop/11")), std::string::npos) << body.error().message();
  // The chain is abandoned at the 11th redirect: /hop/0 is never asked for.
  EXPECT_EQ(server_.targets().size(), 11u);
  EXPECT_EQ(server_.targets().back(), "/hop/1");
}

TEST_F(InstallerDownload, ErrorStatusesFailNamingTheStatusAndTheFinalAddress) {
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"/missing", "HTTP status client error (404) for url (" + server_.url("/missing") + ")"},
      {"/to-missing", "HTTP status client error (404) for url (" + server_.url("/missing") + ")"},
      {"/unavailable", "HTTP status server error (503) for url (" + server_.url("/unavailable") + ")"},
  };
  for (const auto& c : cases) {
    auto body = download_webview2_bootstrapper(server_.url(c.path));
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error().to_string(), c.message);
  }
}

TEST_F(InstallerDownload, NoContentIsAcceptedWithAnEmptyBody) {
  auto body = download_webview2_bootstrapper(server_.url("/empty"));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "");
}

TEST(InstallerDownloadRefused, AClosedPortIsTheClientsError) {
  // A port bound and never listened on: a connection to it is refused, and as the socket keeps it
  // (without address reuse) for the whole test, no other test running meanwhile can take it.
  asio::io_context io;
  tcp::socket holder(io, tcp::v4());
  holder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = holder.local_endpoint().port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto body = download_webview2_bootstrapper(url);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message().rfind("error sending request for url (" + url + "): ", 0), 0u)
      << body.error().message();
}

}  // namespace
}  // namespace pv::webview2_guard
