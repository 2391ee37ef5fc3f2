// The primary-stream reader over in-memory streams: frames reach their sinks, bad frames are
// skipped, a failed receive ends the reader, and the switch to the direct stream and the single
// fallback to the relay keep one frame counter.

#include "pv/viewer_core/video_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pv/runtime/task.h"
#include "pv/transport/memory_stream.h"
#include "pv/viewer_core/direct_handoff.h"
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

constexpr std::uint8_t kPrimarySeed = 0x21;
constexpr std::string_view kAsymmetric = "viewer: host migrated but our probe failed; session asymmetric";

std::unique_ptr<transport::RecvStream> boxed(transport::MemoryRecvStream&& recv) {
  return std::make_unique<transport::MemoryRecvStream>(std::move(recv));
}

std::vector<std::string> payloads(const RecordingVideoSink& sink) {
  std::vector<std::string> out;
  for (auto& f : sink.frames()) out.emplace_back(f.payload.begin(), f.payload.end());
  return out;
}

std::vector<SessionEvent> path_changes(const RecordingEventSink& sink) {
  std::vector<SessionEvent> out;
  for (auto& e : sink.events()) {
    if (e.get_if<SessionEvent::PathChanged>()) out.push_back(e);
  }
  return out;
}

struct Sinks {
  std::shared_ptr<RecordingVideoSink> video = std::make_shared<RecordingVideoSink>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
};

TEST(VideoReader, FramesGoToTheirSinksUntilATamperedFrameEndsTheReader) {
  Sinks sinks;
  CapturedLog log;
  std::optional<Result<void>> result;
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto relay = transport::make_memory_pipe(ex);
    HostSender host(relay.send, kPrimarySeed);
    co_await host.frame(100, host_flag::kKeyframe, "idr");
    co_await host.frame(101, host_flag::kCursorShape, "\x03");
    co_await host.plain(std::vector<std::uint8_t>(15, 0));                             // too short
    co_await host.frame(102, host_flag::kControlState, R"({"controller_name":"x"})");  // malformed
    co_await host.frame(103, host_flag::kControlState, R"({"has_control":true})");
    co_await host.frame(104, host_flag::kAudio, "opus");
    co_await host.frame(105, 0);  // empty video: dropped
    co_await host.frame(106, 0, "p");
    co_await host.tampered(testing::host_frame(107, 0, "evil"));
    co_await host.frame(108, 0, "never read");
    auto [tx, rx] = make_direct_recv_handoff();
    result = co_await video_reader_task(sinks.video, sinks.events, test_key(kPrimarySeed), boxed(std::move(relay.recv)),
                                        std::move(rx));
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The innermost cause, which the session runner reports, names the video stream.
  EXPECT_EQ(result->error().root_cause(),
            "video encrypted recv: AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed "
            "(tampering, wrong key, or out-of-order frame)");
  EXPECT_EQ(result->error().chain().size(), 1u) << result->error().to_string();
  EXPECT_EQ(sinks.video->frames(),
            (std::vector<RecordedVideoFrame>{{bytes_of("idr"), 100, true}, {bytes_of("p"), 106, false}}));
  EXPECT_EQ(sinks.events->events(), (std::vector<SessionEvent>{SessionEvent::CursorShape{3},
                                                               SessionEvent::ControlState{true, std::nullopt, true},
                                                               SessionEvent::AudioPacket{bytes_of("opus"), 104}}));
  EXPECT_EQ(log.count({"WARN", "short frame; ignoring", "len=15"}), 1u);
  EXPECT_EQ(log.count({"WARN", "viewer: malformed ControlState; ignoring"}), 1u);
}

