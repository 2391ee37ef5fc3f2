/*
 * Reads and writes frames made of a 4-byte big-endian length followed by that many payload bytes,
 * over the stream types' exact-read and write-all calls. The reader rejects a length above the
 * caller's max_len; the writer rejects payloads above kMaxFramePayload. An empty payload is sent
 * as four zero bytes only.
 */
#include "pv/transport/frame.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace pv::transport {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(RecvStream& recv, std::size_t max_len) {
  std::array<std::uint8_t, 4> prefix{};
  // The stream's error is part of this error's own text, not a cause beneath it: whoever reports
  // only the innermost cause still says which read failed.
  if (auto r = co_await recv.read_exact(prefix); !r) {
    co_return fail(fmt::format("read length prefix: {}", r.error().to_string()));
  }
  // For example, the prefix bytes 00 00 01 2C decode to 300.
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // Checked before the payload vector is allocated, so a large prefix never causes a large
  // allocation.
  if (len > max_len) co_return fail(fmt::format("frame exceeds max_len: {} > {}", len, max_len));
  std::vector<std::uint8_t> payload(len);
  if (auto r = co_await recv.read_exact(payload); !r) {
    co_return fail(fmt::format("read payload ({} bytes): {}", len, r.error().to_string()));
  }
  co_return payload;
}

asio::awaitable<Result<void>> write_frame(SendStream& send, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) co_return fail(fmt::format("frame too large: {}", payload.size()));
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                           static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  // A prefix write failure is returned as it is, without added context.
  if (auto r = co_await send.write_all(prefix); !r) co_return r;
  if (payload.empty()) co_return Result<void>{};
  co_return co_await send.write_all(payload);
}

}  // namespace pv::transport
