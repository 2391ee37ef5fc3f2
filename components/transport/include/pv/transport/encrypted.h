#pragma once
// Sealed frames: each frame's payload is one frame sealed with the key of its stream and direction
// (pv/proto/e2e.h). The key's counter advances with every frame, so frames of one stream and
// direction go out and come in strictly one after another; the sending key belongs to the task
// that writes the stream half, the receiving key to the task that reads it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/json/codec.h"
#include "pv/proto/e2e.h"
#include "pv/transport/frame.h"
#include "pv/transport/stream.h"

namespace pv::transport::encrypted {

// Plaintext read limits of the session streams.
inline constexpr std::size_t kPrimaryPlaintextLimit = 16'777'232;  // video and control: 16 MiB + 16
inline constexpr std::size_t kAudioPlaintextLimit = 65'536;
inline constexpr std::size_t kFileOpPlaintextLimit = 22'373'716;

// The frame limit for a plaintext limit: the tag added, saturating instead of wrapping.
constexpr std::size_t sealed_frame_limit(std::size_t plaintext_limit) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return plaintext_limit > kMax - proto::kAeadTagLen ? kMax : plaintext_limit + proto::kAeadTagLen;
}

// Seals the plaintext and writes it as one frame. The key's counter has advanced once sealing
// succeeded, even if the write then fails.
boost::asio::awaitable<Result<void>> send_encrypted_frame(SendStream& send, proto::FrameKey& key,
                                                          std::span<const std::uint8_t> plaintext);

// Writes a record's compact JSON text as one sealed frame.
template <class Record>
boost::asio::awaitable<Result<void>> send_encrypted_json(SendStream& send, proto::FrameKey& key, const Record& record) {
  // Our JSON writer has no failure result: every declared record has a JSON form.
  std::string text;
  text.reserve(128);
  json::append_json(text, record);
  co_return co_await send_encrypted_frame(send, key,
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads one frame of at most sealed_frame_limit(plaintext_limit) bytes and opens it.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv_encrypted_frame(RecvStream& recv, proto::FrameKey& key,
                                                                               std::size_t plaintext_limit);

}  // namespace pv::transport::encrypted
