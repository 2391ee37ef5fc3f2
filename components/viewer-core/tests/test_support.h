#pragma once
// Shared helpers of the session-engine tests: a bounded runner for coroutine test bodies, the log
// lines a test produced, matching key pairs and host-side frame writers.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/base/log.h"
#include "pv/base/log_capture.h"
#include "pv/json/codec.h"
#include "pv/proto/e2e.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/stream.h"
#include "pv/viewer_core/host_frame.h"

namespace pv::viewer_core::testing {

namespace asio = boost::asio;

// Runs `body` on an io_context with `threads` threads (the in-memory streams need exactly one) and
// fails the test when the body has not finished within `limit` or when work is left behind it.
inline void run_bounded(asio::awaitable<void> body, std::chrono::milliseconds limit = std::chrono::seconds(120),
                        int threads = 1) {
  asio::io_context io(threads);
  std::exception_ptr error;
  std::atomic<bool> finished_flag{false};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    finished_flag = true;
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io, limit] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(finished_flag.load()) << "test body did not finish within " << limit.count() << " ms";
  EXPECT_TRUE(io.stopped()) << "tasks were still waiting after the test body";
}

// Lets every other ready handler of the io_context run `turns` times over.
inline asio::awaitable<void> yield(int turns = 20) {
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

using pv::log::CapturedLog;

// A key for one stream direction; the host's sealing copy and the viewer's opening copy come from
// the same seed.
inline proto::FrameKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, proto::kE2eKeyLen> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i * 7);
  return std::move(*proto::FrameKey::from_raw(raw));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A decrypted host frame: the 16-byte header, then `payload`.
inline std::vector<std::uint8_t> host_frame(std::uint64_t pts_us, std::uint32_t flags,
                                            std::span<const std::uint8_t> payload = {}) {
  const auto header = HostFrameHeader{pts_us, flags}.encode();
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline std::vector<std::uint8_t> host_frame(std::uint64_t pts_us, std::uint32_t flags, std::string_view payload) {
  return host_frame(pts_us, flags, bytes_of(payload));
}

// The host's end of one stream direction: seals with its own copy of the key.
class HostSender {
 public:
  HostSender(transport::SendStream& send, std::uint8_t key_seed) : send_(send), key_(test_key(key_seed)) {}

  asio::awaitable<void> plain(std::span<const std::uint8_t> plaintext) {
    auto r = co_await transport::encrypted::send_encrypted_frame(send_, key_, plaintext);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  asio::awaitable<void> frame(std::uint64_t pts_us, std::uint32_t flags, std::string_view payload = {}) {
    co_await plain(host_frame(pts_us, flags, payload));
  }
  template <class Record>
  asio::awaitable<void> json(const Record& record) {
    auto r = co_await transport::encrypted::send_encrypted_json(send_, key_, record);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // Seals a frame and flips one ciphertext byte: the reader's open must fail.
  asio::awaitable<void> tampered(std::span<const std::uint8_t> plaintext) {
    auto sealed = proto::seal_frame(key_, plaintext);
    EXPECT_TRUE(sealed);
    sealed->back() ^= 0x01;
    auto r = co_await transport::write_frame(send_, *sealed);
    EXPECT_TRUE(r);
  }
  proto::FrameKey& key() { return key_; }

 private:
  transport::SendStream& send_;
  proto::FrameKey key_;
};

}  // namespace pv::viewer_core::testing
