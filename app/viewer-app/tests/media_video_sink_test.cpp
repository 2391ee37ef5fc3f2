/*
 * Tests VideoSink's two routes for video frames. With the shared native flag off, frames go to the
 * channel callback as JSON. With it on, frames go to a decode pipeline that the sink creates and
 * keeps. SinkFixture supplies a fake decoder script, a channel that records each JSON string or
 * fails on demand, and the flag the test flips between calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "pv/codec/fake_video_decoder.h"
#include "pv/viewer_app/media/video_sink.h"

namespace pv::viewer_app {
namespace {

using codec::FakeDecoderScript;
using test::LogCapture;
using test::wait_until;

// Members are initialised in declaration order, so script, native and ws already exist when sink
// is built from them.
struct SinkFixture {
  std::shared_ptr<FakeDecoderScript> script = std::make_shared<FakeDecoderScript>();
  std::shared_ptr<std::atomic<bool>> native = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NativeWsState> ws = std::make_shared<NativeWsState>(0, "token");
  std::vector<std::string> sent;
  bool channel_fails = false;
  VideoSink sink{"s1", native, ws,
                 [this](std::string json) -> Result<void> {
                   if (channel_fails) return fail("channel closed");
                   sent.push_back(std::move(json));
                   return {};
                 },
                 NativeDecodeConfig{FakeDecoderScript::factory(script), {}}};
};

TEST(VideoFrameJson, WritesTheThreeKeysInOrder) {
  struct Case {
    VideoFrame frame;
    const char* json;
  };
  // The base64 of {0,1,2} is "AAEC", and an empty frame gives an empty string. The largest uint64
  // pts is written in full.
  const Case cases[] = {
      {{{0, 1, 2}, 18446744073709551615ull, true},
       R"({"data_b64":"AAEC","keyframe":true,"pts_us":18446744073709551615})"},
      {{{0xff}, 0, false}, R"({"data_b64":"/w==","keyframe":false,"pts_us":0})"},
      {{{}, 7, false}, R"({"data_b64":"","keyframe":false,"pts_us":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(video_frame_json(c.frame), c.json);
}

TEST(VideoSink, WithNativeDecodingOffFramesGoToTheChannelAsJson) {
  SinkFixture f;
  VideoFrame frame{{0, 1, 2}, 42, true};
  EXPECT_EQ(f.sink.try_forward_native(std::move(frame)), NativeRoute::not_handled);
  // try_forward_native leaves a frame it does not handle unmoved, so the caller can still send it.
  EXPECT_EQ(frame.data.size(), 3u) << "a frame that is not handled is left to the caller";
  f.sink.forward_video_frame(frame);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], R"({"data_b64":"AAEC","keyframe":true,"pts_us":42})");
  EXPECT_FALSE(f.sink.has_pipeline());
}

TEST(VideoSink, AFailedChannelSendIsLoggedAndTheSinkGoesOn) {
  LogCapture::get();
  SinkFixture f;
  f.channel_fails = true;
  const auto mark = LogCapture::get().mark();
  f.sink.forward_video_frame({{1}, 1, true});
  f.sink.forward_video_frame({{2}, 2, false});
  // Each failed send is logged, and the sink keeps accepting frames.
  EXPECT_EQ(LogCapture::get().count("video channel send failed error=channel closed", mark), 2u);
  f.channel_fails = false;
  f.sink.forward_video_frame({{3}, 3, false});
  // Only the frame sent after the channel recovers is recorded.
  EXPECT_EQ(f.sent.size(), 1u);
}

TEST(VideoSink, SwitchingNativeDecodingOffAndOnKeepsTheSameDecoder) {
  SinkFixture f;
  f.native->store(true);
  f.sink.forward_video_frame({{1}, 1, true});
  // With the flag on, the frame goes to the pipeline and nothing reaches the channel.
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(wait_until([&] { return f.script->tags().size() == 1; }));

  f.native->store(false);
  f.sink.forward_video_frame({{2}, 2, false});
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sink.has_pipeline()) << "switching off stops nothing";

  // Back on: the same thread and decoder continue, without waiting for a keyframe.
  f.native->store(true);
  f.sink.forward_video_frame({{3}, 3, false});
  ASSERT_TRUE(wait_until([&] { return f.script->tags().size() == 2; }));
  EXPECT_EQ(f.script->tags(), (std::vector<std::uint8_t>{1, 3}));
  // Re-enabling reuses the decoder, so it is initialised only once and frame 3 is decoded without
  // waiting for a keyframe.
  EXPECT_EQ(f.script->initialization_count(), 1);
}

}  // namespace
}  // namespace pv::viewer_app
