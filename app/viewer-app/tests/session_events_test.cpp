/*
 * Checks that dispatch_session_event turns each viewer_core session event into exactly one
 * front-end event, a name plus a JSON payload handed to an EventEmitter, or into none at all.
 * Recorder captures what is emitted, and Refusing makes every emit fail so the warning lines can
 * be checked. Sink wraps one SessionEventContext around a fresh Recorder. With a session id, the
 * name carries the "multi-" form and the payload gains a session_id key; without one, the plain
 * name is used and file events are not sent. Further tests cover status and summary JSON,
 * event-name checks, the shared paired flag, clipboard jobs, native Opus decoding and emission
 * from many threads at once.
 */
#include "pv/viewer_app/bridge/session_events.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/viewer_app/media/native_audio.h"

namespace pv::viewer_app::bridge {
namespace {

using viewer_core::SessionEvent;
using SE = viewer_core::SessionEvent;

// One recorded emission. The defaulted == lets EXPECT_EQ compare whole vectors of them, and the
// operator<< below lets gtest print them when a check fails.
struct Emitted {
  std::string name;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << e.name << " " << e.payload; }

// Records every event; any thread may emit. Optionally runs a probe inside the call, to see what
// the world looked like at the moment of emission.
class Recorder final : public EventEmitter {
 public:
  // Always succeeds. The probe runs before the lock is taken, so it sees shared state, such as the
  // paired flag, as it stood when the dispatcher called emit.
  Result<void> emit(std::string_view event, std::string payload_json) override {
    if (probe) probe(event);
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  // Returns a copy taken under the lock, so a test can read the list while other threads are still
  // emitting.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Read by emit without the lock, so it must be assigned before any thread emits.
  std::function<void(std::string_view)> probe;  // set before the first emission

 private:
  // Mutable so that the const events() can still lock it.
  mutable std::mutex mu_;
  std::vector<Emitted> events_;  // guarded by mu_
};

// The transport refuses everything, as a page that is gone does.
class Refusing final : public EventEmitter {
 public:
  // Every call fails with "webview gone". The failure tests look for that text as "error=webview
  // gone" in the warning lines.
  Result<void> emit(std::string_view, std::string) override { return fail("webview gone"); }
};

// One session's context around its own Recorder. The paired flag starts false, so the tests can
// see exactly when dispatch sets it.
struct Sink {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SessionEventContext ctx;

