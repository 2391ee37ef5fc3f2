/*
 * Tests read_frame and write_frame. A frame is a 4-byte big-endian length followed by that many
 * payload bytes, carried here over an in-memory pipe. The fixture keeps one io_context and pipe,
 * and its helpers run a single coroutine until it completes or blocks; nullopt from read means the
 * reader is still waiting. The cases cover exact wire bytes, the max_len check made before any
 * payload is read, error texts that name the failing step, delivery in pieces, and write errors
 * that come back unchanged. A CountingSink over an untouched 4 GiB mapping reaches the largest
 * 32-bit length without storing it.
 */
#include "pv/transport/frame.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pv/transport/memory_stream.h"
#include "run_async.h"

namespace pv::transport {
namespace {

namespace asio = boost::asio;
using testing::run_until_blocked;
using testing::spawn;
using Bytes = std::vector<std::uint8_t>;

// Takes two hex digits per byte; the loop needs i + 1 < size, so an odd trailing digit is dropped
// ("0a0" gives {0x0a}). std::stoi throws on a non-hex pair.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

class FrameTest : public ::testing::Test {
 protected:
  // Writes raw bytes to the pipe; memory never blocks a writer.
  void put(const Bytes& bytes) {
    auto r = run_until_blocked(io_, pipe_.send.write_all(bytes));
    ASSERT_TRUE(r && *r);
  }
  // Finishes the send half, so a reader that needs more bytes gets an end-of-stream error instead
  // of waiting.
  void end() {
    auto r = run_until_blocked(io_, pipe_.send.finish());
    ASSERT_TRUE(r && *r);
  }
  std::optional<Result<Bytes>> read(std::size_t max_len) {
    return run_until_blocked(io_, read_frame(pipe_.recv, max_len));
  }
  asio::io_context io_;
  MemoryPipe pipe_ = make_memory_pipe(io_.get_executor());
};

// "hello" is prefixed with 00000005. An empty payload produces only the 4-byte prefix write, with
// no zero-length second write. 300 bytes give the prefix 0000012c, which is 0x12c = 300.
TEST_F(FrameTest, WireBytesAreLengthThenPayloadInTwoWrites) {
  struct Case {
    Bytes payload;
    Bytes wire;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {text("hello"), hex("0000000568656c6c6f"), {4, 5}},
      {{}, hex("00000000"), {4}},
      {Bytes(300, 0xab),
       [] {
         Bytes w = hex("0000012c");
         // Pads the 4 prefix bytes out to 304 with the 300 payload bytes of 0xab.
         w.resize(304, 0xab);
         return w;
       }(),
       {4, 300}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh io_context and pipe, so bytes left from one case cannot reach the
    // next.
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    auto r = run_until_blocked(io, write_frame(pipe.send, c.payload));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(pipe.send.write_sizes(), c.writes);
    // Drains exactly what is buffered to capture the wire image; the bytes are written back before
    // read_frame runs.
    Bytes on_wire(pipe.recv.buffered());
    auto peek = run_until_blocked(io, pipe.recv.read_exact(on_wire));
    ASSERT_TRUE(peek && *peek);
    EXPECT_EQ(on_wire, c.wire);
    // And the reader takes the same bytes back.
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(on_wire)));
    auto back = run_until_blocked(io, read_frame(pipe.recv, 1 << 20));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, c.payload);
  }
}

// A zero length must complete the read without a payload read. The second read blocks rather than
// failing, because the stream was not finished.
TEST_F(FrameTest, EmptyFrameIsReturnedWithoutWaitingForMore) {
  put(hex("00000000"));
  auto r = read(16);
  ASSERT_TRUE(r.has_value()) << "read_frame waited for bytes an empty frame does not have";
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->empty());
  // The next frame has not come yet: the reader waits rather than failing.
  EXPECT_FALSE(read(16).has_value());
}

