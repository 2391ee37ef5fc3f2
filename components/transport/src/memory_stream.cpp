/*
 * Provides an in-memory byte pipe for coroutines on one executor: the send half appends to a
 * shared byte buffer and the receive half copies bytes out of it, both holding the same
 * MemoryPipeState through a shared pointer. A reader that finds nothing buffered sleeps on a timer
 * set to the far future. Every writer action that changes what a reader could see cancels that
 * timer to wake it. Dropping an unfinished send half resets the stream, and dropping the receive
 * half makes later writes fail. Tests can cap write pieces, inject write failures after a byte
 * budget and inspect each write_all size, and make_memory_duplex crosses two pipes into two ends.
 */
#include "pv/transport/memory_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pv::transport {

namespace asio = boost::asio;

namespace detail {

// Shared by the two halves of one pipe; lives on `executor` (see the header).
struct MemoryPipeState {
  // The wake-up timer is bound to the same executor as the pipe, so cancelling it from a writer
  // resumes the sleeping reader there.
  explicit MemoryPipeState(const asio::any_io_executor& ex) : executor(ex), reader_wakeup(ex) {}

  // A cancel with no wait pending is lost, which does no harm: read_exact rechecks reset_error,
  // the buffer and finished before every wait.
  void wake_reader() { reader_wakeup.cancel(); }

