// The audio reader: every frame with a payload becomes one audio packet whatever its flags; the
// reader ends on the first receive failure with a warning that names its leg.

#include "pv/viewer_core/audio_reader.h"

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

constexpr std::uint8_t kAudioSeed = 0x41;

TEST(AudioReader, EveryFrameWithAPayloadIsAPacketUntilTheStreamFails) {
  struct Case {
    std::string leg;
    bool oversized;  // else the stream is reset
    std::string error;
  };
  const Case cases[] = {
      {"relay", true, "frame exceeds max_len: 65553 > 65552"},
      {"direct", false, "read length prefix: connection lost"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingEventSink>();
    CapturedLog log;
    run_bounded([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto pipe = transport::make_memory_pipe(ex);
      HostSender host(pipe.send, kAudioSeed);
      auto reader =
          rt::spawn(ex, audio_reader_task(sink, c.leg, test_key(kAudioSeed),
                                          std::make_unique<transport::MemoryRecvStream>(std::move(pipe.recv))));
      co_await host.frame(10, host_flag::kAudio);                     // header only: no packet, no log
      co_await host.frame(11, host_flag::kAudio, "a");                // one byte
      co_await host.frame(12, host_flag::kSwapMarker | 0x4, "opus");  // flags are not read
      co_await host.frame(13, 0, std::string(65'536 - 16, 'x'));      // the largest plaintext
      co_await testing::yield();
      if (c.oversized) {
        const std::uint32_t len = 65'536 + 16 + 1;
        const std::uint8_t prefix[4] = {0, std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
        EXPECT_TRUE(co_await pipe.send.write_all(prefix));
      } else {
        pipe.send.reset(Error("connection lost"));
      }
      EXPECT_TRUE(co_await reader.join());
    }());
    EXPECT_EQ(sink->events(), (std::vector<SessionEvent>{
                                  SessionEvent::AudioPacket{bytes_of("a"), 11},
                                  SessionEvent::AudioPacket{bytes_of("opus"), 12},
                                  SessionEvent::AudioPacket{std::vector<std::uint8_t>(65'536 - 16, 'x'), 13},
                              }))
        << c.leg;
    EXPECT_EQ(log.count({"WARN", "viewer audio reader: recv ended", c.error, "leg=" + c.leg}), 1u) << c.leg;
    EXPECT_EQ(log.lines().size(), 1u) << c.leg;
  }
}

}  // namespace
}  // namespace pv::viewer_core