  explicit Sink(std::optional<std::string> session_id, std::optional<SessionEventRelay> relay = std::nullopt) {
    // The recorder becomes the handle's emitter; the second member is left empty.
    ctx.app = AppHandle{recorder, {}};
    ctx.relay = std::move(relay);
    ctx.session_id = std::move(session_id);
    ctx.paired = std::make_shared<std::atomic<bool>>(false);
  }
  // Returns every event this sink has recorded so far, not only the ones from this call. The table
  // test uses a fresh Sink per case, so there it gets exactly the one event from that dispatch.
  std::vector<Emitted> dispatch(SessionEvent e) {
    dispatch_session_event(ctx, std::move(e));
    return recorder->events();
  }
};

// The first monitor puts backslashes, quotes and a newline into its id and name and has two modes,
// to check string escaping and mode order. The second has a non-ASCII name and no modes, to check
// that an empty array is written as [].
proto::MonitorList two_monitors() {
  proto::MonitorInfo a{"\\\\.\\DISPLAY1", "Dell \"U2720\"\n", 2560, 1440, true, true, {{2560, 1440}, {1920, 1080}}};
  proto::MonitorInfo b{"2", "Écran", 1920, 1080, false, false, {}};
  return proto::MonitorList{{a, b}};
}

// Pairs a file-op result with its request id, which shows up as "request_id" in the payload.
proto::FileOpResponse response(std::uint64_t id, proto::FileOpResult result) {
  return proto::FileOpResponse{id, std::move(result)};
}

// ---------------------------------------------------------------------------------------------
// One table: each session event with its front-end event, with a session id and without.

struct Case {
  // Label passed to SCOPED_TRACE, so a failing row can be identified.
  const char* what;
  SessionEvent event;
  // Expected output for a sink whose session id is "s-1": the "multi-" event name, with session_id
  // either last in the payload or first, depending on the event.
  Emitted with_id;                 // sink with session id "s-1"
  // Expected output for a sink without a session id. Left empty for the clipboard-file and
  // file-transfer events, which are not emitted at all in that case.
  std::optional<Emitted> without;  // sink without one; nothing for the file events
};

// Worked values in the rows: a float or double is written in its shortest round-trip form and
// always keeps a decimal part (0.1f gives 0.1, 100.0f gives 100.0, 12.0 gives 12.0). NaN and
// infinity become null. Bytes become base64: 0xfc gives "/A==", because 111111 is '/' (63) and the
// padded 00 0000 is 'A'. In the same way, 0xfb 0xff gives "+/8=" and 0x41 gives "QQ==".
std::vector<Case> cases() {
  namespace r = proto::file_op_result;
  // Cursor kinds map to names (0 is "default", 6 "not-allowed", 13 "none"). Optional fields such
  // as controller_name or requester_name are dropped when absent, while an absent host-control
  // error stays as null. Integers go out in full at their limits (4294967295,
  // 18446744073709551615) and negative Unix times stay negative. Cursor PNG bytes go out as a
  // number array, and audio and chunk bytes as base64.
  return {
      {"connecting: path null, relay object",
       SE::Connecting{},
       {"multi-session-event",
        R"({"status":"connecting","message":null,"path":null,"relay":{"display_name":"Frankfurt 1","region":"eu"},"session_id":"s-1"})"},
       Emitted{
           "session-event",
           R"({"status":"connecting","message":null,"path":null,"relay":{"display_name":"Frankfurt 1","region":"eu"}})"}},
      {"paired over the relay",
       SE::Paired{},
       {"multi-session-event",
        R"({"status":"paired","message":null,"path":"relay","relay":{"display_name":"Frankfurt 1","region":"eu"},"session_id":"s-1"})"},
       Emitted{
           "session-event",
           R"({"status":"paired","message":null,"path":"relay","relay":{"display_name":"Frankfurt 1","region":"eu"}})"}},
      {"moved to the direct path",
       SE::PathChanged{true},
       {"multi-session-event",
        R"({"status":"paired","message":null,"path":"direct","relay":{"display_name":"Frankfurt 1","region":"eu"},"session_id":"s-1"})"},
       Emitted{
           "session-event",
           R"({"status":"paired","message":null,"path":"direct","relay":{"display_name":"Frankfurt 1","region":"eu"}})"}},
      {"back to the relay reads like the first pairing",
       SE::PathChanged{false},
       {"multi-session-event",
        R"({"status":"paired","message":null,"path":"relay","relay":{"display_name":"Frankfurt 1","region":"eu"},"session_id":"s-1"})"},
       Emitted{
           "session-event",
           R"({"status":"paired","message":null,"path":"relay","relay":{"display_name":"Frankfurt 1","region":"eu"}})"}},
      {"cursor kind 0",
       SE::CursorShape{0},
       {"multi-cursor-event", R"({"cursor":"default","session_id":"s-1"})"},
       Emitted{"cursor-event", R"({"cursor":"default"})"}},
      {"cursor kind 6",
       SE::CursorShape{6},
       {"multi-cursor-event", R"({"cursor":"not-allowed","session_id":"s-1"})"},
       Emitted{"cursor-event", R"({"cursor":"not-allowed"})"}},
      {"cursor kind 13",
       SE::CursorShape{13},
       {"multi-cursor-event", R"({"cursor":"none","session_id":"s-1"})"},
       Emitted{"cursor-event", R"({"cursor":"none"})"}},
      {"cursor position: shortest 32-bit forms",
       SE::CursorPosition{0.1f, 100.0f},
       {"multi-cursor-position-event", R"({"x":0.1,"y":100.0,"session_id":"s-1"})"},
       Emitted{"cursor-position-event", R"({"x":0.1,"y":100.0})"}},
      {"cursor position: not finite is null",
       SE::CursorPosition{std::nanf(""), -std::numeric_limits<float>::infinity()},
       {"multi-cursor-position-event", R"({"x":null,"y":null,"session_id":"s-1"})"},
       Emitted{"cursor-position-event", R"({"x":null,"y":null})"}},
      {"host-control success keeps error as null",
       SE::HostControlResult{"set_quality", std::nullopt},
       {"multi-host-control-event", R"({"cmd":"set_quality","error":null,"session_id":"s-1"})"},
       Emitted{"host-control-event", R"({"cmd":"set_quality","error":null})"}},
      {"host-control failure",
       SE::HostControlResult{"reboot", "not \"allowed\""},
       {"multi-host-control-event", R"({"cmd":"reboot","error":"not \"allowed\"","session_id":"s-1"})"},
       Emitted{"host-control-event", R"({"cmd":"reboot","error":"not \"allowed\""})"}},
      {"control state without controller leaves the key out",
       SE::ControlState{false, std::nullopt, true},
       {"multi-control-state-event", R"({"has_control":false,"multi_viewer":true,"session_id":"s-1"})"},
       Emitted{"multi-control-state-event", R"({"has_control":false,"multi_viewer":true})"}},
      {"control state with controller",
       SE::ControlState{true, "Ada", false},
       {"multi-control-state-event",
        R"({"has_control":true,"controller_name":"Ada","multi_viewer":false,"session_id":"s-1"})"},
       Emitted{"multi-control-state-event", R"({"has_control":true,"controller_name":"Ada","multi_viewer":false})"}},
      {"control request with name",
       SE::ControlRequested{4294967295u, "Bob"},
       {"multi-control-request-event", R"({"requester_id":4294967295,"requester_name":"Bob","session_id":"s-1"})"},
       Emitted{"multi-control-request-event", R"({"requester_id":4294967295,"requester_name":"Bob"})"}},
      {"control request without name",
       SE::ControlRequested{7, std::nullopt},
       {"multi-control-request-event", R"({"requester_id":7,"session_id":"s-1"})"},
       Emitted{"multi-control-request-event", R"({"requester_id":7})"}},
      {"control denied",
       SE::ControlDenied{},
       {"multi-control-request-event", R"({"session_id":"s-1"})"},
       Emitted{"multi-control-request-event", "{}"}},
      {"join requested",
       SE::JoinRequested{9, "Cy"},
       {"multi-join-state-event", R"({"kind":"requested","requester_id":9,"requester_name":"Cy","session_id":"s-1"})"},
       Emitted{"multi-join-state-event", R"({"kind":"requested","requester_id":9,"requester_name":"Cy"})"}},
      {"join pending",
       SE::JoinPending{},
       {"multi-join-state-event", R"({"kind":"pending","session_id":"s-1"})"},
       Emitted{"multi-join-state-event", R"({"kind":"pending"})"}},
      {"join admitted",
       SE::JoinAdmitted{},
       {"multi-join-state-event", R"({"kind":"admitted","session_id":"s-1"})"},
       Emitted{"multi-join-state-event", R"({"kind":"admitted"})"}},
      {"join denied",
       SE::JoinDenied{},
       {"multi-join-state-event", R"({"kind":"denied","session_id":"s-1"})"},
       Emitted{"multi-join-state-event", R"({"kind":"denied"})"}},
      {"join withdrawn",
       SE::JoinWithdrawn{9},
       {"multi-join-state-event", R"({"kind":"withdrawn","requester_id":9,"session_id":"s-1"})"},
       Emitted{"multi-join-state-event", R"({"kind":"withdrawn","requester_id":9})"}},
      {"monitors: escapes, non-ASCII, modes in order",
       SE::Monitors{two_monitors()},
       {"multi-monitors-event",
        R"({"session_id":"s-1","list":{"monitors":[{"id":"\\\\.\\DISPLAY1","name":"Dell \"U2720\"\n","width":2560,"height":1440,"is_primary":true,"is_selected":true,"available_modes":[{"width":2560,"height":1440},{"width":1920,"height":1080}]},{"id":"2","name":"Écran","width":1920,"height":1080,"is_primary":false,"is_selected":false,"available_modes":[]}]}})"},
       Emitted{
           "monitors-event",
           R"({"monitors":[{"id":"\\\\.\\DISPLAY1","name":"Dell \"U2720\"\n","width":2560,"height":1440,"is_primary":true,"is_selected":true,"available_modes":[{"width":2560,"height":1440},{"width":1920,"height":1080}]},{"id":"2","name":"Écran","width":1920,"height":1080,"is_primary":false,"is_selected":false,"available_modes":[]}]})"}},
      {"no monitors",
       SE::Monitors{{}},
       {"multi-monitors-event", R"({"session_id":"s-1","list":{"monitors":[]}})"},
       Emitted{"monitors-event", R"({"monitors":[]})"}},
      {"encoder",
       SE::Encoder{{"h264_nvenc", true}},
       {"multi-encoder-event", R"({"backend":"h264_nvenc","hardware":true,"session_id":"s-1"})"},
       Emitted{"encoder-event", R"({"backend":"h264_nvenc","hardware":true})"}},
      {"host info in its key order",
       SE::HostInfo{{"Windows", "11", 4294967295u, "Pro", false}},
       {"multi-host-info-event",
        R"({"os":"Windows","version":"11","build":4294967295,"edition":"Pro","has_wifi":false,"session_id":"s-1"})"},
       Emitted{"host-info-event",
               R"({"os":"Windows","version":"11","build":4294967295,"edition":"Pro","has_wifi":false})"}},
      {"host locked",
       SE::HostLocked{true},
       {"multi-host-locked-event", R"({"locked":true,"session_id":"s-1"})"},
       Emitted{"host-locked-event", R"({"locked":true})"}},
      {"cursor image as a number array",
       SE::CursorImage{{{0x89, 0x50, 0x00, 0xff}, 3, 65535}},
       {"multi-cursor-image-event", R"({"png":[137,80,0,255],"hotspot_x":3,"hotspot_y":65535,"session_id":"s-1"})"},
       Emitted{"cursor-image-event", R"({"png":[137,80,0,255],"hotspot_x":3,"hotspot_y":65535})"}},
      {"empty cursor image",
       SE::CursorImage{{{}, 0, 0}},
       {"multi-cursor-image-event", R"({"png":[],"hotspot_x":0,"hotspot_y":0,"session_id":"s-1"})"},
       Emitted{"cursor-image-event", R"({"png":[],"hotspot_x":0,"hotspot_y":0})"}},
      {"netstats: shortest 64-bit forms",
       SE::NetStats{12.0, 0.30000000000000004},
       {"multi-netstats-event", R"({"rtt_ms":12.0,"loss_pct":0.30000000000000004,"session_id":"s-1"})"},
       Emitted{"netstats-event", R"({"rtt_ms":12.0,"loss_pct":0.30000000000000004})"}},
      {"netstats: NaN and infinity are null, the event still goes out",
       SE::NetStats{std::numeric_limits<double>::infinity(), std::nan("")},
       {"multi-netstats-event", R"({"rtt_ms":null,"loss_pct":null,"session_id":"s-1"})"},
       Emitted{"netstats-event", R"({"rtt_ms":null,"loss_pct":null})"}},
      {"audio packet of one byte",
       SE::AudioPacket{{0xfc}, std::numeric_limits<std::uint64_t>::max()},
       {"multi-audio-event", R"({"data_b64":"/A==","pts_us":18446744073709551615,"session_id":"s-1"})"},
       Emitted{"audio-event", R"({"data_b64":"/A==","pts_us":18446744073709551615})"}},
      {"audio packet of two bytes",
       SE::AudioPacket{{0xfb, 0xff}, 20000},
       {"multi-audio-event", R"({"data_b64":"+/8=","pts_us":20000,"session_id":"s-1"})"},
       Emitted{"audio-event", R"({"data_b64":"+/8=","pts_us":20000})"}},
      {"empty audio packet",
       SE::AudioPacket{{}, 0},
       {"multi-audio-event", R"({"data_b64":"","pts_us":0,"session_id":"s-1"})"},
       Emitted{"audio-event", R"({"data_b64":"","pts_us":0})"}},
      {"clipboard file list",
       SE::ClipboardFiles{{{"a.txt", "C:\\Users\\a.txt", 18446744073709551615u}, {"b", "/b", 0}}},
       {"multi-clipboard-file-list-event",
        R"({"session_id":"s-1","files":[{"name":"a.txt","path":"C:\\Users\\a.txt","size":18446744073709551615},{"name":"b","path":"/b","size":0}]})"},
       std::nullopt},
      {"empty clipboard file list",
       SE::ClipboardFiles{{}},
       {"multi-clipboard-file-list-event", R"({"session_id":"s-1","files":[]})"},
       std::nullopt},
      {"upload ack",
       SE::UploadAck{5, 1048576},
       {"multi-file-transfer-ack-event", R"({"session_id":"s-1","transfer_id":5,"written_through":1048576})"},
       std::nullopt},
      {"download chunk of one byte",
       SE::DownloadChunk{5, 7, {0x41}, false},
       {"multi-file-transfer-chunk-event",
        R"({"session_id":"s-1","transfer_id":5,"offset":7,"bytes_b64":"QQ==","eof":false})"},
       std::nullopt},
      {"last download chunk, empty",
       SE::DownloadChunk{5, 8, {}, true},
       {"multi-file-transfer-chunk-event",
        R"({"session_id":"s-1","transfer_id":5,"offset":8,"bytes_b64":"","eof":true})"},
       std::nullopt},
      {"pressure 255",
       SE::Pressure{255},
       {"multi-file-transfer-pressure-event", R"({"session_id":"s-1","level":255})"},
       std::nullopt},
      {"listing with entries, dates before 1970",
       SE::FileOpResponse{response(1, r::ListDir{"C:\\",
                                                 {{"old", proto::FileKind::Directory, 0, -86400, true, false},
                                                  {"f", proto::FileKind::Symlink, 12, 1700000000, false, true}}})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":1,"result":{"kind":"ListDir","path":"C:\\","entries":[{"name":"old","kind":"Directory","size":0,"modified_unix_seconds":-86400,"is_hidden":true,"is_readonly":false},{"name":"f","kind":"Symlink","size":12,"modified_unix_seconds":1700000000,"is_hidden":false,"is_readonly":true}]}}})"},
       std::nullopt},
      {"empty listing",
       SE::FileOpResponse{response(2, r::ListDir{"/", {}})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":2,"result":{"kind":"ListDir","path":"/","entries":[]}}})"},
       std::nullopt},
      {"home dir",
       SE::FileOpResponse{response(3, r::GetHomeDir{"/home/u"})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":3,"result":{"kind":"GetHomeDir","path":"/home/u"}}})"},
       std::nullopt},
      {"make dir",
       SE::FileOpResponse{response(4, r::MakeDir{"/x"})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":4,"result":{"kind":"MakeDir","path":"/x"}}})"},
       std::nullopt},
      {"upload started",
       SE::FileOpResponse{response(5, r::UploadStarted{9, 4096})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":5,"result":{"kind":"UploadStarted","transfer_id":9,"resume_offset":4096}}})"},
       std::nullopt},
      {"upload finalized",
       SE::FileOpResponse{response(6, r::UploadFinalized{9})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":6,"result":{"kind":"UploadFinalized","transfer_id":9}}})"},
       std::nullopt},
      {"download started, mtime before 1970",
       SE::FileOpResponse{response(7, r::DownloadStarted{10, 123, -1})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":7,"result":{"kind":"DownloadStarted","transfer_id":10,"total_size":123,"mtime_unix_seconds":-1}}})"},
       std::nullopt},
      {"cancelled",
       SE::FileOpResponse{response(8, r::Cancelled{10})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":8,"result":{"kind":"Cancelled","transfer_id":10}}})"},
       std::nullopt},
      {"clipboard paste dir",
       SE::FileOpResponse{response(9, r::ClipboardPasteDir{"/tmp/p"})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":9,"result":{"kind":"ClipboardPasteDir","dir":"/tmp/p"}}})"},
       std::nullopt},
      {"recursive listing cut short",
       SE::FileOpResponse{
           response(10, r::ListDirRecursive{"/d", {{"a/b", proto::FileKind::File, 1, 2, false, false}}, true})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":10,"result":{"kind":"ListDirRecursive","path":"/d","entries":[{"rel_path":"a/b","kind":"File","size":1,"modified_unix_seconds":2,"is_hidden":false,"is_readonly":false}],"truncated":true}}})"},
       std::nullopt},
      {"deleted",
       SE::FileOpResponse{response(11, r::Deleted{3})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":11,"result":{"kind":"Deleted","count":3}}})"},
       std::nullopt},
      {"copied",
       SE::FileOpResponse{response(12, r::Copied{18446744073709551615u})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":12,"result":{"kind":"Copied","count":18446744073709551615}}})"},
       std::nullopt},
      {"renamed",
       SE::FileOpResponse{response(13, r::Renamed{"/n"})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":13,"result":{"kind":"Renamed","path":"/n"}}})"},
       std::nullopt},
      {"error result",
       SE::FileOpResponse{response(14, r::Error{proto::FileOpErrorCode::NotADirectory, "nope\t!"})},
       {"multi-file-op-event",
        R"({"session_id":"s-1","resp":{"request_id":14,"result":{"kind":"Error","code":"NotADirectory","message":"nope\t!"}}})"},
       std::nullopt},
      {"result of an unknown kind",
       SE::FileOpResponse{response(15, r::Unknown{})},
       {"multi-file-op-event", R"({"session_id":"s-1","resp":{"request_id":15,"result":{"kind":"Unknown"}}})"},
       std::nullopt},
  };
}