// How the relay stream can fail, and the error the reader ends with.
TEST(VideoReader, RelayReceiveFailuresEndTheReader) {
  struct Case {
    std::string name;
    std::function<awaitable<void>(transport::MemorySendStream&)> fail;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"length above the limit",
       [](transport::MemorySendStream& s) -> awaitable<void> {
         // 16 MiB + 16 plaintext + 16 tag is the most; one more byte is refused before reading it.
         const std::uint32_t len = 16'777'232 + 16 + 1;
         const std::uint8_t prefix[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                         std::uint8_t(len)};
         EXPECT_TRUE(co_await s.write_all(prefix));
       },
       "video encrypted recv: frame exceeds max_len: 16777249 > 16777248"},
      {"clean end", [](transport::MemorySendStream& s) -> awaitable<void> { EXPECT_TRUE(co_await s.finish()); },
       "video encrypted recv: read length prefix: stream finished early"},
      {"reset",
       [](transport::MemorySendStream& s) -> awaitable<void> {
         s.reset(Error("connection lost"));
         co_return;
       },
       "video encrypted recv: read length prefix: connection lost"},
  };
  for (const auto& c : cases) {
    Sinks sinks;
    std::optional<Result<void>> result;
    run_bounded([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto relay = transport::make_memory_pipe(ex);
      HostSender host(relay.send, kPrimarySeed);
      auto [tx, rx] = make_direct_recv_handoff();
      auto reader = rt::spawn(ex, video_reader_task(sinks.video, sinks.events, test_key(kPrimarySeed),
                                                    boxed(std::move(relay.recv)), std::move(rx)));
      co_await host.frame(1, 0, "v");
      co_await yield();
      co_await c.fail(relay.send);
      auto joined = co_await reader.join();
      EXPECT_TRUE(joined);
      if (joined) result = std::move(*joined);
    }());
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    EXPECT_EQ(result->error().root_cause().rfind(c.error_prefix, 0), 0u)
        << c.name << ": " << result->error().to_string();
    EXPECT_EQ(payloads(*sinks.video), std::vector<std::string>{"v"}) << c.name;
  }
}

// The hand-off is already filled when the marker arrives: the reader switches at once, drops the
// host's marker on the direct stream, falls back to the relay once when the direct stream fails
// (a tampered frame) and resumes there right after the marker; the key's counter runs through it
// all. A later marker on the relay is a duplicate; a relay failure then ends the reader.
TEST(VideoReader, SwitchesToDirectAndFallsBackOnceWithOneCounter) {
  Sinks sinks;
  CapturedLog log;
  std::optional<Result<void>> result;
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto relay = transport::make_memory_pipe(ex);
    auto direct = transport::make_memory_pipe(ex);
    // One sealing key for both streams, used in the order the reader opens the frames.
    HostSender host_relay(relay.send, kPrimarySeed);
    HostSender host_direct(direct.send, kPrimarySeed);
    auto sync = [&](HostSender& to, HostSender& from) { to.key().counter = from.key().counter; };
    co_await host_relay.frame(1, 0, "r1");
    co_await host_relay.frame(2, host_flag::kSwapMarker);
    sync(host_direct, host_relay);
    co_await host_direct.frame(3, 0, "d1");
    co_await host_direct.frame(4, host_flag::kSwapMarker);  // on direct: dropped silently
    co_await host_direct.frame(5, host_flag::kKeyframe, "d2");
    co_await host_direct.tampered(testing::host_frame(6, 0, "bad"));
    host_direct.key().counter -= 1;  // the reader's counter did not advance on the failed open
    sync(host_relay, host_direct);
    co_await host_relay.frame(7, 0, "r2");
    co_await host_relay.frame(8, host_flag::kSwapMarker);  // after the fallback: a duplicate
    co_await host_relay.frame(9, 0, "r3");

    auto [tx, rx] = make_direct_recv_handoff();
    EXPECT_TRUE(std::move(tx).send(boxed(std::move(direct.recv))));
    auto reader = rt::spawn(ex, video_reader_task(sinks.video, sinks.events, test_key(kPrimarySeed),
                                                  boxed(std::move(relay.recv)), std::move(rx)));
    co_await yield();
    EXPECT_FALSE(reader.is_finished());
    relay.send.reset(Error("relay lost"));
    auto joined = co_await reader.join();
    EXPECT_TRUE(joined);
    if (joined) result = std::move(*joined);
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().root_cause(), "video encrypted recv: read length prefix: relay lost");
  EXPECT_EQ(payloads(*sinks.video), (std::vector<std::string>{"r1", "d1", "d2", "r2", "r3"}));
  EXPECT_EQ(path_changes(*sinks.events),
            (std::vector<SessionEvent>{SessionEvent::PathChanged{true}, SessionEvent::PathChanged{false}}));
  EXPECT_EQ(log.count({"INFO", "viewer: video SWAP_MARKER; migrating video recv to direct"}), 1u);
  EXPECT_EQ(log.count({"WARN", "direct video recv failed; falling back to relay", "error=AEAD open"}), 1u);
  EXPECT_EQ(log.count({"WARN", "viewer: duplicate video SWAP_MARKER on relay \u2014 ignoring"}), 1u);
}

