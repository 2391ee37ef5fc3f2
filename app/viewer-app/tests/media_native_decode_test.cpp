#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_test_support.h"
#include "pv/codec/fake_video_decoder.h"
#include "pv/codec/mjpeg_encoder.h"
#include "pv/codec_test/media_fixtures.h"
#include "pv/viewer_app/media/decode_queue.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/media/video_sink.h"

namespace pv::viewer_app {
namespace {

using codec::FakeDecoderScript;
using test::LogCapture;
using test::wait_until;

VideoFrame tagged(std::uint8_t tag, bool keyframe, std::size_t size = 16) {
  VideoFrame f;
  f.data.assign(size, 0);
  f.data[0] = tag;
  f.keyframe = keyframe;
  return f;
}

std::uint32_t prefix(const NativeWsFrame& frame) {
  return static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
         static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

std::vector<std::uint8_t> jpeg_of(const NativeWsFrame& frame) { return {frame.begin() + 4, frame.end()}; }

// Releases a held decode when the test ends, however it ends: a pipeline is released by joining its
// decode thread, which would otherwise wait on the hold for good. Declared after the pipeline.
struct ReleaseOnExit {
  FakeDecoderScript& script;
  ~ReleaseOnExit() { script.release(); }
};

// Lets decode threads open their decoder one at a time, when the test says so: a thread started by
// a frame otherwise races the rest of that frame's hand-over. Bounded, so that a test that stops
// early does not leave a thread waiting.
class DecoderStartGate {
 public:
  void let_one_through() {
    {
      std::lock_guard lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::seconds(10), [&] { return passes_ > 0; })) --passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;  // guarded by mu_
};

TEST(DecodeQueue, HoldsEightFramesAndReportsFullAndClosed) {
  auto [tx, rx] = make_decode_queue();
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(tx.try_send(tagged(i, false)), TrySend::stored);
  EXPECT_EQ(tx.try_send(tagged(8, false)), TrySend::full);
  EXPECT_EQ(rx.recv()->data[0], 0);
  EXPECT_EQ(tx.try_send(tagged(9, false)), TrySend::stored);
  tx.close();
  // What was queued is still delivered after the sender is gone, then the end.
  int left = 0;
  while (rx.recv()) ++left;
  EXPECT_EQ(left, 8);

  auto [tx2, rx2] = make_decode_queue();
  rx2.close();
  EXPECT_EQ(tx2.try_send(tagged(1, true)), TrySend::closed);
}

TEST(NativeMakeFrame, CountIsLittleEndianAndSaturates) {
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0xff, 0xd9};
  auto frame = make_native_ws_frame(0x01020304, jpeg);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4)), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(jpeg_of(frame), jpeg);
  EXPECT_EQ(prefix(make_native_ws_frame(std::uint64_t{1} << 40, jpeg)), 0xffffffffu);
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get(); }

  std::unique_ptr<NativeDecodePipeline> start() {
    return std::make_unique<NativeDecodePipeline>("s1", ws_,
                                                  NativeDecodeConfig{FakeDecoderScript::factory(script_), {}});
  }
  // Waits until the decoder has been handed `n` units.
  bool wait_decoded(std::size_t n) {
    return wait_until([&] { return script_->tags().size() >= n; });
  }

  std::shared_ptr<FakeDecoderScript> script_ = std::make_shared<FakeDecoderScript>();
  std::shared_ptr<NativeWsState> ws_ = std::make_shared<NativeWsState>(0, "token");
};

TEST_F(PipelineTest, DiscardsFramesUntilTheFirstKeyframe) {
  auto pipeline = start();
  for (auto f : {tagged(1, false), tagged(2, false), tagged(3, true), tagged(4, false)}) {
    EXPECT_EQ(pipeline->offer(std::move(f)), TrySend::stored);
  }
  ASSERT_TRUE(wait_decoded(2));
  pipeline.reset();  // drains and joins both threads
  EXPECT_EQ(script_->tags(), (std::vector<std::uint8_t>{3, 4}));
}

// The decoder is held busy on frame 0 while the queue fills; the ninth frame does not fit.
struct OverflowCase {
  const char* name;
  bool in_hand_is_keyframe;            // the first frame taken after the overflow
  std::vector<std::uint8_t> expected;  // tags that reach the decoder
  friend void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }
};

class OverflowTest : public PipelineTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(OverflowTest, DropsQueuedFramesAndResumesAtAKeyframe) {
  const auto& c = GetParam();
  script_->hold_tag = 10;
  auto pipeline = start();
  ASSERT_EQ(pipeline->offer(tagged(10, true)), TrySend::stored);
  ASSERT_TRUE(script_->wait_holding(std::chrono::seconds(10)));
  // Eight frames wait behind the busy decoder, a keyframe among them.
  ASSERT_EQ(pipeline->offer(tagged(11, c.in_hand_is_keyframe)), TrySend::stored);
  for (std::uint8_t t = 12; t < 19; ++t) ASSERT_EQ(pipeline->offer(tagged(t, t == 15)), TrySend::stored);
  EXPECT_EQ(pipeline->offer(tagged(19, false)), TrySend::full);