// Native audio must be off here. Otherwise an audio packet would be decoded to PCM and the raw
// base64 rows would not match.
TEST(SessionEventDispatch, EachEventBecomesItsFrontEndEvent) {
  ASSERT_FALSE(native_audio_enabled());
  // This relay appears in the connecting and paired payloads as display_name and region.
  const SessionEventRelay relay{"Frankfurt 1", "eu"};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    // A fresh sink per case, so the returned vector holds only this case's event.
    Sink with(std::string("s-1"), relay);
    EXPECT_EQ(with.dispatch(c.event), std::vector<Emitted>{c.with_id});

    // Same relay but no session id: plain event names, no session_id key, and nothing at all for
    // the file events.
    Sink without(std::nullopt, relay);
    const auto got = without.dispatch(c.event);
    if (c.without) {
      EXPECT_EQ(got, std::vector<Emitted>{*c.without});
    } else {
      // The streamed got.front() is evaluated only when the check fails, which means got is
      // non-empty, so it never reads an empty vector.
      EXPECT_TRUE(got.empty()) << got.front();
    }
  }
}

TEST(SessionEventDispatch, SessionIdIsEscapedWherePayloadsPutIt) {
  Sink sink(std::string("a\"b\\c\nd\x01é"));
  sink.dispatch(SE::HostLocked{false});
  sink.dispatch(SE::Pressure{0});
  sink.dispatch(SE::Monitors{{}});
  const auto got = sink.recorder->events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, R"({"locked":false,"session_id":"a\"b\\c\nd\u0001é"})");
  EXPECT_EQ(got[1].payload, R"({"session_id":"a\"b\\c\nd\u0001é","level":0})");
  EXPECT_EQ(got[2].payload, R"({"session_id":"a\"b\\c\nd\u0001é","list":{"monitors":[]}})");
}