// The marker arrives before the hand-off: nothing is read until the stream comes, then the reader
// goes on on the direct stream; relay frames sent after the marker wait for the fallback.
TEST(VideoReader, WaitsOnTheHandOffWithoutReading) {
  Sinks sinks;
  std::optional<Result<void>> result;
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto relay = transport::make_memory_pipe(ex);
    auto direct = transport::make_memory_pipe(ex);
    HostSender host_relay(relay.send, kPrimarySeed);
    HostSender host_direct(direct.send, kPrimarySeed);
    co_await host_relay.frame(1, 0, "r1");
    co_await host_relay.frame(2, host_flag::kSwapMarker);
    host_direct.key().counter = host_relay.key().counter;
    co_await host_direct.frame(3, 0, "d1");
    host_relay.key().counter = host_direct.key().counter;
    co_await host_relay.frame(4, 0, "r2");  // read only after the fallback

    auto [tx, rx] = make_direct_recv_handoff();
    auto reader = rt::spawn(ex, video_reader_task(sinks.video, sinks.events, test_key(kPrimarySeed),
                                                  boxed(std::move(relay.recv)), std::move(rx)));
    co_await yield();
    EXPECT_FALSE(reader.is_finished());
    EXPECT_EQ(payloads(*sinks.video), std::vector<std::string>{"r1"});
    EXPECT_TRUE(path_changes(*sinks.events).empty());

    EXPECT_TRUE(std::move(tx).send(boxed(std::move(direct.recv))));
    co_await yield();
    EXPECT_EQ(payloads(*sinks.video), (std::vector<std::string>{"r1", "d1"}));
    EXPECT_EQ(path_changes(*sinks.events), std::vector<SessionEvent>{SessionEvent::PathChanged{true}});

    direct.send.reset(Error("direct lost"));
    co_await yield();
    EXPECT_EQ(payloads(*sinks.video), (std::vector<std::string>{"r1", "d1", "r2"}));
    EXPECT_FALSE(reader.is_finished());
    EXPECT_TRUE(co_await relay.send.finish());
    auto joined = co_await reader.join();
    EXPECT_TRUE(joined);
    if (joined) result = std::move(*joined);
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string().rfind("video encrypted recv: read length prefix: stream finished early", 0), 0u)
      << result->error().to_string();
}

// When the main loop gives up on the direct path (before or after the marker), the reader ends
// the attempt instead of waiting forever.
TEST(VideoReader, AReleasedHandOffEndsTheReaderOnTheMarker) {
  for (const bool release_first : {true, false}) {
    Sinks sinks;
    std::optional<Result<void>> result;
    run_bounded([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto relay = transport::make_memory_pipe(ex);
      HostSender host(relay.send, kPrimarySeed);
      auto [kit, rx] = make_direct_handoff(test_key(0x77));
      if (release_first) kit.release_handoff();
      co_await host.frame(1, 0, "r1");
      co_await host.frame(2, host_flag::kSwapMarker);
      co_await host.frame(3, 0, "never read");
      auto reader = rt::spawn(ex, video_reader_task(sinks.video, sinks.events, test_key(kPrimarySeed),
                                                    boxed(std::move(relay.recv)), std::move(rx)));
      co_await yield();
      if (!release_first) {
        EXPECT_FALSE(reader.is_finished());
        kit.release_handoff();
        EXPECT_FALSE(kit.handoff_open());
        EXPECT_FALSE(kit.hand_over(nullptr));  // spent: nothing more can be handed over
      }
      auto joined = co_await reader.join();
      EXPECT_TRUE(joined);
      if (joined) result = std::move(*joined);
    }());
    ASSERT_TRUE(result) << release_first;
    ASSERT_FALSE(*result) << release_first;
    EXPECT_EQ(result->error().to_string(), kAsymmetric);
    EXPECT_EQ(payloads(*sinks.video), std::vector<std::string>{"r1"});
    EXPECT_TRUE(sinks.events->events().empty());
  }
}

// Aborting the reader while it waits (for a frame, or on the hand-off) ends it at once.
TEST(VideoReader, AbortEndsAWaitingReader) {
  run_bounded([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto relay = transport::make_memory_pipe(ex);
    HostSender host(relay.send, kPrimarySeed);
    co_await host.frame(2, host_flag::kSwapMarker);
    auto [tx, rx] = make_direct_recv_handoff();
    auto reader =
        rt::spawn(ex, video_reader_task(std::make_shared<RecordingVideoSink>(), std::make_shared<RecordingEventSink>(),
                                        test_key(kPrimarySeed), boxed(std::move(relay.recv)), std::move(rx)));
    co_await yield();
    EXPECT_FALSE(reader.is_finished());
    reader.abort();
    auto joined = co_await reader.join();
    EXPECT_FALSE(joined);
    if (!joined) {
      EXPECT_TRUE(joined.error().aborted());
    }
    EXPECT_TRUE(tx.is_closed());  // the reader's end of the hand-off was released
  }());
}

}  // namespace
}  // namespace pv::viewer_core
