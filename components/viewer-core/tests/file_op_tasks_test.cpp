// The file-operation reader and writer: host messages become session events in order, a record
// that does not decode ends the reader, the writer sends the queue in order and closes it when it
// ends.

#include "pv/viewer_core/file_op_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pv/runtime/task.h"
#include "pv/transport/memory_stream.h"
#include "pv/viewer_core/sinks_fake.h"
#include "test_support.h"

namespace pv::viewer_core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::bytes_of;
using testing::CapturedLog;
using testing::HostSender;
using testing::run_bounded;
using testing::test_key;
using testing::yield;
namespace fsc = proto::file_stream_client;

// The reader's and the writer's legs each get their own key seed, and both ends of a leg build
// their key from the same seed so that sender and receiver agree.
constexpr std::uint8_t kFileOpH2v = 0x51;
constexpr std::uint8_t kFileOpV2h = 0x52;
// The log checks match expected lines by their parts, so these two texts must match the tasks'
// warnings word for word.
constexpr std::string_view kReaderEnd = "viewer file-op reader: recv_json failed; ending task";
constexpr std::string_view kWriterEnd = "viewer file-op writer: encrypted send_json failed; ending task";

// Runs the reader over the given plaintext records, then the stream ends cleanly.
std::vector<SessionEvent> read_records(const std::vector<std::string>& records) {
  auto sink = std::make_shared<RecordingEventSink>();
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto pipe = transport::make_memory_pipe(ex);
    HostSender host(pipe.send, kFileOpH2v);
    // Every record is sealed and written before the reader starts, so the pipe holds them all and
    // the reader meets them in the order given.
    for (const auto& r : records) co_await host.plain(bytes_of(r));
    // Finishing the send side ends a reader that has read every record with "stream finished
    // early", which these tests treat as the normal end.
    EXPECT_TRUE(co_await pipe.send.finish());
    // The reader is awaited here, not spawned, so the function returns only once it has stopped,
    // by clean finish or by failure.
    co_await file_op_reader_task(sink, test_key(kFileOpH2v),
                                 std::make_unique<transport::MemoryRecvStream>(std::move(pipe.recv)));
  }());
  // Holds only the events recorded before the reader stopped, so a failure part-way shows as a
  // shorter list.
  return sink->events();
}

TEST(FileOpReader, MessagesBecomeEventsInOrder) {
  CapturedLog log;
  // Hello is only logged at debug level, the unknown Future kind is dropped with a warning, and
  // spaces around the DownloadChunk record are accepted.
  auto events = read_records({
      R"({"kind":"Hello"})",
      R"({"kind":"Response","resp":{"request_id":5,"result":{"kind":"Cancelled","transfer_id":9}}})",
      R"({"kind":"UploadAck","transfer_id":3,"written_through":4096})",
      R"({"kind":"Future","anything":1})",
      R"( {"kind":"DownloadChunk","transfer_id":3,"offset":8,"bytes":"aGk=","eof":true} )",
      R"({"kind":"Pressure","level":255})",
  });
  // Six records, less Hello and the unknown kind, leave four events.
  ASSERT_EQ(events.size(), 4u);
  auto* resp = events[0].get_if<SessionEvent::FileOpResponse>();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->resp, (proto::FileOpResponse{5, proto::file_op_result::Cancelled{9}}));
  EXPECT_EQ(events[1], SessionEvent(SessionEvent::UploadAck{3, 4096}));
  // The bytes field is base64, so "aGk=" arrives as the two bytes of "hi".
  EXPECT_EQ(events[2], SessionEvent(SessionEvent::DownloadChunk{3, 8, bytes_of("hi"), true}));
  EXPECT_EQ(events[3], SessionEvent(SessionEvent::Pressure{255}));
  EXPECT_EQ(log.count({"DEBUG", "viewer: host file-op Hello received"}), 1u);
  EXPECT_EQ(log.count({"WARN", "viewer: dropping Unknown FileStreamServer variant"}), 1u);
  EXPECT_EQ(log.count({"WARN", kReaderEnd, "stream finished early"}), 1u);
}

TEST(FileOpReader, AnUndecodableRecordEndsTheReader) {
  // Each record fails in its own way: a level of 256, one past the 255 accepted above; a missing
  // field; a quoted number; two values in one record; bytes that are not base64; and an empty
  // record.
  const std::vector<std::string> bad = {
      R"({"kind":"Pressure","level":256})",
      R"({"kind":"UploadAck","transfer_id":3})",
      R"({"kind":"UploadAck","transfer_id":"3","written_through":1})",
      R"({"kind":"Hello"} {"kind":"Hello"})",
      R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"***","eof":false})",
      "",
  };
  for (const auto& record : bad) {
    CapturedLog log;
    // The good record before the bad one is delivered and the one after it never is, which shows
    // the reader stops at the first record it cannot decode.
    auto events = read_records({R"({"kind":"Pressure","level":1})", record, R"({"kind":"Pressure","level":2})"});
    EXPECT_EQ(events, std::vector<SessionEvent>{SessionEvent::Pressure{1}}) << record;
    // Only the fixed start of the error text is matched, since the decoder's detail differs from
    // record to record.
    EXPECT_EQ(log.count({"WARN", kReaderEnd, "error=deserialize JSON from decrypted frame: "}), 1u) << record;
  }
}

