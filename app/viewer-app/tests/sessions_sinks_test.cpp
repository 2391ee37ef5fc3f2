// The two sinks a session's attempts are given: the event sink over the bridge's dispatcher, and
// the video sink over the media pipeline's plain JSON road and its native switch.

#include "pv/viewer_app/sessions/session_sinks.h"

#include <gtest/gtest.h>

#include "sessions_test_support.h"

namespace pv::viewer_app::sessions {
namespace {

using testing::status_events;
using viewer_core::SessionEvent;

TEST(SessionEventSink, DispatchesWithItsContextUntilTheSessionIsSilenced) {
  auto emitter = std::make_shared<testing::WaitingEmitter>();
  bridge::AppHandle app{emitter, StateContext{}};
  auto reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
  auto paired = std::make_shared<std::atomic<bool>>(false);
  SessionEventSink sink(bridge::SessionEventContext{app, bridge::SessionEventRelay{"Relay A", "eu"}, "s1", paired},
                        reporter);

  sink.on_event(SessionEvent::Connecting{});
  sink.on_event(SessionEvent::Paired{});
  EXPECT_TRUE(paired->load());
  auto st = status_events(emitter->events());
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].status, "connecting");
  EXPECT_FALSE(st[0].path);
  EXPECT_EQ(st[0].relay_name, "Relay A");
  EXPECT_EQ(st[0].session_id, "s1");
  EXPECT_EQ(st[1].status, "paired");
  EXPECT_EQ(st[1].path, "relay");
  EXPECT_EQ(emitter->events()[0].name, "multi-session-event");

  reporter->close(false);
  paired->store(false);
  sink.on_event(SessionEvent::Paired{});
  sink.on_event(SessionEvent::HostLocked{true});
  EXPECT_EQ(emitter->events().size(), 2u) << "a closed session says nothing more";
  EXPECT_FALSE(paired->load());
}

TEST(SessionEventSink, TheHostsClipboardStopsHereWhenThePolicyForbidsIt) {
  std::atomic<int> texts{0};
  std::atomic<int> images{0};
  bridge::install_host_clipboard_jobs(bridge::HostClipboardJobs{
      [&](const bridge::AppHandle&, std::string) { ++texts; },
      [&](const bridge::AppHandle&, std::vector<std::uint8_t>) { ++images; },
  });
  auto emitter = std::make_shared<testing::WaitingEmitter>();
  bridge::AppHandle app{emitter, StateContext{}};
  auto reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    texts = 0;
    images = 0;
    SessionEventSink sink(bridge::SessionEventContext{app, std::nullopt, "s1", nullptr}, reporter, allowed);
    sink.on_event(SessionEvent::ClipboardText{"t"});
    sink.on_event(SessionEvent::ClipboardImage{{137, 80}});
    const std::size_t before = emitter->events().size();
    sink.on_event(SessionEvent::ClipboardFiles{{proto::ClipboardFileEntry{"a.txt", "/x/a.txt", 3}}});
    EXPECT_EQ(texts, allowed ? 1 : 0);
    EXPECT_EQ(images, allowed ? 1 : 0);
    ASSERT_EQ(emitter->events().size(), before + (allowed ? 1 : 0)) << "the host's file list reaches the page";
    if (allowed) {
      EXPECT_EQ(emitter->events().back().name, "multi-clipboard-file-list-event");
    }
  }
  SessionEventSink forbidding(bridge::SessionEventContext{app, std::nullopt, "s1", nullptr}, reporter, false);
  const std::size_t before = emitter->events().size();
  forbidding.on_event(SessionEvent::HostLocked{true});
  EXPECT_EQ(emitter->events().size(), before + 1) << "everything else still goes through";
  bridge::install_host_clipboard_jobs({});

  // What decides it: the conductor's flag, allowed when absent.
  EXPECT_TRUE(clipboard_allowed(std::nullopt));
  EXPECT_TRUE(clipboard_allowed(conductor::EffectivePolicy{}));
  EXPECT_TRUE(clipboard_allowed(conductor::EffectivePolicy{.allow_clipboard = true}));
  EXPECT_FALSE(clipboard_allowed(conductor::EffectivePolicy{.allow_clipboard = false}));
  EXPECT_TRUE(clipboard_allowed(conductor::EffectivePolicy{.allow_file_transfer = false}));
  EXPECT_TRUE(file_transfer_allowed(std::nullopt));
  EXPECT_TRUE(file_transfer_allowed(conductor::EffectivePolicy{}));
  EXPECT_TRUE(file_transfer_allowed(conductor::EffectivePolicy{.allow_file_transfer = true}));
  EXPECT_FALSE(file_transfer_allowed(conductor::EffectivePolicy{.allow_file_transfer = false}));
  EXPECT_TRUE(file_transfer_allowed(conductor::EffectivePolicy{.allow_clipboard = false}));
}

TEST(SessionVideoSink, FramesGoToTheChannelAsJsonWhileNativeDecodingIsOff) {
  auto channel = std::make_shared<testing::CollectingChannel>();
  auto native = std::make_shared<std::atomic<bool>>(false);
  SessionVideoSink sink("s1", SessionMedia{channel, native, std::make_shared<NativeWsState>(0, "t")});

  sink.on_video_frame({1, 2, 3}, 42, true);
  native->store(true);
  sink.on_video_frame({0, 0, 0, 1, 9}, 43, false);
  native->store(false);
  sink.on_video_frame({0xff}, 18'446'744'073'709'551'615ull, false);

  EXPECT_EQ(channel->messages(),
            (std::vector<std::string>{R"({"data_b64":"AQID","keyframe":true,"pts_us":42})",
                                      R"({"data_b64":"/w==","keyframe":false,"pts_us":18446744073709551615})"}));
}

TEST(SessionVideoSink, NothingGoesToTheChannelOnceTheSessionIsSilenced) {
  auto channel = std::make_shared<testing::CollectingChannel>();
  auto native = std::make_shared<std::atomic<bool>>(false);
  bridge::AppHandle app{std::make_shared<testing::WaitingEmitter>(), StateContext{}};
  auto reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
  SessionVideoSink sink("s1", SessionMedia{channel, native, std::make_shared<NativeWsState>(0, "t")}, reporter);

  sink.on_video_frame({1}, 1, true);
  reporter->close(false);
  sink.on_video_frame({2}, 2, false);
  EXPECT_EQ(channel->messages(), (std::vector<std::string>{R"({"data_b64":"AQ==","keyframe":true,"pts_us":1})"}));
}

}  // namespace
}  // namespace pv::viewer_app::sessions