  asio::any_io_executor executor;
  asio::steady_timer reader_wakeup;  // a waiting reader sleeps on it; cancelling it wakes the reader
  // Bytes before head were already read; read_exact either clears the vector or erases the
  // consumed front to reclaim them.
  std::vector<std::uint8_t> bytes;   // unread bytes are bytes[head..]
  std::size_t head = 0;
  bool finished = false;             // the writer ended the stream cleanly
  std::optional<Error> reset_error;  // the stream was cut: reads fail with this
  std::optional<Error> stop_error;   // the reader is gone: writes fail with this
  // While this is set, write_budget counts how many more bytes writes may accept before they start
  // failing with it.
  std::optional<Error> write_error;  // injected: writes fail once write_budget is spent
  std::size_t write_budget = 0;
  // Largest number of bytes appended per step of write_all; the default lets a whole write go in
  // at once.
  std::size_t max_piece = std::numeric_limits<std::size_t>::max();
  // One entry per write_all call with the requested size, recorded before any check, so failed
  // writes are listed too.
  std::vector<std::size_t> write_sizes;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Send half

MemorySendStream::~MemorySendStream() {
  // Only a stream that was neither finished nor reset is reset, so a reader still waiting gets an
  // error instead of sleeping forever; a moved-from half has no state and does nothing.
  if (state_ && !state_->finished && !state_->reset_error) reset(Error("stream reset by peer"));
}

asio::awaitable<Result<void>> MemorySendStream::write_all(std::span<const std::uint8_t> data) {
  // Keeps the state alive across suspensions even if this half is dropped meanwhile.
  const auto state = state_;
  auto& s = *state;
  s.write_sizes.push_back(data.size());
  std::size_t done = 0;
  // Each step appends at most max_piece bytes, wakes the reader and, if bytes remain, yields
  // through a post so the reader can run between pieces. Example: 10 bytes with max_piece 4 go in
  // as 4, 4, 2 with two yields; with write_budget 6 as well they go in as 4 and 2, and the next
  // check fails with write_error after 6 bytes were accepted.
  do {
    // The checks run again after every yield because the other half may be dropped or reset while
    // this coroutine is suspended.
    if (s.stop_error) co_return fail(*s.stop_error);
    if (s.reset_error) co_return fail("stream was reset");
    if (s.finished) co_return fail("stream already finished");
    // The do-while runs these checks even for an empty span, so writing zero bytes to a stopped,
    // reset or finished stream still fails.
    if (s.write_error && s.write_budget == 0) co_return fail(*s.write_error);
    std::size_t n = std::min(data.size() - done, s.max_piece);
    if (s.write_error) n = std::min(n, s.write_budget);
    s.bytes.insert(s.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                   data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    if (s.write_error) s.write_budget -= n;
    s.wake_reader();
    if (done < data.size()) co_await asio::post(s.executor, asio::use_awaitable);
  } while (done < data.size());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MemorySendStream::finish() {
  auto& s = *state_;
  // Only a reset or an earlier finish makes finishing fail.
  if (s.reset_error) co_return fail("stream was reset");
  if (s.finished) co_return fail("stream already finished");
  s.finished = true;
  s.wake_reader();
  co_return Result<void>{};
}

// A cap of 0 becomes 1 so that every step of write_all makes progress.
void MemorySendStream::set_max_piece(std::size_t bytes) { state_->max_piece = std::max<std::size_t>(bytes, 1); }

// The budget counts bytes from this call on; an accepted of 0 fails the next write outright.
void MemorySendStream::fail_writes(Error error, std::size_t accepted) {
  state_->write_error = std::move(error);
  state_->write_budget = accepted;
}

// The unread bytes are dropped, and read_exact checks reset_error before copying, so a reader gets
// the error even in the middle of a read and sees nothing more.
void MemorySendStream::reset(Error error) {
  auto& s = *state_;
  s.reset_error = std::move(error);
  s.bytes.clear();
  s.head = 0;
  s.wake_reader();
}

const std::vector<std::size_t>& MemorySendStream::write_sizes() const { return state_->write_sizes; }

// ---------------------------------------------------------------------------------------------
// Receive half

MemoryRecvStream::~MemoryRecvStream() {
  // Writes fail with this error from their next check on; bytes already buffered stay readable.
  if (state_) state_->stop_error = Error("stream stopped by peer");
}

asio::awaitable<Result<void>> MemoryRecvStream::read_exact(std::span<std::uint8_t> buf) {
  const auto state = state_;
  auto& s = *state;
  std::size_t got = 0;
  // Each pass copies whatever is buffered and waits only when nothing is left. Example: a 10-byte
  // read with 6 bytes buffered copies 6, then sleeps until a writer appends more, finishes or
  // resets.
  while (got < buf.size()) {
    if (s.reset_error) co_return fail(*s.reset_error);
    const std::size_t available = s.bytes.size() - s.head;
    if (available > 0) {
      const std::size_t n = std::min(available, buf.size() - got);
      std::memcpy(buf.data() + got, s.bytes.data() + s.head, n);
      s.head += n;
      got += n;
      // Once everything is consumed the vector is just cleared, which is cheaper than erasing its
      // front.
      if (s.head == s.bytes.size()) {
        s.bytes.clear();
        s.head = 0;
      } else if (s.head >= (std::size_t{1} << 20) && s.head * 2 >= s.bytes.size()) {
        // A reader that keeps up only partly would otherwise let the consumed front grow forever.
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
      }
      continue;
    }
    // A finished stream ends a read only when the buffer is empty, so bytes written before finish
    // are still delivered; the message names how many bytes this call had copied.
    if (s.finished) co_return fail(fmt::format("stream finished early ({} bytes read)", got));
    // With expiry at the maximum time point the wait can only end by cancellation from the writer
    // side.
    s.reader_wakeup.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ignored;  // cancellation is the wake-up signal
    co_await s.reader_wakeup.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return Result<void>{};
}

// Counts only unread bytes, from head to the end of the vector.
std::size_t MemoryRecvStream::buffered() const { return state_->bytes.size() - state_->head; }

// ---------------------------------------------------------------------------------------------

MemoryPipe make_memory_pipe(const asio::any_io_executor& executor) {
  // One state shared by both halves is what connects them; each half keeps it alive on its own.
  auto state = std::make_shared<detail::MemoryPipeState>(executor);
  return MemoryPipe{MemorySendStream(state), MemoryRecvStream(state)};
}

std::pair<MemoryDuplexEnd, MemoryDuplexEnd> make_memory_duplex(const asio::any_io_executor& executor) {
  // Each direction gets its own state: a_to_b carries what the first end sends to the second end's
  // receive half, and b_to_a the reverse.
  auto a_to_b = std::make_shared<detail::MemoryPipeState>(executor);
  auto b_to_a = std::make_shared<detail::MemoryPipeState>(executor);
  return {MemoryDuplexEnd{MemorySendStream(a_to_b), MemoryRecvStream(b_to_a)},
          MemoryDuplexEnd{MemorySendStream(b_to_a), MemoryRecvStream(a_to_b)}};
}

}  // namespace pv::transport