// A frame of exactly the largest plaintext is read; one byte more ends the reader on its length.
TEST(FileOpReader, FrameLimitIsExact) {
  const std::string head = R"({"kind":"UploadAck","transfer_id":1,"written_through":2})";
  // The trailing spaces pad the record to exactly kFileOpFrameMax bytes and are still valid JSON,
  // so the record decodes to the same event.
  std::string largest = head + std::string(kFileOpFrameMax - head.size(), ' ');
  std::string over = largest + " ";
  {
    CapturedLog log;
    EXPECT_EQ(read_records({largest}), (std::vector<SessionEvent>{SessionEvent::UploadAck{1, 2}}));
    EXPECT_EQ(log.count({kReaderEnd, "stream finished early"}), 1u);
  }
  {
    CapturedLog log;
    EXPECT_TRUE(read_records({over}).empty());
    // The two numbers in the log differ by exactly one, the extra space, and the frame is rejected
    // on its length, so no event comes before the reader ends.
    EXPECT_EQ(log.count({kReaderEnd, "frame exceeds max_len: 22373733 > 22373732"}), 1u);
  }
}

// Opens one frame the writer sent, as the host would.
awaitable<std::string> host_reads(transport::RecvStream& recv, proto::FrameKey& key) {
  // 1 << 20 is 1048576 bytes, a cap that belongs to this helper only.
  auto frame = co_await transport::read_frame(recv, 1 << 20);
  EXPECT_TRUE(frame);
  if (!frame) co_return "";
  // The key is taken by reference, so any state it carries stays with it from one frame to the
  // next.
  auto plain = proto::open_frame(key, *frame);
  EXPECT_TRUE(plain);
  co_return plain ? std::string(plain->begin(), plain->end()) : "";
}

TEST(FileOpWriter, SendsInQueueOrderAndEndsQuietlyWhenTheQueueCloses) {
  CapturedLog log;
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto pipe = transport::make_memory_pipe(ex);
    auto [tx, rx] = make_file_op_queue();
    auto key = test_key(kFileOpV2h);
    key.counter = 1;  // the attempt sealed its Hello with counter 0
    auto writer = rt::spawn(
        ex, file_op_writer_task(std::move(key), std::make_unique<transport::MemorySendStream>(std::move(pipe.send)),
                                std::move(rx)));
    const std::vector<proto::FileStreamClient> msgs = {
        fsc::DownloadCredit{7, 65536},
        fsc::UploadChunk{7, 0, Bytes{{1, 2, 3}}},
        fsc::Unknown{},
    };
    for (const auto& m : msgs) EXPECT_TRUE(co_await tx.send(m));
    auto host_key = test_key(kFileOpV2h);
    // The host key must start at the same counter as the writer's key, so that it opens the
    // writer's first frame.
    host_key.counter = 1;
    // Each frame opens to exactly the JSON of the queued message, in send order, and the Unknown
    // variant is sent like any other.
    for (const auto& m : msgs) EXPECT_EQ(co_await host_reads(pipe.recv, host_key), json::to_json(m));

    co_await yield();
    EXPECT_FALSE(writer.is_finished());  // waiting on the queue
    { auto last = std::move(tx); }       // every sender gone: the writer ends
    EXPECT_TRUE(co_await writer.join());
  }());
  // Closing the queue ends the writer without any log line that carries its prefix.
  EXPECT_EQ(log.count({"viewer file-op writer"}), 0u);
}

TEST(FileOpWriter, AFailedSendEndsTheWriterAndClosesTheQueue) {
  CapturedLog log;
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto pipe = transport::make_memory_pipe(ex);
    // Every write fails, so the first message the writer takes ends it.
    pipe.send.fail_writes(Error("stream stopped by peer"));
    auto [tx, rx] = make_file_op_queue();
    auto writer = rt::spawn(
        ex, file_op_writer_task(test_key(kFileOpV2h),
                                std::make_unique<transport::MemorySendStream>(std::move(pipe.send)), std::move(rx)));
    EXPECT_TRUE(co_await tx.send(fsc::DownloadCredit{1, 2}));
    EXPECT_TRUE(co_await tx.send(fsc::DownloadCredit{1, 3}));  // dropped with the queue
    EXPECT_TRUE(co_await writer.join());
    // When the writer fails it closes the queue, and the sender can see this before it tries
    // another send.
    EXPECT_TRUE(tx.is_closed());
    auto later = co_await tx.send(fsc::DownloadCredit{1, 4});
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().to_string(), "channel closed");
    }
  }());
  EXPECT_EQ(log.count({"WARN", kWriterEnd, "error=stream stopped by peer"}), 1u);
}

// The sender is taken by value, so the spawned coroutine owns its own copy of it.
awaitable<Result<void>> send_one(FileOpQueueSender tx, proto::FileStreamClient msg) {
  co_return co_await tx.send(std::move(msg));
}

// The queue holds 128 messages: the 129th send waits until the writer takes one.
TEST(FileOpWriter, QueueHoldsOneHundredTwentyEight) {
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_file_op_queue();
    // Nothing receives yet, so each of these sends completes at once and fills the queue to
    // capacity.
    for (std::uint64_t i = 0; i < kFileOpQueueCapacity; ++i) EXPECT_TRUE(co_await tx.send(fsc::DownloadCredit{i, 1}));
    // The extra send is spawned so the test can see that it waits instead of failing.
    auto extra = rt::spawn(ex, send_one(tx, fsc::DownloadCredit{999, 1}));
    co_await yield();
    EXPECT_FALSE(extra.is_finished());
    // Taking one message frees a slot, which lets the waiting send complete.
    EXPECT_TRUE(rx.try_recv());
    auto sent = co_await extra.join();
    // join wraps the send's own Result, so both the task and the send must have succeeded.
    EXPECT_TRUE(sent && *sent);
  }());
}

}  // namespace
}  // namespace pv::viewer_core
