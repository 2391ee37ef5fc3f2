// The local clipboard watcher against the in-memory clipboard, paced by a manual clock: each tick
// is one advance of the clock, and a tick is over once the watcher waits for the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <random>
#include <thread>

#include "pv/base/log_capture.h"
#include "pv/clipboard/local_clipboard_fake.h"
#include "pv/runtime/task.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"
#include "pv/viewer_app/clipboard/png_convert.h"
#include "pv/viewer_app/sessions/session_clock_manual.h"
#include "wait.h"

namespace pv::viewer_app::clipboard {
namespace {

using namespace std::chrono_literals;
using pv::clipboard::FakeClipboard;
using pv::test::eventually;
using sessions::ManualSessionClock;
using sessions::SessionPolicyGate;

// Tests drive the local clipboard watcher, spawned on a small async runtime, against an in-memory
// fake clipboard and a manual clock whose sleeps block until the test advances it. The fixture
// opens unbounded channels for input events and file-stream messages, moves copies of the senders
// into the spawned watcher, and reads what came out by draining the receivers: texts() yields
// clipboard text events and pngs() the PNG bytes of clipboard pictures. start() and tick()
// synchronise on the number of sleeps the clock has recorded, so channels and read counts are only
// checked once a tick is complete. picture() fills an image with bytes from a seeded generator, so
// one seed always gives the same pixels.
RgbaImage picture(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 gen(seed);
  RgbaImage image{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (auto& b : image.rgba) b = static_cast<std::uint8_t>(gen());
  return image;
}

// TearDown aborts any watcher that was started before it shuts down the runtime that watcher runs
// on.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<bridge::AsyncRuntime>(bridge::RuntimeOptions{2, 2});
    auto [itx, irx] = rt::unbounded_channel<proto::InputEvent>();
    auto [ftx, frx] = rt::unbounded_channel<proto::FileStreamClient>();
    input_tx = std::move(itx);
    file_tx = std::move(ftx);
    // The receivers sit behind unique_ptr so a test can reset one to close its channel, as the
    // closed-channel tests do.
    input_rx = std::make_unique<rt::Receiver<proto::InputEvent>>(std::move(irx));
    file_rx = std::make_unique<rt::Receiver<proto::FileStreamClient>>(std::move(frx));
    // A decision with default fields lets the clipboard be read, as the policy test shows; a test
    // that wants an undecided gate must replace gate before the watcher is spawned.
    gate->decide({});
  }
  void TearDown() override {
    if (task) task->abort();
    runtime->shutdown();
  }

  // Starts the watcher and waits for its first tick (due at once) to finish.
  void start() {
    WatcherDeps deps{clipboard, runtime.get(), clock};
    task = std::make_unique<rt::Task<void>>(
        rt::spawn(runtime->executor(), [deps, in = *input_tx, files = *file_tx, g = gate]() mutable {
          return watch_local_clipboard(deps, std::move(in), std::move(files), g);
        }));
    // From here the fixture holds no sender of its own; only the copies captured by the watcher's
    // lambda remain.
    input_tx.reset();
    file_tx.reset();
    // One recorded sleep means the watcher finished its first tick and is waiting for the next;
    // the 60 seconds only bound a hung watcher.
    ASSERT_TRUE(clock->wait_for_sleeps(1, 60s)) << "the first tick never finished";
  }

