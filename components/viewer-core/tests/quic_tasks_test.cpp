// The tasks that wait on a QUIC connection, over loopback: the relay close watcher, the first
// steps of the move to a direct connection (with the hand-off released on every failure) and the
// direct-audio accept task.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pv/runtime/task.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/memory_stream.h"
#include "pv/transport/pinning.h"
#include "pv/viewer_core/connection_tasks.h"
#include "pv/viewer_core/direct_handoff.h"
#include "pv/viewer_core/sinks_fake.h"
#include "pv/viewer_core/video_reader.h"
#include "test_support.h"

namespace pv::viewer_core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::CapturedLog;
using testing::HostSender;
using testing::run_bounded;
using testing::test_key;
using testing::yield;
using transport::CloseReason;
using transport::QuicConnection;

constexpr std::uint8_t kPrimaryKeySeed = 0x21;
constexpr std::uint8_t kAudioDirectSeed = 0x61;
// The tasks here touch only QUIC handles, which any thread may use: run them on several.
constexpr int kPoolThreads = 4;

// A viewer endpoint and a host endpoint on loopback, the host dialled in as on the direct path.
struct Loopback {
  // The viewer's endpoint; members are destroyed in reverse order, so both connection handles go
  // before either endpoint.
  transport::PeerEndpoint viewer_ep;
  transport::PeerEndpoint host_ep;
  QuicConnection viewer;  // the viewer's handle of the connection
  QuicConnection host;    // the host's handle of the same connection

  // Closes both endpoints with code 0 and an empty reason. Each test calls this last, because
  // run_bounded fails a test whose io_context still has waiting work when the body ends.
  void close_endpoints() {
    viewer_ep.close(0, "");
    host_ep.close(0, "");
  }
};

// Wraps the dial in a coroutine so it can be spawned and joined. The endpoint is taken by value,
// so the spawned task holds its own object and not a reference to connect_loopback's local.
awaitable<Result<QuicConnection>> dial(transport::PeerEndpoint ep, udp::endpoint to) {
  co_return co_await ep.dial(to, "peer");
}

awaitable<std::optional<Loopback>> connect_loopback() {
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint any{asio::ip::make_address("127.0.0.1"), 0};
  auto viewer_ep = transport::peer_endpoint_pinned(ex, any, transport::Fingerprint{});
  auto host_ep = transport::peer_endpoint_pinned(ex, any, transport::Fingerprint{});
  EXPECT_TRUE(viewer_ep && host_ep);
  if (!viewer_ep || !host_ep) co_return std::nullopt;
  // The dial runs as its own task so the handshake can go on while this coroutine waits in accept
  // below.
  auto dialing = rt::spawn(ex, dial(*host_ep, *viewer_ep->local_addr()));
  // Accepting takes two steps: first the incoming attempt, then the connection it yields.
  auto incoming = co_await viewer_ep->accept();
  EXPECT_TRUE(incoming);
  if (!incoming) co_return std::nullopt;
  auto viewer = co_await incoming->accept();
  // join wraps the dial's own Result, so both layers are checked: host means the task completed,
  // and *host means the dial succeeded.
  auto host = co_await dialing.join();
  EXPECT_TRUE(viewer && host && *host);
  if (!viewer || !host || !*host) co_return std::nullopt;
  co_return Loopback{std::move(*viewer_ep), std::move(*host_ep), std::move(*viewer), std::move(**host)};
}

// The watcher must log exactly one close line, whichever side closes. The reason text differs
// between an application close by the peer and a local close.
TEST(RelayCloseWatcher, LogsOnceWithTheCloseReason) {
  struct Case {
    bool peer_closes;
    std::string reason;
  };
  // The reason appears in debug form, with quotes inside the peer's reason escaped.
  const Case cases[] = {
      {true, R"(reason=ApplicationClosed { code: 7, reason: "bye \"now\"" })"},
      {false, R"(reason=LocallyClosed { code: 0, reason: "" })"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    run_bounded(
        [&]() -> awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          auto lo = co_await connect_loopback();
          if (!lo) co_return;
          auto watcher = rt::spawn(ex, relay_close_watcher(lo->viewer));
          // Gives the watcher turns to start waiting; it must still be running before any close.
          co_await yield();
          EXPECT_FALSE(watcher.is_finished());
          if (c.peer_closes) {
            lo->host.close(7, "bye \"now\"");
          } else {
            lo->viewer.close(0, "");
          }
          // True means the watcher task ran to completion rather than being aborted.
          EXPECT_TRUE(co_await watcher.join());
          lo->close_endpoints();
        }(),
        std::chrono::seconds(20), kPoolThreads);
    // One INFO line from this target, and that same line carries this case's reason.
    EXPECT_EQ(log.count({"INFO", "pellwick_viewer_core", "relay QUIC connection closed (viewer side)"}), 1u);
    EXPECT_EQ(log.count({"relay QUIC connection closed (viewer side)", c.reason}), 1u) << c.reason;
  }
}

