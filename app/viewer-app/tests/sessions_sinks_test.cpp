// The two sinks a session's attempts are given: the event sink over the bridge's dispatcher, and
// the video sink over the media pipeline's plain JSON road and its native switch.

#include "pv/viewer_app/sessions/session_sinks.h"

#include <gtest/gtest.h>

#include "sessions_test_support.h"

namespace pv::viewer_app::sessions {
namespace {

using testing::status_events;
using viewer_core::SessionEvent;

// Checks that the sink emits each event as "multi-session-event" with the context's relay name and
// session id, and sets the shared paired flag on Paired. Once the reporter is closed, it does
// neither.
TEST(SessionEventSink, DispatchesWithItsContextUntilTheSessionIsSilenced) {
  auto emitter = std::make_shared<testing::WaitingEmitter>();
  bridge::AppHandle app{emitter, StateContext{}};
  auto reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
  auto paired = std::make_shared<std::atomic<bool>>(false);
  // The paired flag is shared with the context, so the test can watch the sink set it and, after
  // the close, see that it stays false.
  SessionEventSink sink(bridge::SessionEventContext{app, bridge::SessionEventRelay{"Relay A", "eu"}, "s1", paired},
                        reporter);

  sink.on_event(SessionEvent::Connecting{});
  sink.on_event(SessionEvent::Paired{});
  EXPECT_TRUE(paired->load());
  auto st = status_events(emitter->events());
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].status, "connecting");
  // Connecting carries no path; of these two events, only Paired reports "relay".
  EXPECT_FALSE(st[0].path);
  EXPECT_EQ(st[0].relay_name, "Relay A");
  EXPECT_EQ(st[0].session_id, "s1");
  EXPECT_EQ(st[1].status, "paired");
  EXPECT_EQ(st[1].path, "relay");
  EXPECT_EQ(emitter->events()[0].name, "multi-session-event");

  // The flag is reset by hand after the close, so a Paired that still got through would show up as
  // true again.
  reporter->close(false);
  paired->store(false);
  sink.on_event(SessionEvent::Paired{});
  sink.on_event(SessionEvent::HostLocked{true});
  EXPECT_EQ(emitter->events().size(), 2u) << "a closed session says nothing more";
  EXPECT_FALSE(paired->load());
}

// Runs the same clipboard events with the policy forbidding and then allowing clipboard. Text and
// image reach the installed host-clipboard jobs only when allowed, and the file list becomes a
// page event only when allowed.
TEST(SessionEventSink, TheHostsClipboardStopsHereWhenThePolicyForbidsIt) {
  std::atomic<int> texts{0};
  std::atomic<int> images{0};
  // The jobs are installed for the whole process, so the test installs empty ones again at its
  // end.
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
    SessionEventSink sink(bridge::SessionEventContext{app, std::nullopt, "s1", nullptr}, reporter,
                          PolicyAllowances{.clipboard = allowed});
    sink.on_event(SessionEvent::ClipboardText{"t"});
    sink.on_event(SessionEvent::ClipboardImage{{137, 80}});
    // Taken after text and image, so the size check below counts only what the file list emits.
    const std::size_t before = emitter->events().size();
    sink.on_event(SessionEvent::ClipboardFiles{{proto::ClipboardFileEntry{"a.txt", "/x/a.txt", 3}}});
    EXPECT_EQ(texts, allowed ? 1 : 0);
    EXPECT_EQ(images, allowed ? 1 : 0);
    ASSERT_EQ(emitter->events().size(), before + (allowed ? 1 : 0)) << "the host's file list reaches the page";
    if (allowed) {
      EXPECT_EQ(emitter->events().back().name, "multi-clipboard-file-list-event");
    }
  }
  // With clipboard forbidden, events outside the clipboard still pass, one emitted event for each.
  SessionEventSink forbidding(bridge::SessionEventContext{app, std::nullopt, "s1", nullptr}, reporter,
                              PolicyAllowances{.clipboard = false});
  const std::size_t before = emitter->events().size();
  forbidding.on_event(SessionEvent::HostLocked{true});
  forbidding.on_event(SessionEvent::Pressure{3});
  EXPECT_EQ(emitter->events().size(), before + 2) << "everything else still goes through";
  bridge::install_host_clipboard_jobs({});
}