  // One period later, and the tick it brings has run.
  void tick() {
    // Example: after start() one sleep is recorded, so this advances one period and returns once a
    // second sleep appears, which marks the end of the tick just released.
    const auto before = clock->sleeps().size();
    clock->advance(kWatchPeriod);
    ASSERT_TRUE(clock->wait_for_sleeps(before + 1, 60s)) << "the tick never finished";
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // try_recv never blocks, so this takes only what is already queued; any other event kind
    // becomes a marker string so it fails the comparison instead of being skipped.
    while (auto e = input_rx->try_recv()) {
      auto* text = std::get_if<proto::input_event::ClipboardText>(&e->base());
      out.push_back(text != nullptr ? text->text : "<not clipboard text>");
    }
    return out;
  }
  std::vector<std::vector<std::uint8_t>> pngs() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto m = file_rx->try_recv()) {
      auto* image = std::get_if<proto::file_stream_client::ClipboardImage>(&m->base());
      // A message that is not a clipboard picture shows up as an empty byte vector, so it is still
      // counted rather than skipped.
      out.push_back(image != nullptr ? image->png.data : std::vector<std::uint8_t>{});
    }
    return out;
  }

  std::unique_ptr<bridge::AsyncRuntime> runtime;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  // until_advanced makes each watcher sleep block until advance() moves the clock past its end.
  std::shared_ptr<ManualSessionClock> clock =
      std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::until_advanced);
  std::shared_ptr<SessionPolicyGate> gate = std::make_shared<SessionPolicyGate>();
  // Optional so that start() can reset them after the watcher has taken its copies.
  std::optional<sessions::SessionInputSender> input_tx;
  std::optional<sessions::SessionFileSender> file_tx;
  std::unique_ptr<rt::Receiver<proto::InputEvent>> input_rx;
  std::unique_ptr<rt::Receiver<proto::FileStreamClient>> file_rx;
  std::unique_ptr<rt::Task<void>> task;
};

TEST_F(WatcherTest, TheFirstTickSendsAtOnceAndAnUnchangedTextIsNotSentAgain) {
  clipboard->put_text("T");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(texts(), std::vector<std::string>{"T"});
  // The first recorded sleep lasting a full period shows that no delay came before the first read.
  EXPECT_EQ(clock->sleeps().front(), kWatchPeriod) << "the first tick came at once";
  ASSERT_NO_FATAL_FAILURE(tick());
  // Two quiet ticks with the same text show the watcher remembers what it last sent.
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(texts().empty());
  clipboard->put_text("U");
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(texts(), std::vector<std::string>{"U"});
  // Text comes back only when it differs from the last one sent, even after a picture in between.
  clipboard->put_image(picture(2, 2, 1));
  ASSERT_NO_FATAL_FAILURE(tick());
  clipboard->put_text("U");
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(texts().empty());
  // The picture tick's PNG is still queued, because texts() drains only the input channel.
  EXPECT_EQ(pngs().size(), 1u);
}

TEST_F(WatcherTest, TextAboveTheLimitIsNeitherSentNorRemembered) {
  // Exactly the limit in bytes is still sent; the limit counts bytes, not characters.
  const std::string at_limit(kMaxClipboardTextBytes, 'a');
  std::string wide;
  for (int i = 0; i < 300'000; ++i) wide += "\xF0\x9F\x98\x80";  // 1,200,000 bytes
  log::CapturedLog log;
  clipboard->put_text(at_limit);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(texts(), std::vector<std::string>{at_limit});
  // Two oversize inputs: one byte over the limit, and the long multibyte text.
  for (const std::string& too_long : {std::string(kMaxClipboardTextBytes + 1, 'b'), wide}) {
    clipboard->put_text(too_long);
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_TRUE(texts().empty());
    // Restoring the earlier text must not resend it, which shows the oversize text never replaced
    // the remembered one.
    clipboard->put_text(at_limit);
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_TRUE(texts().empty()) << "the text sent before is still the last one sent";
  }
  EXPECT_TRUE(log.lines().empty()) << "an oversized text is dropped without a word";
}

TEST_F(WatcherTest, APictureIsSentOnceUntilItLeavesTheClipboard) {
  const RgbaImage p = picture(2, 8, 7);
  clipboard->put_image(p);
  ASSERT_NO_FATAL_FAILURE(start());
  auto sent = pngs();
  ASSERT_EQ(sent.size(), 1u);
  // The PNG must decode back to the same width, height and pixel bytes.
  auto decoded = decode_png_rgba(sent[0]);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 8u);
  EXPECT_EQ(decoded->rgba, p.rgba);

  ASSERT_NO_FATAL_FAILURE(tick());
  // Same bytes with swapped dimensions: 2x8 and 8x2 both hold 64 bytes.
  clipboard->put_image(RgbaImage{8, 2, p.rgba});
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(pngs().empty()) << "unchanged, and 8x2 with the same bytes counts as the same picture";

  // Clearing gives one tick with no picture, which resets the remembered picture.
  clipboard->clear();
  ASSERT_NO_FATAL_FAILURE(tick());
  clipboard->put_image(p);
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(pngs().size(), 1u) << "a tick without a picture forgets the last one";

  clipboard->put_text("between");
  ASSERT_NO_FATAL_FAILURE(tick());
  clipboard->put_image(p);
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(pngs().size(), 1u) << "so does a tick with text instead";
  EXPECT_EQ(texts(), std::vector<std::string>{"between"});
}