// The host opens its primary stream, then its audio stream: the reader gets the first through the
// hand-off, the direct-audio task reads the second until the host finishes it.
TEST(DirectPath, PrimaryHandedToReaderAndAudioReadOnDirect) {
  CapturedLog log;
  auto sink = std::make_shared<RecordingEventSink>();
  run_bounded(
      [&]() -> awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto lo = co_await connect_loopback();
        if (!lo) co_return;
        auto primary = co_await lo->host.open_bi();
        EXPECT_TRUE(primary);
        if (!primary) co_return;
        HostSender host_primary(primary->send, kPrimaryKeySeed);
        co_await host_primary.frame(1, 0, "d1");  // the viewer learns of the stream with its first bytes

        // kit stays with the caller that accepts the direct stream; rx is the reader's end of the
        // hand-off. The seed makes the audio key that the host's audio sender uses.
        auto [kit, rx] = make_direct_handoff(test_key(kAudioDirectSeed));
        // Waits up to 2s for the host's bidi stream, hands its receive half over through kit, and
        // returns the send half.
        auto send = co_await accept_direct_primary(lo->viewer, kit, 2s);
        EXPECT_TRUE(send) << send.error().to_string();
        EXPECT_FALSE(kit.handoff_open());
        // Here the test plays the reader and takes the handed-over stream itself.
        auto direct_recv = co_await rx.recv();
        EXPECT_TRUE(direct_recv && *direct_recv);
        if (!direct_recv || !*direct_recv) co_return;
        auto key = test_key(kPrimaryKeySeed);
        // The frame written before the accept must arrive first on the handed-over stream, opened
        // with the primary key and a 1 MiB (1 << 20) length limit.
        auto first = co_await transport::encrypted::recv_encrypted_frame(**direct_recv, key, 1 << 20);
        EXPECT_TRUE(first && *first == testing::host_frame(1, 0, "d1"));

        // The audio key can be taken only once; the second take comes back empty.
        auto audio_key = kit.take_audio_direct_key();
        EXPECT_TRUE(audio_key);
        EXPECT_FALSE(kit.take_audio_direct_key());
        // Accepts the next bidi stream on the same direct connection and reads audio frames from
        // it into sink.
        auto audio_task = rt::spawn(ex, direct_audio_accept_task(lo->viewer, std::move(*audio_key), sink));
        auto audio = co_await lo->host.open_bi();
        EXPECT_TRUE(audio);
        if (!audio) co_return;
        HostSender host_audio(audio->send, kAudioDirectSeed);
        co_await host_audio.frame(50, host_flag::kAudio, "opus-1");
        co_await host_audio.frame(51, host_flag::kAudio, "opus-2");
        // Finishing the audio stream ends the task's read loop. That ending still logs a WARN with
        // leg=direct, checked at the end of this test.
        EXPECT_TRUE(co_await audio->send.finish());
        EXPECT_TRUE(co_await audio_task.join());
        lo->close_endpoints();
      }(),
      std::chrono::seconds(20), kPoolThreads);
  // Each audio frame becomes an AudioPacket event carrying its payload and its timestamp.
  EXPECT_EQ(sink->events(), (std::vector<SessionEvent>{SessionEvent::AudioPacket{bytes_of("opus-1"), 50},
                                                       SessionEvent::AudioPacket{bytes_of("opus-2"), 51}}));
  EXPECT_EQ(log.count({"INFO", "viewer: direct bidi accepted; migrating"}), 1u);
  EXPECT_EQ(log.count({"INFO", "viewer: direct audio stream accepted; reading audio on direct"}), 1u);
  EXPECT_EQ(log.count({"WARN", "viewer audio reader: recv ended", "leg=direct"}), 1u);
}

// The host closes before it opens any stream, so the audio accept fails. The task logs the failure
// and completes without any event.
TEST(DirectPath, AudioAcceptFailsWhenTheConnectionClosesFirst) {
  CapturedLog log;
  auto sink = std::make_shared<RecordingEventSink>();
  run_bounded(
      [&]() -> awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto lo = co_await connect_loopback();
        if (!lo) co_return;
        auto task = rt::spawn(ex, direct_audio_accept_task(lo->viewer, test_key(kAudioDirectSeed), sink));
        co_await yield();
        EXPECT_FALSE(task.is_finished());
        lo->host.close(0, "kept the other path");
        EXPECT_TRUE(co_await task.join());
        lo->close_endpoints();
      }(),
      std::chrono::seconds(20), kPoolThreads);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(log.count({"WARN", "viewer: accept_bi for direct audio failed; staying on relay audio", "error="}), 1u);
}