// With no relay in the context, the status still reports path "relay" but writes "relay":null.
TEST(SessionEventDispatch, WithoutRelayTheStatusCarriesNull) {
  Sink sink(std::string("s"));
  EXPECT_EQ(
      sink.dispatch(SE::Paired{}),
      (std::vector<Emitted>{{"multi-session-event",
                             R"({"status":"paired","message":null,"path":"relay","relay":null,"session_id":"s"})"}}));
}

// Kinds past the table (13 maps to "none") fall back to "default"; 12 still maps to "progress".
TEST(SessionEventDispatch, CursorKindOutsideTheTableReadsAsDefault) {
  EXPECT_EQ(cursor_name(14), "default");
  EXPECT_EQ(cursor_name(200), "default");
  EXPECT_EQ(cursor_name(12), "progress");
}

// ---------------------------------------------------------------------------------------------
// Session status sent by the runner and the driver, and the lifecycle record.

TEST(SessionStatusEvent, KeysAppearOnlyWhereTheStatusCarriesThem) {
  // Keys follow the payload's fields: session_id and reconnect_remaining_secs are written only
  // when set, and a set session_id also switches the name to multi-session-event.
  struct StatusCase {
    SessionEventPayload payload;
    Emitted expected;
  };
  // Fields are status, message, path, relay, session_id and reconnect_remaining_secs, in that
  // order, judged by where each shows up in the expected JSON.
  SessionEventPayload reconnecting{SessionStatus::reconnecting,  "timed out", std::nullopt,
                                   SessionEventRelay{"R", "us"}, "s-1",       87};
  SessionEventPayload gave_up{SessionStatus::error,
                              "Lost connection to host (tried reconnecting for 90s): x",
                              std::nullopt,
                              std::nullopt,
                              "s-1",
                              std::nullopt};
  // With everything unset, the four base keys remain as null and the plain session-event name is
  // used.
  SessionEventPayload idle{SessionStatus::idle, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A countdown of 0 is still written, because the key depends on the optional being set, not on
  // its value. The \r in the message is escaped.
  SessionEventPayload awaiting{SessionStatus::awaiting, "é\r", std::nullopt, std::nullopt, std::nullopt, 0};
  const StatusCase table[] = {
      {reconnecting,
       {"multi-session-event",
        R"({"status":"reconnecting","message":"timed out","path":null,"relay":{"display_name":"R","region":"us"},"session_id":"s-1","reconnect_remaining_secs":87})"}},
      {gave_up,
       {"multi-session-event",
        R"({"status":"error","message":"Lost connection to host (tried reconnecting for 90s): x","path":null,"relay":null,"session_id":"s-1"})"}},
      {idle, {"session-event", R"({"status":"idle","message":null,"path":null,"relay":null})"}},
      {awaiting,
       {"session-event",
        R"({"status":"awaiting","message":"é\r","path":null,"relay":null,"reconnect_remaining_secs":0})"}},
  };
  for (const auto& c : table) {
    auto recorder = std::make_shared<Recorder>();
    // Calls the status emitter directly, without going through dispatch_session_event.
    emit_session_event(AppHandle{recorder, {}}, c.payload);
    EXPECT_EQ(recorder->events(), std::vector<Emitted>{c.expected});
  }
}

// effective_policy is left out when the optional is empty and written as {} when every flag is
// unset. Set flags appear in the fixed order remove_remote_wallpaper, show_remote_cursor,
// allow_audio. The other optional fields are written as null rather than left out.
TEST(SessionSummaryJson, PolicyIsLeftOutOrHoldsOnlyTheKnownFlags) {
  struct SummaryCase {
    SessionSummary summary;
    const char* json;
  };
  const SummaryCase table[] = {
      {{"s-1", SessionSummaryStatus::disconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"session_id":"s-1","status":"disconnected","target_device_id":null,"target_label":null,"error":null})"},
      {{"s-1", SessionSummaryStatus::connected, "dev-7", "Lab \"PC\"", std::nullopt,
        SessionPolicyFlags{std::nullopt, std::nullopt, true}},
       R"({"session_id":"s-1","status":"connected","target_device_id":"dev-7","target_label":"Lab \"PC\"","error":null,"effective_policy":{"allow_audio":true}})"},
      {{"s-1", SessionSummaryStatus::connected, std::nullopt, std::nullopt, std::nullopt, SessionPolicyFlags{}},
       R"({"session_id":"s-1","status":"connected","target_device_id":null,"target_label":null,"error":null,"effective_policy":{}})"},
      {{"s-1", SessionSummaryStatus::connected, std::nullopt, std::nullopt, std::nullopt,
        SessionPolicyFlags{false, true, false}},
       R"({"session_id":"s-1","status":"connected","target_device_id":null,"target_label":null,"error":null,"effective_policy":{"remove_remote_wallpaper":false,"show_remote_cursor":true,"allow_audio":false}})"},
      {{"x", SessionSummaryStatus::error, std::nullopt, std::nullopt, "bad\ncode", std::nullopt},
       R"({"session_id":"x","status":"error","target_device_id":null,"target_label":null,"error":"bad\ncode"})"},
  };
  for (const auto& c : table) {
    std::string out;
    serialize_session_summary(c.summary, out);
    EXPECT_EQ(out, c.json);
  }
  // Status names for the values that no table row above serializes.
  EXPECT_EQ(session_summary_status_name(SessionSummaryStatus::idle), "idle");
  EXPECT_EQ(session_summary_status_name(SessionSummaryStatus::connecting), "connecting");
}