  const auto mark = LogCapture::get().mark();
  script_->release();
  ASSERT_TRUE(wait_until([&] { return LogCapture::get().count("dropping to next keyframe", mark) == 1; }));
  // After the skip: a delta frame, a keyframe, a delta frame.
  ASSERT_EQ(pipeline->offer(tagged(20, false)), TrySend::stored);
  ASSERT_EQ(pipeline->offer(tagged(21, true)), TrySend::stored);
  ASSERT_EQ(pipeline->offer(tagged(22, false)), TrySend::stored);
  pipeline.reset();
  EXPECT_EQ(script_->tags(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Overflow, OverflowTest,
    ::testing::Values(OverflowCase{"InHandDelta", false, {10, 21, 22}},
                      // A keyframe in hand is decoded at once, and what follows it needs no keyframe.
                      OverflowCase{"InHandKeyframe", true, {10, 11, 20, 21, 22}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PipelineTest, OnlyTheNewestPictureIsSentWithEveryByteHandedToTheDecoder) {
  script_->reject_tags = {3};
  // The decoder is held on a fifth unit: a unit is recorded as handed over before its picture is
  // ready, so only the hold shows that the fourth unit's picture is in the slot, and no newer
  // picture can follow while the client is looked at.
  script_->hold_tag = 5;
  auto pipeline = start();
  ReleaseOnExit release_on_exit{*script_};
  // Discarded before the keyframe: not counted. A refused unit is counted and does not bring
  // keyframe waiting back: the unit after it is decoded.
  pipeline->offer(tagged(1, false, 30));
  pipeline->offer(tagged(2, true, 100));
  pipeline->offer(tagged(3, false, 70));
  pipeline->offer(tagged(4, false, 50));
  pipeline->offer(tagged(5, false, 8));
  ASSERT_TRUE(script_->wait_holding(std::chrono::seconds(10)));
  EXPECT_EQ(script_->tags(), (std::vector<std::uint8_t>{2, 3, 4, 5}));

  // No client yet: nothing was taken. A client connecting now gets the newest picture alone,
  // carrying every byte handed to the decoder since the thread started (the held unit's too).
  auto queue = std::make_shared<ClientFrameQueue>();
  ws_->register_client("s1", queue);
  ASSERT_TRUE(wait_until([&] { return queue->queued() == 1; }))
      << "log: " << ::testing::PrintToString(LogCapture::get().lines());
  auto frame = queue->try_pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(prefix(*frame), 228u);
  auto info = codec_test::probe_jpeg(jpeg_of(*frame));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(info->height, 48);
  // The picture was taken, not copied: no second message follows without a new picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(queue->queued(), 0u);
  script_->release();
  pipeline.reset();
}

TEST_F(PipelineTest, AFullClientQueueLeavesThePictureInTheSlot) {
  auto queue = std::make_shared<ClientFrameQueue>();
  ws_->register_client("s1", queue);
  script_->hold_tag = 5;
  auto pipeline = start();
  ReleaseOnExit release_on_exit{*script_};
  pipeline->offer(tagged(1, true, 10));
  ASSERT_TRUE(wait_until([&] { return queue->queued() == 1; }));
  pipeline->offer(tagged(2, false, 20));
  ASSERT_TRUE(wait_until([&] { return queue->queued() == 2; }));
  // Both slots taken: the next pictures replace each other in the slot, nothing is encoded. The
  // decoder is held on a fifth unit, so the fourth unit's picture is in the slot by then.
  pipeline->offer(tagged(3, false, 40));
  pipeline->offer(tagged(4, false, 80));
  pipeline->offer(tagged(5, false, 30));
  ASSERT_TRUE(script_->wait_holding(std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(queue->queued(), 2u);
  EXPECT_EQ(prefix(*queue->try_pop()), 10u);
  EXPECT_EQ(prefix(*queue->try_pop()), 20u);
  // Room again: the newest picture goes out with the bytes of every unit behind it, the held one's
  // too, and no other picture follows it while the decoder is held.
  ASSERT_TRUE(wait_until([&] { return queue->queued() == 1; }));
  EXPECT_EQ(prefix(*queue->try_pop()), 150u);
  script_->release();
  pipeline.reset();
}

TEST_F(PipelineTest, ReleasingThePipelineStopsBothThreadsPromptly) {
  auto pipeline = start();
  ASSERT_TRUE(wait_until([] { return LogCapture::get().count("software decoder started") > 0; }));
  const auto mark = LogCapture::get().mark();
  const auto t0 = std::chrono::steady_clock::now();
  pipeline.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(LogCapture::get().count("native decode fallback: decoder loop ended", mark), 1u);
  EXPECT_EQ(LogCapture::get().count("native decode fallback: encode loop ended", mark), 1u);
}

// The name and the stack size of the thread that calls it.
std::string this_thread_and_stack() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return std::string(name) + " " + std::to_string(stack);
}

TEST_F(PipelineTest, DecodeAndEncodeRunOnNamedThreadsWithTwoMebibyteStacks) {
  std::mutex mu;
  std::vector<std::string> seen;  // each codec's factory runs on the thread that uses the codec
  auto record = [&] {
    std::lock_guard lock(mu);
    seen.push_back(this_thread_and_stack());
  };
  NativeDecodeConfig config{[&, fake = FakeDecoderScript::factory(script_)] {
                              record();
                              return fake();
                            },
                            [&] {
                              record();
                              return codec::MjpegEncoder::make();
                            }};
  auto pipeline = std::make_unique<NativeDecodePipeline>("s1", ws_, std::move(config));
  auto queue = std::make_shared<ClientFrameQueue>();
  ws_->register_client("s1", queue);
  pipeline->offer(tagged(1, true));
  ASSERT_TRUE(wait_until([&] { return queue->queued() == 1; }));
  pipeline.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"native-decode 2097152", "native-encode 2097152"}));
}

TEST_F(PipelineTest, ASinkWhoseDecoderCannotOpenStartsOverEverySecondFrame) {
  script_->fail_initialize = true;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Each decode thread opens its decoder only once the frame that started it has been queued.
  auto gate = std::make_shared<DecoderStartGate>();
  NativeDecodeConfig config{[gate, fake = FakeDecoderScript::factory(script_)] {
                              gate->wait();
                              return fake();
                            },
                            {}};
  VideoSink sink("s1", flag, ws_, {}, std::move(config));
  const auto mark = LogCapture::get().mark();
  auto failed_opens = [&] { return LogCapture::get().count("native decode fallback: decoder init failed", mark); };

  EXPECT_EQ(sink.try_forward_native(tagged(1, true)), NativeRoute::handled);
  gate->let_one_through();
  ASSERT_TRUE(wait_until([&] { return failed_opens() == 1; }));
  EXPECT_TRUE(sink.has_pipeline());
  // The thread ends just after its log line: the first frame that then finds the queue closed
  // clears the link (frames offered before that moment simply wait in the dead queue).
  ASSERT_TRUE(wait_until([&] {
    EXPECT_EQ(sink.try_forward_native(tagged(2, true)), NativeRoute::handled);
    return !sink.has_pipeline();
  }));
  EXPECT_EQ(sink.try_forward_native(tagged(3, true)), NativeRoute::handled);
  EXPECT_TRUE(sink.has_pipeline());
  gate->let_one_through();
  ASSERT_TRUE(wait_until([&] { return failed_opens() == 2; }));
  EXPECT_EQ(script_->initialization_count(), 2);
}

// The real decoder and encoder on clips made with ffmpeg.
struct ClipCase {
  int width, height;
  int jpeg_width, jpeg_height;
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }
};

class RealCodecPipelineTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RealCodecPipelineTest, EachPictureCarriesTheBytesOfItsAccessUnit) {
  const auto& c = GetParam();
  auto units = codec_test::h264_clip_units(c.width, c.height, 3, 10);
  ASSERT_TRUE(units) << units.error().to_string();
  ASSERT_TRUE((*units)[0].keyframe);
  auto ws = std::make_shared<NativeWsState>(0, "token");
  auto queue = std::make_shared<ClientFrameQueue>();
  ws->register_client("clip", queue);
  NativeDecodePipeline pipeline("clip", ws);
  // One unit at a time, each waited for: every message then carries exactly its unit's bytes.
  for (const auto& unit : *units) {
    pipeline.offer(VideoFrame{unit.data, 0, unit.keyframe});
    ASSERT_TRUE(wait_until([&] { return queue->queued() == 1; }));
    auto frame = queue->try_pop();
    EXPECT_EQ(prefix(*frame), unit.data.size());
    auto info = codec_test::probe_jpeg(jpeg_of(*frame));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->width, c.jpeg_width);
    EXPECT_EQ(info->height, c.jpeg_height);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealCodecPipelineTest,
                         ::testing::Values(ClipCase{320, 240, 320, 240}, ClipCase{1920, 1080, 1280, 720}));

}  // namespace
}  // namespace pv::viewer_app