// A length equal to max_len is accepted, and so is 0 with a max_len of 0. The 0xffffffff case
// shows the comparison is made on the full 32-bit value. Rejected cases send only 3 payload bytes
// and check that all 3 are still buffered.
TEST_F(FrameTest, LengthAboveMaxLenFailsBeforeAnyPayloadIsRead) {
  struct Case {
    std::uint32_t len;
    std::size_t max_len;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {65'536, 65'536, ""},
      {65'537, 65'536, "frame exceeds max_len: 65537 > 65536"},
      {0, 0, ""},
      {1, 0, "frame exceeds max_len: 1 > 0"},
      {0xffffffff, 0xfffffffe, "frame exceeds max_len: 4294967295 > 4294967294"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    const Bytes prefix{static_cast<std::uint8_t>(c.len >> 24), static_cast<std::uint8_t>(c.len >> 16),
                       static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len)};
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(prefix)));
    // Only a bounded part of the payload is sent for the rejected cases: they must not read it.
    const Bytes payload(c.error.empty() ? c.len : 3, 0x5a);
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(payload)));
    auto r = run_until_blocked(io, read_frame(pipe.recv, c.max_len));
    ASSERT_TRUE(r.has_value()) << c.len;
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ((*r)->size(), c.len);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().to_string(), c.error);
      EXPECT_EQ(pipe.recv.buffered(), payload.size()) << "payload bytes were read";
    }
  }
}

// The prefix step reports how many of its 4 bytes arrived. The payload step names the expected
// size and the bytes read so far: with "0000000a010203", 3 of 10.
TEST_F(FrameTest, EndOfStreamIsAlwaysAnError) {
  struct Case {
    std::string_view sent;
    std::string error;
  };
  const Case cases[] = {
      {"", "read length prefix: stream finished early (0 bytes read)"},
      {"0000", "read length prefix: stream finished early (2 bytes read)"},
      {"0000000a", "read payload (10 bytes): stream finished early (0 bytes read)"},
      {"0000000a010203", "read payload (10 bytes): stream finished early (3 bytes read)"},
      // A clean end between two frames: the first frame reads, the next read fails.
      {"00000001ff", "read length prefix: stream finished early (0 bytes read)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(hex(c.sent))));
    ASSERT_TRUE(run_until_blocked(io, pipe.send.finish()));
    auto r = run_until_blocked(io, read_frame(pipe.recv, 100));
    // This case first reads the complete one-byte frame ff; the end-of-stream error comes from the
    // following read.
    if (c.sent == "00000001ff") {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, hex("ff"));
      r = run_until_blocked(io, read_frame(pipe.recv, 100));
    }
    ASSERT_TRUE(r.has_value()) << c.sent;
    ASSERT_FALSE(*r) << c.sent;
    EXPECT_EQ(r->error().to_string(), c.error);
    EXPECT_EQ(r->error().root_cause(), c.error) << "the step's words belong to the error's own text";
  }
}

TEST_F(FrameTest, StreamFailureIsNamedWithTheStep) {
  struct Case {
    std::string_view sent;
    std::string error;
  };
  const Case cases[] = {
      {"000000", "read length prefix: connection lost"},
      {"0000000a0102", "read payload (10 bytes): connection lost"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(hex(c.sent))));
    // The reader is waiting within the frame when the stream fails.
    auto pending = spawn(io, read_frame(pipe.recv, 100));
    testing::run_ready(io);
    ASSERT_FALSE(pending->has_value());
    pipe.send.reset(Error("connection lost"));
    testing::run_ready(io);
    ASSERT_TRUE(pending->has_value());
    ASSERT_FALSE(**pending);
    EXPECT_EQ((*pending)->error().to_string(), c.error);
    // One error, not a context over the stream's: a report of the innermost cause keeps the step.
    EXPECT_EQ((*pending)->error().root_cause(), c.error);
  }
}

