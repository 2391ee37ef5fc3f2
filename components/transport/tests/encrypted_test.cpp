/*
 * Tests the encrypted frame layer over an in-memory pipe. Plaintext is sealed with the sending
 * FrameKey, written as a length-prefixed frame, then read and opened with the receiving FrameKey.
 * The fixture holds one io_context, a pipe whose send half feeds its recv half, and two keys built
 * from the same fill byte, so one opens what the other seals while their counters stay in step.
 * Each helper runs one coroutine until it completes or blocks, and returns nullopt when it blocks.
 * The tests check how the counters advance, the exact error texts, and the per-stream size limits.
 */
#include "pv/transport/encrypted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pv/json/codec.h"
#include "pv/proto/e2e.h"
#include "pv/transport/memory_stream.h"
#include "run_async.h"

namespace pv::transport::encrypted {
namespace {

namespace asio = boost::asio;
using testing::run_until_blocked;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte, so an empty view gives an empty payload.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// A small record, as the session's records are declared.
struct Ping {
  std::uint64_t seq = 0;
  std::string note;
  static constexpr std::string_view json_name = "Ping";
  static constexpr auto json_members = std::tuple{json::member("seq", &Ping::seq), json::member("note", &Ping::note)};
};

// Every key byte is `fill`, so two calls with the same fill give keys that match. EXPECT_TRUE is
// used because gtest's ASSERT_ macros only work in functions returning void.
proto::FrameKey make_key(std::uint8_t fill) {
  std::array<std::uint8_t, proto::kE2eKeyLen> raw{};
  raw.fill(fill);
  auto k = proto::FrameKey::from_raw(raw);
  EXPECT_TRUE(k);
  return std::move(*k);
}

class EncryptedTest : public ::testing::Test {
 protected:
  // The key's counter moves with each frame sealed, so the sends and receives of one test must
  // pair up in order.
  std::optional<Result<void>> send(std::span<const std::uint8_t> plaintext) {
    return run_until_blocked(io_, send_encrypted_frame(pipe_.send, send_key_, plaintext));
  }
  // `limit` is the plaintext limit; the frame limit checked against the prefix is derived from it.
  std::optional<Result<Bytes>> recv(std::size_t limit) {
    return run_until_blocked(io_, recv_encrypted_frame(pipe_.recv, recv_key_, limit));
  }
  void put(const Bytes& bytes) { ASSERT_TRUE(run_until_blocked(io_, pipe_.send.write_all(bytes))); }
  // Writes a plain length-prefixed frame with no sealing, so the receiver can be handed any
  // payload as if it were ciphertext.
  void put_frame(const Bytes& payload) { ASSERT_TRUE(run_until_blocked(io_, write_frame(pipe_.send, payload))); }

  asio::io_context io_;
  MemoryPipe pipe_ = make_memory_pipe(io_.get_executor());
  proto::FrameKey send_key_ = make_key(7);
  proto::FrameKey recv_key_ = make_key(7);
};

// All three frames are sent before any is read, because memory never blocks a writer. Each payload
// is the plaintext plus 16 tag bytes: "" gives 16, "first" gives 5 + 16 = 21 and "second" gives 6
// + 16 = 22.
TEST_F(EncryptedTest, SealedFramesRoundTripInOrder) {
  for (const std::string_view msg : {"", "first", "second"}) {
    auto s = send(text(msg));
    ASSERT_TRUE(s && *s);
  }
  // Length prefix and sealed payload as two writes; the payload is the plaintext plus the tag.
  EXPECT_EQ(pipe_.send.write_sizes(), (std::vector<std::size_t>{4, 16, 4, 21, 4, 22}));
  for (const std::string_view msg : {"", "first", "second"}) {
    auto r = recv(kAudioPlaintextLimit);
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "blocked");
    EXPECT_EQ(**r, text(msg));
  }
  // Three frames on each side leave both counters at 3, starting from 0.
  EXPECT_EQ(send_key_.counter, 3u);
  EXPECT_EQ(recv_key_.counter, 3u);
}

TEST_F(EncryptedTest, JsonRecordsArriveOneCompleteTextPerFrame) {
  ASSERT_TRUE(*run_until_blocked(io_, send_encrypted_json(pipe_.send, send_key_, Ping{1, "up"})));
  ASSERT_TRUE(*run_until_blocked(io_, send_encrypted_json(pipe_.send, send_key_, Ping{2, "a \"quoted\" note"})));
  // Each received frame holds exactly one complete JSON text, with the quotes inside the note
  // escaped.
  for (const std::string_view expected : {R"({"seq":1,"note":"up"})", R"({"seq":2,"note":"a \"quoted\" note"})"}) {
    auto r = recv(kPrimaryPlaintextLimit);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), expected);
  }
}

// The empty payload and the 15-byte payload are both shorter than the 16-byte tag. The tampered
// payload fails only at authentication. None of the failures moves the receive counter, so the
// genuine frame, sealed at counter 0, still opens afterwards.
TEST_F(EncryptedTest, OpenFailuresNameTheStepAndKeepTheCounter) {
  auto sealed = proto::seal_frame(send_key_, text("hello"));
  ASSERT_TRUE(sealed);
  Bytes tampered = *sealed;
  // Flips the top bit of one sealed byte while keeping the length, so the frame passes the length
  // checks and only the tag check catches it.
  tampered[3] ^= 0x80;
  struct Case {
    Bytes payload;
    std::string error;
  };
  const std::string kShort =
      "AEAD open (tampering, wrong key, or out-of-order frame): ciphertext shorter than AEAD tag length";
  const Case cases[] = {
      {{}, kShort},
      {Bytes(15, 0), kShort},
      {tampered,
       "AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed (tampering, wrong key, or "
       "out-of-order frame)"},
  };
  for (const auto& c : cases) {
    put_frame(c.payload);
    auto r = recv(100);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    // to_string and root_cause are equal, so the failure is a single error whose text carries the
    // step name, not a context wrapped around an inner error.
    EXPECT_EQ(r->error().to_string(), c.error);
    EXPECT_EQ(r->error().root_cause(), c.error) << "the opening error is inside the text, not beneath it";
    EXPECT_EQ(recv_key_.counter, 0u);
  }
  // The genuine frame still opens afterwards.
  put_frame(*sealed);
  auto r = recv(100);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, text("hello"));
}