// The host's file-stream records, asked for or not, reach the page only with file transfer allowed.
TEST(SessionEventSink, TheHostsFileRecordsStopHereWhenThePolicyForbidsFileTransfer) {
  auto emitter = std::make_shared<testing::WaitingEmitter>();
  bridge::AppHandle app{emitter, StateContext{}};
  auto reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
  // The names the four file events below turn into, in the order they are sent; the HostLocked
  // event always follows them.
  const std::vector<std::string> file_events = {"multi-file-op-event", "multi-file-transfer-ack-event",
                                                "multi-file-transfer-chunk-event",
                                                "multi-file-transfer-pressure-event"};
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    SessionEventSink sink(bridge::SessionEventContext{app, std::nullopt, "s1", nullptr}, reporter,
                          PolicyAllowances{.file_transfer = allowed});
    const std::size_t before = emitter->events().size();
    sink.on_event(SessionEvent::FileOpResponse{
        proto::FileOpResponse{7, proto::FileOpResult(proto::file_op_result::GetHomeDir{"/home/h"})}});
    sink.on_event(SessionEvent::UploadAck{9, 4096});
    sink.on_event(SessionEvent::DownloadChunk{9, 0, {1, 2}, true});
    sink.on_event(SessionEvent::Pressure{200});
    sink.on_event(SessionEvent::HostLocked{true});
    std::vector<std::string> names;
    const auto events = emitter->events();
    // Only this pass's events are compared, because the emitter keeps everything from the earlier
    // pass.
    for (std::size_t i = before; i < events.size(); ++i) names.push_back(events[i].name);
    std::vector<std::string> expected = allowed ? file_events : std::vector<std::string>{};
    expected.emplace_back("multi-host-locked-event");
    EXPECT_EQ(names, expected);
  }
}

// What decides it: the conductor's flags, each allowed when absent, everything without a policy.
TEST(SessionPolicy, AllowancesFollowTheConductorsFlags) {
  using conductor::EffectivePolicy;
  // The default PolicyAllowances is what no policy gives; each case with a false flag expects only
  // the matching allowance lowered.
  struct Case {
    const char* name;
    std::optional<EffectivePolicy> policy;
    PolicyAllowances expected;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, {}},
      {"every flag absent", EffectivePolicy{}, {}},
      {"every flag true",
       EffectivePolicy{
           .allow_clipboard = true, .allow_input_blocking = true, .allow_blackout = true, .allow_file_transfer = true},
       {}},
      {"clipboard false", EffectivePolicy{.allow_clipboard = false}, {.clipboard = false}},
      {"file transfer false", EffectivePolicy{.allow_file_transfer = false}, {.file_transfer = false}},
      {"blackout false", EffectivePolicy{.allow_blackout = false}, {.blackout = false}},
      {"input blocking false", EffectivePolicy{.allow_input_blocking = false}, {.input_blocking = false}},
      {"the other flags false",
       EffectivePolicy{.remove_remote_wallpaper = false, .show_remote_cursor = false, .allow_audio = false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowances_of(c.policy), c.expected);
  }
}

// While the native switch is off, each frame goes to the channel as one JSON object with its bytes
// in base64, the keyframe flag and pts_us. The frame sent while it is on never reaches the
// channel.
TEST(SessionVideoSink, FramesGoToTheChannelAsJsonWhileNativeDecodingIsOff) {
  auto channel = std::make_shared<testing::CollectingChannel>();
  auto native = std::make_shared<std::atomic<bool>>(false);
  SessionVideoSink sink("s1", SessionMedia{channel, native, std::make_shared<NativeWsState>(0, "t")});

  sink.on_video_frame({1, 2, 3}, 42, true);
  native->store(true);
  sink.on_video_frame({0, 0, 0, 1, 9}, 43, false);
  native->store(false);
  // The largest uint64 timestamp checks that pts_us is written as an unsigned decimal with every
  // digit kept.
  sink.on_video_frame({0xff}, 18'446'744'073'709'551'615ull, false);

  EXPECT_EQ(channel->messages(),
            (std::vector<std::string>{R"({"data_b64":"AQID","keyframe":true,"pts_us":42})",
                                      R"({"data_b64":"/w==","keyframe":false,"pts_us":18446744073709551615})"}));
}

// When a reporter is given, closing it stops later frames; the frame sent before the close stays
// in the channel.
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