TEST_F(WatcherTest, APictureAndTextTogetherGoOutInTheSameTick) {
  clipboard->put_image_and_text(picture(3, 3, 2), "caption");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(pngs().size(), 1u);
  EXPECT_EQ(texts(), std::vector<std::string>{"caption"});
}

TEST_F(WatcherTest, APictureThatCannotBeSentIsLoggedOnceAndNotTriedAgain) {
  log::CapturedLog log;
  // Random pixels do not compress: the PNG of a 2048x2048 picture passes 16 MiB.
  clipboard->put_image(picture(2048, 2048, 3));
  ASSERT_NO_FATAL_FAILURE(start());
  // The first tick hit the cap and logged it; this second tick sees the same picture and must stay
  // silent.
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(pngs().empty());
  const auto over =
      log.matching({"DEBUG viewer_app_lib: viewer: local clipboard image exceeds cap; not sending bytes="});
  ASSERT_EQ(over.size(), 1u) << "logged once, then the same picture is skipped";
  // The size is the number after "bytes=", whose six characters are skipped.
  const auto bytes = std::stoull(over[0].substr(over[0].find("bytes=") + 6));
  EXPECT_GT(bytes, kMaxClipboardPngBytes);

  // A picture whose pixels do not match its size fails to encode, also once.
  clipboard->put_image(RgbaImage{3, 3, std::vector<std::uint8_t>(4, 9)});
  ASSERT_NO_FATAL_FAILURE(tick());
  // Two ticks with the same bad picture still produce a single warning.
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(pngs().empty());
  EXPECT_EQ(log.count({"WARN viewer_app_lib: viewer: PNG-encode local image failed error=rgba length 4 != "
                       "width*height*4 (3x3*4=36)"}),
            1u);
}

TEST_F(WatcherTest, ABusyClipboardCountsAsEmptyWithoutALogLine) {
  log::CapturedLog log;
  clipboard->put_image_and_text(picture(2, 2, 4), "held");
  // While the fake is busy the watcher sends nothing and remembers nothing, so both items go out
  // on the first tick after it is free.
  clipboard->set_busy(true);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(pngs().empty());
  clipboard->set_busy(false);
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(texts(), std::vector<std::string>{"held"});
  EXPECT_EQ(pngs().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WatcherTest, NothingIsReadUntilThePolicyAllowsIt) {
  // Replaced before start() so the spawned watcher captures this undecided gate.
  gate = std::make_shared<SessionPolicyGate>();  // undecided, as a ticket session starts
  clipboard->put_text("secret");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick());
  // While undecided the clipboard is not even read, not merely left unsent.
  EXPECT_EQ(clipboard->reads(), 0);
  // A decision with the clipboard off also keeps reads at zero across two ticks.
  gate->decide({.clipboard = false});
  ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(clipboard->reads(), 0);
  EXPECT_TRUE(texts().empty());
  gate->decide({});
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(texts(), std::vector<std::string>{"secret"});
}

