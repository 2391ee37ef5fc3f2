// A peer's stream bytes through the frame readers: the length-prefixed frame reader and the sealed
// frame reader of the session streams, with a fixed key.
//   byte 0   picks the read limit (a tiny one, the relay handshake's, the audio stream's, the
//            primary stream's) and how the bytes arrive (whole, or in pieces of 1 to 7 bytes)
//   the rest is what the peer sent on the stream, then a clean end
// Properties:
//   - every frame read is within the limit, and writing the frames read gives back exactly the
//     bytes they were read from (the reader neither skips nor invents a byte);
//   - a frame that opens was sealed with the key at that counter: sealing its plaintext again
//     gives the frame byte for byte; the key's counter counts exactly the frames that opened;
//   - the readers end with an error, never a hang, at the stream's end or the first bad frame.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.h"
#include "pv/proto/e2e.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/frame.h"
#include "pv/transport/memory_stream.h"

namespace {

namespace asio = boost::asio;
using namespace pv;
using namespace pv::transport;

// The key the seeds were sealed with: bytes 0x00 to 0x1f.
proto::FrameKey fuzz_key() {
  std::array<std::uint8_t, proto::kE2eKeyLen> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  auto key = proto::FrameKey::from_raw(raw);
  if (!key) std::abort();
  return std::move(*key);
}

using pv::fuzzing::check;

constexpr std::array<std::size_t, 4> kLimits = {64, kRelayHandshakeMaxLen, encrypted::kAudioPlaintextLimit,
                                                encrypted::kPrimaryPlaintextLimit};

// Runs `body` on a fresh single-threaded context until it ends; it must end by itself.
template <class Body>
void run(Body body) {
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        ended = true;
      },
      asio::detached);
  io.run();
  check(ended, "the reader ends by itself");
}

// A pipe holding `bytes` and then a clean end, delivered in pieces of at most `piece` bytes.
asio::awaitable<MemoryRecvStream> stream_of(const asio::any_io_executor& ex, std::span<const std::uint8_t> bytes,
                                            std::size_t piece) {
  auto pipe = make_memory_pipe(ex);
  pipe.send.set_max_piece(piece);
  check(static_cast<bool>(co_await pipe.send.write_all(bytes)), "writing to the pipe");
  check(static_cast<bool>(co_await pipe.send.finish()), "ending the pipe");
  co_return std::move(pipe.recv);
}

// The plain reader: frames until the first error.
asio::awaitable<void> read_plain(asio::any_io_executor ex, std::span<const std::uint8_t> bytes, std::size_t piece,
                                 std::size_t frame_limit, std::vector<std::vector<std::uint8_t>>& frames) {
  auto recv = co_await stream_of(ex, bytes, piece);
  for (;;) {
    auto frame = co_await read_frame(recv, frame_limit);
    if (!frame) break;
    check(frame->size() <= frame_limit, "a frame read is within the limit");
    frames.push_back(std::move(*frame));
  }
}

// The frames written again are the bytes they were read from.
asio::awaitable<void> write_back(asio::any_io_executor ex, std::span<const std::uint8_t> bytes,
                                 const std::vector<std::vector<std::uint8_t>>& frames) {
  auto pipe = make_memory_pipe(ex);
  std::vector<std::uint8_t> written;
  for (const auto& f : frames) check(static_cast<bool>(co_await write_frame(pipe.send, f)), "writing a frame");
  check(static_cast<bool>(co_await pipe.send.finish()), "ending the pipe");
  written.resize(pipe.recv.buffered());
  if (!written.empty()) check(static_cast<bool>(co_await pipe.recv.read_exact(written)), "reading back");
  check(written.size() <= bytes.size() && std::equal(written.begin(), written.end(), bytes.begin()),
        "the frames read write back as the bytes they came from");
}

// The sealed reader over the same bytes: the frames open in order until one does not.
asio::awaitable<void> read_sealed(asio::any_io_executor ex, std::span<const std::uint8_t> bytes, std::size_t piece,
                                  std::size_t plaintext_limit, const std::vector<std::vector<std::uint8_t>>& frames) {
  auto recv = co_await stream_of(ex, bytes, piece);
  auto opening = fuzz_key();
  auto sealing = fuzz_key();
  std::size_t opened = 0;
  for (;;) {
    auto plaintext = co_await encrypted::recv_encrypted_frame(recv, opening, plaintext_limit);
    if (!plaintext) break;
    check(opened < frames.size(), "a frame that opens is a frame the plain reader read");
    check(plaintext->size() <= plaintext_limit, "an opened frame is within the plaintext limit");
    auto resealed = proto::seal_frame(sealing, *plaintext);
    check(resealed.has_value() && *resealed == frames[opened], "a frame that opens was sealed with the key");
    ++opened;
    check(opening.counter == opened, "the counter counts the frames that opened");
  }
  check(opening.counter == opened, "a frame that does not open leaves the counter");
}

void fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t plaintext_limit = kLimits[data[0] % kLimits.size()];
  const std::size_t piece = (data[0] & 0x80) != 0 ? 1 + (data[0] >> 2) % 7 : static_cast<std::size_t>(-1);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::size_t frame_limit = encrypted::sealed_frame_limit(plaintext_limit);
  std::vector<std::vector<std::uint8_t>> frames;
  run([&](asio::any_io_executor ex) { return read_plain(ex, bytes, piece, frame_limit, frames); });
  run([&](asio::any_io_executor ex) { return write_back(ex, bytes, frames); });
  run([&](asio::any_io_executor ex) { return read_sealed(ex, bytes, piece, plaintext_limit, frames); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_one(data, size);
  return 0;
}