// ---------------------------------------------------------------------------------------------
// Failures: one warning line each, never a report to the caller.

TEST(SessionEventFailure, EachEmitterLogsItsOwnLineWithTheBridgeError) {
  // Each event kind logs one WARN line with its own message and the emitter's error. The message
  // uses the event's plain channel name, or the multi- name for the file events, which have only
  // that form. ControlRequested and ControlDenied share a message.
  struct FailureCase {
    SessionEvent event;
    const char* message;
  };
  const FailureCase table[] = {
      {SE::Connecting{}, "emit session-event failed"},
      {SE::CursorShape{1}, "emit cursor-event failed"},
      {SE::CursorPosition{1, 2}, "emit cursor-position-event failed"},
      {SE::HostControlResult{"x", std::nullopt}, "emit host-control-event failed"},
      {SE::ControlState{}, "emit control-state-event failed"},
      {SE::ControlRequested{1, std::nullopt}, "emit control-request-event failed"},
      {SE::ControlDenied{}, "emit control-request-event failed"},
      {SE::JoinPending{}, "emit join-state-event failed"},
      {SE::Monitors{}, "emit monitors-event failed"},
      {SE::Encoder{}, "emit encoder-event failed"},
      {SE::HostInfo{}, "emit host-info-event failed"},
      {SE::HostLocked{}, "emit host-locked-event failed"},
      {SE::CursorImage{}, "emit cursor-image-event failed"},
      {SE::ClipboardFiles{}, "emit multi-clipboard-file-list-event failed"},
      {SE::AudioPacket{{1}, 1}, "emit audio-event failed"},
      {SE::FileOpResponse{}, "emit multi-file-op-event failed"},
      {SE::UploadAck{}, "emit multi-file-transfer-ack-event failed"},
      {SE::DownloadChunk{}, "emit multi-file-transfer-chunk-event failed"},
      {SE::Pressure{}, "emit multi-file-transfer-pressure-event failed"},
      {SE::NetStats{}, "emit netstats-event failed"},
  };
  // No relay, id "s-1", and a Refusing emitter, so every dispatch fails at emit.
  SessionEventContext ctx{AppHandle{std::make_shared<Refusing>(), {}}, std::nullopt, "s-1",
                          std::make_shared<std::atomic<bool>>(false)};
  for (const auto& c : table) {
    SCOPED_TRACE(c.message);
    // A new capture per case, so the count covers only this dispatch's lines.
    log::CapturedLog log;
    dispatch_session_event(ctx, c.event);
    // Matches lines that contain every one of these pieces: level, logger, message and the bridge
    // error.
    const auto warned = log.matching({"WARN", "viewer_app_lib", c.message, "error=webview gone"});
    // On failure, prints every captured line to show what was logged instead.
    EXPECT_EQ(warned.size(), 1u) << ::testing::PrintToString(log.lines());
  }
}

