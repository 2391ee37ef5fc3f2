/*
 * Makes Ed25519 keys at test time through OpenSSL and writes them, and signatures made with them,
 * in minisign's public-key and signature file forms, so verification can be tested without fixed
 * key material. MinisignTestKey keeps the private key and an eight-byte key id that every record
 * it emits carries; sign_file signs the data or its BLAKE2b-512 digest, then signs that signature
 * together with the trusted comment. LoopbackHttp runs an asio io_context on its own thread,
 * answering connections on a free loopback port from a mutex-guarded route table that tests may
 * change while it runs.
 */
#pragma once
// Test pieces for the updater: minisign keys made at test time (Ed25519 through OpenSSL, written
// in minisign's file forms) and a loopback HTTP server with scripted answers.

#include <openssl/evp.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pv/json/base64.h"

namespace pv::viewer_app::plugins::testing {

class MinisignTestKey {
 public:
  MinisignTestKey() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1) {
      throw std::runtime_error("ed25519 keygen failed");
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(raw);
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    // The key id is the first eight public-key bytes, each XORed with a fixed byte, so keys made
    // in one test almost surely carry distinct ids.
    for (std::size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<std::uint8_t>(pub[i] ^ 0x5A);
    // Minisign's public-key record: the algorithm tag "Ed", the 8-byte id and the 32-byte raw key,
    // 42 bytes in all, base64-encoded under an untrusted comment line.
    std::vector<std::uint8_t> rec = {'E', 'd'};
    rec.insert(rec.end(), id_.begin(), id_.end());
    rec.insert(rec.end(), pub.begin(), pub.end());
    public_file_ = "untrusted comment: minisign public key test\n" + base64::encode(rec) + "\n";
  }

  // The public-key file's text, and its base64 as the updater's settings hold it.
  [[nodiscard]] const std::string& public_file() const { return public_file_; }
  // Encodes the whole file text, comment line included, so the setting is base64 wrapping a text
  // whose second line is itself base64.
  [[nodiscard]] std::string setting() const {
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(public_file_.data()), public_file_.size()));
  }

  // The signature file's text over `data` (prehashed "ED", as minisign makes by default).
  [[nodiscard]] std::string sign_file(std::string_view data, bool prehashed = true,
                                      std::string trusted = "timestamp:1 file:update.tar.gz") const {
    std::vector<std::uint8_t> message(data.begin(), data.end());
    // Prehashed mode signs the 64-byte BLAKE2b-512 digest instead of the data, and the record's
    // second byte becomes 'D' instead of 'd' so a verifier knows which message was signed.
    if (prehashed) {
      std::array<std::uint8_t, 64> digest{};
      unsigned int n = 0;
      EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
      message.assign(digest.begin(), digest.end());
    }
    const auto sig = sign(message);
    std::vector<std::uint8_t> rec = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    rec.insert(rec.end(), id_.begin(), id_.end());
    rec.insert(rec.end(), sig.begin(), sig.end());
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // changing either one breaks it.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    const auto global = sign(global_msg);
    return "untrusted comment: signature from test key\n" + base64::encode(rec) + "\ntrusted comment: " + trusted +
           "\n" + base64::encode(global) + "\n";
  }
  // The signature as update manifests carry it: base64 of the file's text.
  [[nodiscard]] std::string sign_for_manifest(std::string_view data) const {
    const std::string file = sign_file(data);
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  [[nodiscard]] std::array<std::uint8_t, 64> sign(const std::vector<std::uint8_t>& message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::array<std::uint8_t, 8> id_{};
  std::string public_file_;
};

// Answers each request on 127.0.0.1 from a table of paths (404 for others), one request per
// connection, and records the request targets.
class LoopbackHttp {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };

  // Port 0 lets the system pick a free port, which origin() reads back. The accept loop is spawned
  // before the thread calls run(), so run() has pending work and does not return at once.
  LoopbackHttp() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context ends the endless accept loop and any open connection coroutine; join
  // waits for the server thread before the members it uses are destroyed.
  ~LoopbackHttp() {
    io_.stop();
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  void route(std::string path, Answer answer) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(answer);
  }
  [[nodiscard]] std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  // Reads exactly one request; on a read error the connection is dropped without an answer.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(socket, buffer, request, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (read_error) co_return;
    Answer answer{404, "not found"};
    {
      std::lock_guard lock(mu_);
      // The target is recorded before the route lookup, so requests that get the 404 default still
      // count in targets().
      targets_.emplace_back(request.target());
      // The answer is copied under the lock, so a route the test replaces meanwhile cannot change
      // a response already being written.
      if (auto it = routes_.find(std::string(request.target())); it != routes_.end()) answer = it->second;
    }
    http::response<http::string_body> response;
    response.version(11);
    // Closing after each response keeps one request per connection; prepare_payload sets
    // Content-Length from the body.
    response.keep_alive(false);
    response.result(answer.status);
    response.body() = answer.body;
    response.prepare_payload();
    co_await http::async_write(socket, response, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Declared before acceptor_, which is built on it in the constructor's initializer list.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;  // guards routes_ and targets_
  std::map<std::string, Answer> routes_;
  std::vector<std::string> targets_;
};

}  // namespace pv::viewer_app::plugins::testing