TEST_F(WatcherTest, LateTicksAreCaughtUpBackToBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int reads = clipboard->reads();
  const auto sleeps = clock->sleeps().size();
  // Three periods in one step make three ticks due at once; reads grow by 6, a picture and a text
  // read per tick, while sleeps grow only from s to s+1, so no sleep came between the caught-up
  // ticks.
  clock->advance(3 * kWatchPeriod);
  ASSERT_TRUE(clock->wait_for_sleeps(sleeps + 1, 10s));
  EXPECT_EQ(clipboard->reads() - reads, 6) << "three ticks, a picture and a text read each";
  EXPECT_EQ(clock->sleeps().size(), sleeps + 1) << "only the last one waited";
}

TEST_F(WatcherTest, AClosedInputChannelEndsTheWatcherAtTheNextTick) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Dropping the receiver closes the input channel the watcher sends on.
  input_rx.reset();
  clock->advance(kWatchPeriod);
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }, 10s));
  // Reads stay at the first tick's two, so the closed channel is found at the next tick before any
  // read, even with nothing on the clipboard to send.
  EXPECT_EQ(clipboard->reads(), 2) << "only the first tick read";
}

TEST_F(WatcherTest, AClosedFileChannelEndsTheWatcherWhenAPictureIsSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  file_rx.reset();
  // The picture goes out before the text within a tick, so the failed file send stops the watcher
  // before the text is sent.
  clipboard->put_image_and_text(picture(2, 2, 5), "never sent");
  clock->advance(kWatchPeriod);
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }, 10s));
  EXPECT_TRUE(texts().empty()) << "the watcher ended at the picture, before the text";
}

// A clipboard whose picture read waits until released, as a busy desktop can make it.
class SlowClipboard final : public pv::clipboard::LocalClipboard {
 public:
  Result<std::optional<std::string>> read_text() override { return inner.read_text(); }
  // Marks that a read has begun and wakes any wait_reading() caller, then holds the watcher inside
  // the read until release().
  Result<std::optional<RgbaImage>> read_image() override {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return inner.read_image();
  }
  Result<void> write_text(std::string text) override { return inner.write_text(std::move(text)); }
  Result<void> write_image(RgbaImage image) override { return inner.write_image(std::move(image)); }
  Result<pv::clipboard::FileListRead> read_file_list() override { return inner.read_file_list(); }
  Result<void> write_file_list(std::vector<std::string> paths) override {
    return inner.write_file_list(std::move(paths));
  }
  bool wait_reading() {
    std::unique_lock lock(mu);
    // Returns false if no picture read begins within 10 seconds.
    return cv.wait_for(lock, 10s, [&] { return reading; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  // The fake that every call is forwarded to, the picture read only once released.
  FakeClipboard inner;
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;   // guarded by mu
  bool released = false;  // guarded by mu
};

TEST_F(WatcherTest, ClosingTheSessionDuringAReadSendsNothingMore) {
  auto slow = std::make_shared<SlowClipboard>();
  slow->inner.put_image_and_text(picture(2, 2, 6), "too late");
  // The watcher is spawned by hand here because start() waits for a first sleep, which never comes
  // while the read is held.
  WatcherDeps deps{slow, runtime.get(), clock};
  task = std::make_unique<rt::Task<void>>(
      rt::spawn(runtime->executor(), [deps, in = *input_tx, files = *file_tx, g = gate]() mutable {
        return watch_local_clipboard(deps, std::move(in), std::move(files), g);
      }));
  // Waits until the watcher is blocked inside read_image.
  ASSERT_TRUE(slow->wait_reading());
  // Aborts while the read is pending, then lets the read return; neither its picture nor the text
  // may be sent afterwards.
  task->abort();
  slow->release();
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }, 10s));
  EXPECT_TRUE(pngs().empty()) << "the read finished and its result was dropped";
  EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace pv::viewer_app::clipboard