// Every failed move releases the hand-off, so a reader that already met the host's marker ends
// the attempt instead of waiting forever; the direct connection is closed with the failure's name.
TEST(DirectPath, AFailedMoveReleasesTheHandOff) {
  // host_silent opens no stream, so the 300ms accept runs out. host_closes closes the connection.
  // reader_gone accepts a stream, but the reader's end of the hand-off is already dropped.
  enum class Failure { host_silent, host_closes, reader_gone };
  struct Case {
    Failure failure;
    std::string log_line;
    std::string close_reason;  // what the host sees; empty when the host closed itself
  };
  const Case cases[] = {
      {Failure::host_silent, "WARN pellwick_viewer_core: accept_bi on direct conn failed; staying on relay",
       "accept_bi failed"},
      {Failure::host_closes,
       "INFO pellwick_viewer_core: accept_bi on direct conn closed by peer (likely hole-punch race); staying on relay",
       ""},
      {Failure::reader_gone, "WARN pellwick_viewer_core: viewer: video task gone before we could hand off direct_recv",
       "video task gone"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // Filled only in cases where a reader task runs.
    std::optional<Result<void>> reader_result;
    run_bounded([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto lo = co_await connect_loopback();
      if (!lo) co_return;
      auto [kit, rx] = make_direct_handoff(test_key(kAudioDirectSeed));

      // The reader has met the host's marker on the relay and waits on the hand-off.
      auto relay = transport::make_memory_pipe(ex);
      HostSender host_relay(relay.send, kPrimaryKeySeed);
      // A swap marker with no payload. After reading it, the reader waits on the hand-off for the
      // direct stream.
      co_await host_relay.frame(1, host_flag::kSwapMarker);
      std::optional<rt::Task<Result<void>>> reader;
      if (c.failure == Failure::reader_gone) {
        // Replacing rx drops the real receiver, so the later hand-over finds nobody to take the
        // stream.
        rx = DirectRecvHandoffReceiver();
      } else {
        reader = rt::spawn(
            ex, video_reader_task(std::make_shared<RecordingVideoSink>(), std::make_shared<RecordingEventSink>(),
                                  test_key(kPrimaryKeySeed),
                                  std::make_unique<transport::MemoryRecvStream>(std::move(relay.recv)), std::move(rx)));
        co_await yield();
        // The reader is now stuck on the hand-off; only its release can end it.
        EXPECT_FALSE(reader->is_finished());
      }

      std::optional<transport::BiStream> host_primary;
      if (c.failure == Failure::host_closes) {
        lo->host.close(0, "kept the other path");
      } else if (c.failure == Failure::reader_gone) {
        // The host writes a frame so the viewer learns of the stream and the accept succeeds. The
        // move then fails at the hand-over instead.
        auto bi = co_await lo->host.open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return;
        host_primary.emplace(std::move(*bi));
        HostSender host_direct(host_primary->send, kPrimaryKeySeed);
        co_await host_direct.frame(2, 0, "d1");
      }
      const auto started = std::chrono::steady_clock::now();
      // Each case must fail within the 300ms limit or sooner; 3s is a wide bound for slow runs.
      auto moved = co_await accept_direct_primary(lo->viewer, kit, 300ms);
      EXPECT_FALSE(moved);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
      // Every failure leaves the hand-off released, so the waiting reader is woken.
      EXPECT_FALSE(kit.handoff_open());
      EXPECT_TRUE(kit.take_audio_direct_key());  // kept for the attempt's end

      // When the viewer closed the connection itself, the host sees an application close with code
      // 0 and the failure's name as its reason.
      if (!c.close_reason.empty()) {
        const CloseReason seen = co_await lo->host.closed();
        EXPECT_EQ(seen.kind, CloseReason::Kind::application_closed);
        EXPECT_EQ(seen.code, 0u);
        EXPECT_EQ(seen.reason, c.close_reason);
      }
      // Released from the hand-off after the marker, the reader ends with the asymmetric-session
      // error checked below.
      if (reader) {
        auto joined = co_await reader->join();
        EXPECT_TRUE(joined);
        if (joined) reader_result = std::move(*joined);
      }
      lo->close_endpoints();
    }());
    // The failure's log line appears exactly once.
    EXPECT_EQ(log.count({c.log_line}), 1u) << c.log_line;
    if (c.failure != Failure::reader_gone) {
      ASSERT_TRUE(reader_result);
      ASSERT_FALSE(*reader_result);
      EXPECT_EQ(reader_result->error().to_string(), "viewer: host migrated but our probe failed; session asymmetric");
    }
  }
}

}  // namespace
}  // namespace pv::viewer_core