// The warning names the channel it actually tried: session-event without an id,
// multi-session-event with one.
TEST(SessionEventFailure, SessionStatusNamesTheChannelItTried) {
  log::CapturedLog log;
  AppHandle app{std::make_shared<Refusing>(), {}};
  emit_session_event(app, SessionEventPayload{SessionStatus::idle, {}, {}, {}, std::nullopt, {}});
  emit_session_event(app, SessionEventPayload{SessionStatus::idle, {}, {}, {}, "s", {}});
  EXPECT_EQ(log.count({"WARN", "emit session-event failed", "channel=session-event", "error=webview gone"}), 1u);
  EXPECT_EQ(log.count({"WARN", "emit session-event failed", "channel=multi-session-event", "error=webview gone"}), 1u);
}

// Failure of the decoded-audio form logs its own message, separate from the audio-event one.
TEST(SessionEventFailure, PcmFormHasItsOwnLine) {
  log::CapturedLog log;
  emit_audio_pcm_event(AppHandle{std::make_shared<Refusing>(), {}}, 1, std::vector<std::uint8_t>{1, 2, 3, 4},
                       std::nullopt);
  EXPECT_EQ(log.count({"WARN", "viewer_app_lib", "emit audio-pcm event failed", "error=webview gone"}), 1u);
}

// A default AppHandle has no emitter, so emit fails with "no event bridge" and is only logged. The
// paired flag here is null, and dispatching Paired must still end in a warning rather than a
// crash.
TEST(SessionEventFailure, AppWithoutBridgeIsAFailureNotACrash) {
  log::CapturedLog log;
  SessionEventContext ctx{AppHandle{}, std::nullopt, "s", nullptr};
  dispatch_session_event(ctx, SE::Paired{});
  dispatch_session_event(ctx, SE::HostLocked{true});
  EXPECT_EQ(log.count({"WARN", "emit session-event failed", "error=no event bridge"}), 1u);
  EXPECT_EQ(log.count({"WARN", "emit host-locked-event failed", "error=no event bridge"}), 1u);
}

