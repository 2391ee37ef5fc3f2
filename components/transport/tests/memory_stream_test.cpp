/*
 * Tests the in-memory streams that the frame tests run on: how the ends of a duplex connect, a
 * reader waiting for bytes that arrive in pieces, and what happens when a half is dropped, stopped
 * or finished. Writers are driven until they complete, and readers are spawned and checked with
 * has_value to see whether they are still waiting.
 */
#include "pv/transport/memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "run_async.h"

namespace pv::transport {
namespace {

namespace asio = boost::asio;
using testing::run_until_blocked;
using Bytes = std::vector<std::uint8_t>;

// Bytes written on a.send arrive at b.recv, and bytes written on b.send arrive at a.recv.
TEST(MemoryStream, DuplexEndsAreCrossed) {
  asio::io_context io;
  auto [a, b] = make_memory_duplex(io.get_executor());
  ASSERT_TRUE(run_until_blocked(io, a.send.write_all(Bytes{1, 2})));
  ASSERT_TRUE(run_until_blocked(io, b.send.write_all(Bytes{9})));
  Bytes at_b(2);
  Bytes at_a(1);
  ASSERT_TRUE(run_until_blocked(io, b.recv.read_exact(at_b)));
  ASSERT_TRUE(run_until_blocked(io, a.recv.read_exact(at_a)));
  EXPECT_EQ(at_b, (Bytes{1, 2}));
  EXPECT_EQ(at_a, (Bytes{9}));
}

// A 5-byte read waits after 3 bytes. Once 6 bytes have arrived it takes 5, and the sixth stays
// buffered.
TEST(MemoryStream, ReaderSeesPiecesAndWaitsForTheRest) {
  asio::io_context io;
  MemoryPipe pipe = make_memory_pipe(io.get_executor());
  Bytes got(5);
  auto reader = testing::spawn(io, pipe.recv.read_exact(got));
  testing::run_ready(io);
  EXPECT_FALSE(reader->has_value());
  ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(Bytes{1, 2, 3})));
  EXPECT_FALSE(reader->has_value());
  ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(Bytes{4, 5, 6})));
  ASSERT_TRUE(reader->has_value() && **reader);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(pipe.recv.buffered(), 1u);
}

TEST(MemoryStream, EndsAndFaults) {
  asio::io_context io;
  {
    // Dropping the send half without finishing it resets the stream; buffered bytes are lost.
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    MemoryRecvStream recv = std::move(pipe.recv);
    ASSERT_TRUE(run_until_blocked(io, pipe.send.write_all(Bytes{1})));
    { MemorySendStream dropped = std::move(pipe.send); }
    Bytes one(1);
    auto r = run_until_blocked(io, recv.read_exact(one));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "stream reset by peer");
  }
  {
    // Dropping the receive half stops the writer.
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    { MemoryRecvStream dropped = std::move(pipe.recv); }
    auto r = run_until_blocked(io, pipe.send.write_all(Bytes{1}));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "stream stopped by peer");
  }
  {
    // Writes fail after their budget, having delivered exactly that much.
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    // With a budget of 3, a 5-byte write delivers 3 bytes and then fails with the given error.
    pipe.send.fail_writes(Error("write failed"), 3);
    auto r = run_until_blocked(io, pipe.send.write_all(Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "write failed");
    EXPECT_EQ(pipe.recv.buffered(), 3u);
    // Nothing more after a finish.
    ASSERT_TRUE(run_until_blocked(io, pipe.send.finish()));
    // After finish, any further write fails.
    EXPECT_FALSE(*run_until_blocked(io, pipe.send.write_all(Bytes{1})));
  }
}

}  // namespace
}  // namespace pv::transport
