/*
 * Wraps the length-prefixed frame layer with AEAD. The sender seals a plaintext with the frame key
 * and writes the sealed bytes as one frame. The receiver reads one frame and opens it with its
 * key.
 */
#include "pv/transport/encrypted.h"

#include <utility>

#include <fmt/format.h>

namespace pv::transport::encrypted {

namespace asio = boost::asio;

asio::awaitable<Result<void>> send_encrypted_frame(SendStream& send, proto::FrameKey& key,
                                                   std::span<const std::uint8_t> plaintext) {
  auto sealed = proto::seal_frame(key, plaintext);
  if (!sealed) co_return fail(fmt::format("AEAD seal: {}", proto::to_string(sealed.error())));
  co_return co_await write_frame(send, *sealed);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> recv_encrypted_frame(RecvStream& recv, proto::FrameKey& key,
                                                                        std::size_t plaintext_limit) {
  // The read limit is the sealed bound derived from the plaintext limit, so a maximal plaintext
  // plus its AEAD overhead still fits in one frame.
  auto payload = co_await read_frame(recv, sealed_frame_limit(plaintext_limit));
  // A read failure passes through unchanged, with the framing layer's own message.
  if (!payload) co_return payload;
  auto plaintext = proto::open_frame(key, *payload);
  if (!plaintext) {
    co_return fail(fmt::format("AEAD open (tampering, wrong key, or out-of-order frame): {}",
                               proto::to_string(plaintext.error())));
  }
  co_return std::move(*plaintext);
}

}  // namespace pv::transport::encrypted