TEST(EventName, OnlyTheBridgeAlphabetPasses) {
  // The accepted examples use letters, digits, '/', ':', '_' and '-'. The empty name, a space, a
  // non-ASCII letter, '.' and a newline are all rejected.
  for (std::string_view ok : {"multi-cursor-event", "a/b:c_d-9", "Z"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (std::string_view bad : {"", "multi cursor", "é", "a.b", "a\nb"}) EXPECT_FALSE(valid_event_name(bad)) << bad;

  auto recorder = std::make_shared<Recorder>();
  // emit_event checks the name before calling the emitter. The error quotes the name, and the
  // recorder stays empty.
  auto sent = emit_event(AppHandle{recorder, {}}, "bad name", "{}");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().to_string().find("invalid event name \"bad name\""), std::string::npos)
      << sent.error().to_string();
  EXPECT_TRUE(recorder->events().empty());
}

// ---------------------------------------------------------------------------------------------
// The paired flag, shared with the session runner.

TEST(PairedFlag, IsSetBeforeThePairedStatusGoesOut) {
  // The probe records the flag at each emission: false while Connecting goes out and already true
  // when Paired goes out, so dispatch sets the flag before emitting the status.
  Sink sink(std::string("s"));
  std::vector<bool> seen;
  sink.recorder->probe = [&](std::string_view) { seen.push_back(sink.ctx.paired->load()); };
  sink.dispatch(SE::Connecting{});
  sink.dispatch(SE::Paired{});
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(PairedFlag, IsSetEvenWhenTheStatusCannotBeEmitted) {
  // The flag must be set even when the status fails to emit, because emit is never allowed to
  // decide the paired state.
  SessionEventContext ctx{AppHandle{std::make_shared<Refusing>(), {}}, std::nullopt, "s",
                          std::make_shared<std::atomic<bool>>(false)};
  dispatch_session_event(ctx, SE::Paired{});
  EXPECT_TRUE(ctx.paired->load());
}

// Every other table event leaves the flag false, which means only Paired sets it.
TEST(PairedFlag, OnlyPairedTouchesIt) {
  Sink sink(std::string("s"));
  for (const auto& c : cases()) {
    // Skips the Paired row, using get_if on the event variant.
    if (c.event.get_if<SE::Paired>() != nullptr) continue;
    sink.dispatch(c.event);
  }
  EXPECT_FALSE(sink.ctx.paired->load());
  // The runner's swap reads and clears it in one step.
  sink.dispatch(SE::Paired{});
  // exchange(false) returns true and clears the flag in one atomic step, so a second reader cannot
  // also see it as true.
  EXPECT_TRUE(sink.ctx.paired->exchange(false));
  EXPECT_FALSE(sink.ctx.paired->load());
}

// ---------------------------------------------------------------------------------------------
// Clipboard contents from the host go to the local clipboard jobs, never to the page.

class HostClipboardTest : public ::testing::Test {
 protected:
  // Installs an empty job set, so callbacks that capture this test's locals do not outlive it.
  void TearDown() override { install_host_clipboard_jobs({}); }
};

// Text, including empty text, and image bytes reach the installed callbacks unchanged and in
// order, and nothing is emitted to the page.
TEST_F(HostClipboardTest, TextAndImageGoToTheJobsAndEmitNothing) {
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> images;
  install_host_clipboard_jobs(
      {[&](const AppHandle&, std::string t) { texts.push_back(std::move(t)); },
       [&](const AppHandle&, std::vector<std::uint8_t> png) { images.push_back(std::move(png)); }});
  Sink sink(std::string("s"));
  sink.dispatch(SE::ClipboardText{"héllo"});
  sink.dispatch(SE::ClipboardText{""});
  sink.dispatch(SE::ClipboardImage{{0x89, 'P', 'N', 'G'}});
  EXPECT_EQ(texts, (std::vector<std::string>{"héllo", ""}));
  EXPECT_EQ(images, (std::vector<std::vector<std::uint8_t>>{{0x89, 'P', 'N', 'G'}}));
  EXPECT_TRUE(sink.recorder->events().empty());
}

// With no jobs installed, clipboard contents are discarded: no event and no crash.
TEST_F(HostClipboardTest, WithoutJobsTheContentsAreDropped) {
  Sink sink(std::string("s"));
  sink.dispatch(SE::ClipboardText{"x"});
  sink.dispatch(SE::ClipboardImage{{1}});
  EXPECT_TRUE(sink.recorder->events().empty());
}

// ---------------------------------------------------------------------------------------------
// Audio with native decoding on: the PCM form, or nothing for a packet that does not decode.

class OpusPackets {
 public:
  // Aborts when the encoder cannot be created, since none of the native-audio tests can run
  // without real packets.
  OpusPackets() {
    int error = 0;
    encoder_ = opus_encoder_create(kOpusRate, kOpusChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) std::abort();
  }
  ~OpusPackets() { opus_encoder_destroy(encoder_); }
  // Copying is deleted because the destructor frees encoder_; a copy would free it a second time.
  OpusPackets(const OpusPackets&) = delete;
  OpusPackets& operator=(const OpusPackets&) = delete;

  // 20 ms of silence.
  std::vector<std::uint8_t> next() {
    // 960 frames per channel at the 48000 Hz rate shown in the payloads is 20 ms. Zero samples
    // make silence.
    std::vector<opus_int16> pcm(960 * kOpusChannels, 0);
    // 4000 bytes is the most the encoder may write. opus_encode returns the bytes it used, or a
    // negative error code that aborts the test.
    std::vector<std::uint8_t> out(4000);
    const int n = opus_encode(encoder_, pcm.data(), 960, out.data(), static_cast<int>(out.size()));
    if (n < 0) std::abort();
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  OpusEncoder* encoder_ = nullptr;
};

class NativeAudioDispatch : public ::testing::Test {
 protected:
  // Native decoding is a global switch, turned on per test here.
  void SetUp() override { multi_set_native_audio(true); }
  // Turns decoding off and drops the decoders made under "" and "a-1", which appear to be kept per
  // session id, so neither the switch nor decoder state carries into other tests.
  void TearDown() override {
    multi_set_native_audio(false);
    release_opus_decoder("");
    release_opus_decoder("a-1");
  }
};

TEST_F(NativeAudioDispatch, BadPacketYieldsNothingAndTheNextIsDecoded) {
  OpusPackets opus;
  Sink sink(std::string("a-1"));
  log::CapturedLog log;
  // An empty packet fails to decode: one "opus decode failed" line and no event.
  sink.dispatch(SE::AudioPacket{{}, 1});  // the decoder refuses an empty packet
  EXPECT_TRUE(sink.recorder->events().empty());
  EXPECT_EQ(log.count({"opus decode failed"}), 1u);

  sink.dispatch(SE::AudioPacket{opus.next(), 20000});
  auto got = sink.recorder->events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "multi-audio-event");
  // 960 stereo 16-bit samples: 3840 bytes, 5120 base64 characters.
  const std::string tail = R"(","pts_us":20000,"pcm":true,"rate":48000,"channels":2,"session_id":"a-1"})";
  // 960 frames × 2 channels × 2 bytes = 3840 bytes. Base64 needs 4 × 3840 / 3 = 5120 characters
  // with no padding. The payload is the opening key, those characters and the tail.
  ASSERT_EQ(got[0].payload.size(), std::string(R"({"data_b64":")").size() + 5120 + tail.size());
  EXPECT_TRUE(got[0].payload.starts_with(R"({"data_b64":")"));
  // On failure, prints the last 120 characters, where the PCM keys sit.
  EXPECT_TRUE(got[0].payload.ends_with(tail)) << got[0].payload.substr(got[0].payload.size() - 120);

  // Switching off sends the next packet as the host sent it.
  multi_set_native_audio(false);
  // With decoding off again, the packet goes out as raw base64 with no pcm, rate or channels keys.
  // 0xfc again gives "/A==".
  sink.dispatch(SE::AudioPacket{{0xfc}, 40000});
  got = sink.recorder->events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Emitted{"multi-audio-event", R"({"data_b64":"/A==","pts_us":40000,"session_id":"a-1"})"}));
}