// Stops at the first failed write and returns that error.
asio::awaitable<Result<void>> write_frames(SendStream& send, std::vector<Bytes> payloads) {
  for (const auto& p : payloads) {
    if (auto r = co_await write_frame(send, p); !r) co_return r;
  }
  co_return Result<void>{};
}

// Reads `n` frames of at most 1000 bytes each. The first error ends the loop and is passed on
// through fail.
asio::awaitable<Result<std::vector<Bytes>>> read_frames(RecvStream& recv, std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await read_frame(recv, 1000);
    if (!r) co_return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  co_return out;
}

// With set_max_piece(1) the pipe hands data over in small pieces, so the reader and writer
// interleave mid-prefix and mid-payload. The reader is spawned first, so it is already waiting.
// The 300-byte frame holds i mod 256, which shows any reordering.
TEST_F(FrameTest, FramesSurviveDeliveryInPieces) {
  pipe_.send.set_max_piece(1);
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  const std::vector<Bytes> frames{{}, text("a"), big, text("tail")};
  auto reader = spawn(io_, read_frames(pipe_.recv, frames.size()));
  auto writer = spawn(io_, write_frames(pipe_.send, frames));
  testing::run_ready(io_);
  ASSERT_TRUE(writer->has_value() && **writer);
  ASSERT_TRUE(reader->has_value() && **reader);
  EXPECT_EQ(***reader, frames);

  // A reader left within the prefix resumes where it stopped.
  put(hex("0000"));
  auto pending = spawn(io_, read_frame(pipe_.recv, 10));
  testing::run_ready(io_);
  EXPECT_FALSE(pending->has_value());
  put(hex("0002abcd"));
  testing::run_ready(io_);
  ASSERT_TRUE(pending->has_value() && **pending);
  EXPECT_EQ(***pending, hex("abcd"));
}

// Budgets of 0, 2, 4 and 6 bytes fail inside the prefix, at its end, and partway into the payload.
// In every case the stream's error comes back equal to itself, with no step added, unlike the read
// side.
TEST_F(FrameTest, WriteErrorsAreReturnedUnchanged) {
  for (const std::size_t accepted : {0u, 2u, 4u, 6u}) {
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    pipe.send.fail_writes(Error("stream stopped (code 3)"), accepted);
    auto r = run_until_blocked(io, write_frame(pipe.send, text("hello")));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), Error("stream stopped (code 3)")) << accepted;
  }
}

// Takes writes without storing them: lets a test hand write_frame a 4 GiB payload.
class CountingSink final : public SendStream {
 public:
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    sizes.push_back(data.size());
    if (data.size() <= 4) first_bytes.assign(data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
  std::vector<std::size_t> sizes;
  Bytes first_bytes;
};

// A read-only anonymous mapping with MAP_NORESERVE gives 2^32 bytes of address space. Its pages
// are never read, so no memory is committed.
TEST(FrameWrite, PayloadsUpToTheLargest32BitLength) {
  // Address space only: never touched, so nothing is committed.
  constexpr std::size_t kMapped = std::size_t{1} << 32;
  void* mem = mmap(nullptr, kMapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(mem);
  asio::io_context io;

  CountingSink largest;
  // kMaxFramePayload bytes go out as the 4-byte prefix ffffffff followed by one write of
  // 0xffffffff bytes.
  auto ok = run_until_blocked(io, write_frame(largest, std::span(base, kMaxFramePayload)));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(largest.sizes, (std::vector<std::size_t>{4, 0xffffffffu}));
  EXPECT_EQ(largest.first_bytes, hex("ffffffff"));

  CountingSink too_large;
  // 2^32 bytes do not fit the 32-bit prefix, so write_frame fails before writing anything, and the
  // sink records no sizes.
  auto r = run_until_blocked(io, write_frame(too_large, std::span(base, kMapped)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(), "frame too large: 4294967296");
  EXPECT_TRUE(too_large.sizes.empty());
  munmap(mem, kMapped);
}

}  // namespace
}  // namespace pv::transport