// Two prefix bytes followed by a finish make read_frame fail. recv_encrypted_frame returns that
// error unchanged, and the counter stays at 0 because nothing was opened.
TEST_F(EncryptedTest, ReadErrorsPassThroughUnchanged) {
  put(Bytes{0, 0});
  ASSERT_TRUE(run_until_blocked(io_, pipe_.send.finish()));
  auto r = recv(100);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "read length prefix: stream finished early (2 bytes read)");
  EXPECT_EQ(recv_key_.counter, 0u);
}

// Each expected frame limit is the plaintext limit plus the 16 tag bytes, as in the case 0 → 16
// below. A plaintext of exactly the limit must pass, and a prefix one byte above the frame limit
// must be refused.
TEST(EncryptedLimits, EachStreamTakesExactlyItsLimit) {
  struct Case {
    std::size_t plaintext_limit;
    std::size_t frame_limit;
  };
  const Case cases[] = {
      {kAudioPlaintextLimit, 65'552},
      {kPrimaryPlaintextLimit, 16'777'248},
      {kFileOpPlaintextLimit, 22'373'732},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed_frame_limit(c.plaintext_limit), c.frame_limit);
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    proto::FrameKey send_key = make_key(1);
    proto::FrameKey recv_key = make_key(1);

    // A sealed frame of exactly the limit.
    const Bytes largest(c.plaintext_limit, 0x42);
    ASSERT_TRUE(*run_until_blocked(io, send_encrypted_frame(pipe.send, send_key, largest)));
    auto r = run_until_blocked(io, recv_encrypted_frame(pipe.recv, recv_key, c.plaintext_limit));
    ASSERT_TRUE(r && *r) << c.plaintext_limit << ": " << (r ? r->error().to_string() : "blocked");
    EXPECT_EQ((*r)->size(), c.plaintext_limit);

    // One byte more is refused on its prefix alone; the payload bytes behind it stay unread.
    const std::size_t over = c.frame_limit + 1;
    ASSERT_TRUE(*run_until_blocked(
        io, pipe.send.write_all(Bytes{static_cast<std::uint8_t>(over >> 24), static_cast<std::uint8_t>(over >> 16),
                                      static_cast<std::uint8_t>(over >> 8), static_cast<std::uint8_t>(over), 0xee})));
    r = run_until_blocked(io, recv_encrypted_frame(pipe.recv, recv_key, c.plaintext_limit));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(),
              "frame exceeds max_len: " + std::to_string(over) + " > " + std::to_string(c.frame_limit));
    EXPECT_EQ(pipe.recv.buffered(), 1u);
    EXPECT_EQ(recv_key.counter, 1u);
  }
}

// Adding 16 to a limit above kMax - 16 would wrap, so the result is pinned at kMax. Without that,
// kMax - 15 would become 0.
TEST(EncryptedLimits, FrameLimitSaturatesNearTheLargestSize) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t plaintext_limit;
    std::size_t frame_limit;
  };
  const Case cases[] = {{0, 16}, {kMax - 16, kMax}, {kMax - 15, kMax}, {kMax - 1, kMax}, {kMax, kMax}};
  for (const auto& c : cases) EXPECT_EQ(sealed_frame_limit(c.plaintext_limit), c.frame_limit) << c.plaintext_limit;

  // Through the operation: a wrapped limit would refuse this small frame.
  asio::io_context io;
  MemoryPipe pipe = make_memory_pipe(io.get_executor());
  proto::FrameKey send_key = make_key(3);
  proto::FrameKey recv_key = make_key(3);
  ASSERT_TRUE(*run_until_blocked(io, send_encrypted_frame(pipe.send, send_key, text("small"))));
  // A wrapped limit would be kMax - 3 + 16 = 12, smaller than the 21-byte sealed "small", so the
  // frame would be refused.
  auto r = run_until_blocked(io, recv_encrypted_frame(pipe.recv, recv_key, kMax - 3));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, text("small"));
}

// At the largest counter value sealing refuses. Nothing reaches the pipe and the counter keeps its
// value. The error chain has one entry, with the sealing text folded into it.
TEST_F(EncryptedTest, ExhaustedCounterWritesNothing) {
  send_key_.counter = std::numeric_limits<std::uint64_t>::max();
  auto r = send(text("x"));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "AEAD seal: nonce counter exhausted (2^64 frames in one session); rekey required");
  EXPECT_EQ(r->error().chain().size(), 1u) << "one error whose text holds the sealing error's";
  EXPECT_TRUE(pipe_.send.write_sizes().empty());
  EXPECT_EQ(send_key_.counter, std::numeric_limits<std::uint64_t>::max());
}

// The 4-byte budget lets the prefix through and fails the payload write. The error comes back
// unchanged, but the counter already moved when the frame was sealed, so that nonce is not used
// again.
TEST_F(EncryptedTest, CounterAdvancesEvenWhenTheWriteFails) {
  pipe_.send.fail_writes(Error("connection closed"), 4);
  auto r = send(text("lost"));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), Error("connection closed"));
  EXPECT_EQ(send_key_.counter, 1u);
}

}  // namespace
}  // namespace pv::transport::encrypted