TEST_F(NativeAudioDispatch, SinkWithoutSessionIdDecodesUnderTheEmptyId) {
  OpusPackets opus;
  // Releases any decoder under "" first, so that the check at the end proves this dispatch created
  // it.
  release_opus_decoder("");
  Sink sink(std::nullopt);
  sink.dispatch(SE::AudioPacket{opus.next(), 7});
  const auto got = sink.recorder->events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "audio-event");
  // Without an id, the name is plain audio-event and the tail has no session_id.
  EXPECT_TRUE(got[0].payload.ends_with(R"(,"pts_us":7,"pcm":true,"rate":48000,"channels":2})"));
  // release returns true only if a decoder was held under "".
  EXPECT_TRUE(opus_decoders().release(""));  // the decoder was made under ""
}

// ---------------------------------------------------------------------------------------------
// The file events' information line.

TEST(ClipboardFileListLine, NamesTheSessionAndCountEvenForAnEmptyList) {
  // Each announcement with a session id logs one INFO line with the id and the file count,
  // including n=0 for an empty list.
  log::CapturedLog log;
  Sink sink(std::string("s-9"));
  sink.dispatch(SE::ClipboardFiles{{}});
  sink.dispatch(SE::ClipboardFiles{{{"a", "/a", 1}, {"b", "/b", 2}}});
  EXPECT_EQ(log.count({"INFO", "viewer_app_lib", "emit multi-clipboard-file-list-event (host→viewer announcement)",
                       "session_id=s-9", "n=0"}),
            1u);
  EXPECT_EQ(log.count({"INFO", "emit multi-clipboard-file-list-event", "n=2"}), 1u);

  // A capture started after the two dispatches above. The anonymous sink neither emits the event
  // nor logs a line about it.
  log::CapturedLog silent;
  Sink anonymous(std::nullopt);
  anonymous.dispatch(SE::ClipboardFiles{{{"a", "/a", 1}}});
  EXPECT_EQ(silent.count({"clipboard-file-list"}), 0u);
}

// ---------------------------------------------------------------------------------------------
// Several tasks of one attempt call the sink at once.

TEST(SessionEventConcurrency, ThreadsDispatchingAtOnceKeepEachThreadsOrder) {
  // 8 threads × 400 dispatches = 3200 events into one recorder, with one paired flag shared by all
  // threads.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  auto recorder = std::make_shared<Recorder>();
  auto paired = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;
  // Threads spin until go is set, so they start dispatching together and their emissions
  // interleave.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One sink per thread stands for one session; the paired flag is shared as the runner shares it.
      SessionEventContext ctx{AppHandle{recorder, {}}, SessionEventRelay{"r", "eu"}, "s" + std::to_string(t), paired};
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // i % 4 picks the event, so the check can rebuild the exact expected payload from i alone.
        switch (i % 4) {
          case 0:
            dispatch_session_event(ctx, SE::CursorPosition{static_cast<float>(i), 0.5f});
            break;
          case 1:
            dispatch_session_event(ctx, SE::NetStats{static_cast<double>(i), 0.25});
            break;
          case 2:
            dispatch_session_event(ctx, SE::Paired{});
            break;
          default:
            dispatch_session_event(ctx, SE::DownloadChunk{static_cast<std::uint64_t>(i), 0, {1, 2, 3}, false});
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  const auto got = recorder->events();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // At least one thread dispatched Paired, so the shared flag must have been set.
  EXPECT_TRUE(paired->load());
  // Per session, the events arrive in the order its thread produced them.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : got) {
    // The session_id key appears in all four event kinds, the status event included.
    const auto at = e.payload.find("\"session_id\":\"s");
    ASSERT_NE(at, std::string::npos) << e;
    // The prefix "session_id":"s is 15 characters long, so substr starts at the thread digit. stoi
    // stops at the closing quote: for example, "s3" gives 3.
    const int t = std::stoi(e.payload.substr(at + 15));
    // This thread's running count is the i it dispatched next if per-thread order held. A swap
    // would give the wrong kind or values.
    const int i = next[static_cast<std::size_t>(t)]++;
    switch (i % 4) {
      case 0:
        // i is a whole number, so its shortest float form is the integer followed by ".0", for
        // example 8 gives 8.0.
        EXPECT_EQ(e, (Emitted{"multi-cursor-position-event", R"({"x":)" + std::to_string(i) +
                                                                 R"(.0,"y":0.5,"session_id":"s)" + std::to_string(t) +
                                                                 R"("})"}));
        break;
      case 1:
        EXPECT_EQ(e, (Emitted{"multi-netstats-event", R"({"rtt_ms":)" + std::to_string(i) +
                                                          R"(.0,"loss_pct":0.25,"session_id":"s)" + std::to_string(t) +
                                                          R"("})"}));
        break;
      case 2:
        EXPECT_EQ(e.name, "multi-session-event");
        break;
      default:
        // The bytes {1,2,3} encode to "AQID", and the transfer id carries i.
        EXPECT_EQ(e, (Emitted{"multi-file-transfer-chunk-event",
                              R"({"session_id":"s)" + std::to_string(t) + R"(","transfer_id":)" + std::to_string(i) +
                                  R"(,"offset":0,"bytes_b64":"AQID","eof":false})"}));
    }
  }
  // Every thread's 400 events were all seen, so none was lost or counted under another session.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kPerThread);
}

}  // namespace
}  // namespace pv::viewer_app::bridge
