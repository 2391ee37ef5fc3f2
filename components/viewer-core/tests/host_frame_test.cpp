// Decoding of single primary-stream frames: the flag-bit order, each kind's payload rules, the
// strict notice records and the warnings of skipped frames.

#include "pv/viewer_core/host_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace pv::viewer_core {
namespace {

using testing::bytes_of;
using testing::CapturedLog;
using testing::host_frame;

// "Skipped", "Video", "SwapMarker" or the event's variant name.
std::string kind_of(const HostFrameAction& a) {
  if (std::holds_alternative<HostFrameSkipped>(a)) return "Skipped";
  if (std::holds_alternative<HostVideoFrame>(a)) return "Video";
  if (std::holds_alternative<HostFrameSwapMarker>(a)) return "SwapMarker";
  // Only an action that is none of the three kinds above reaches std::get, so the event's variant
  // name is read from a SessionEvent.
  return std::string(variant_name(std::get<SessionEvent>(a)));
}

SessionEvent event_of(const HostFrameAction& a) {
  EXPECT_TRUE(std::holds_alternative<SessionEvent>(a)) << kind_of(a);
  // When the action is not an event the expectation above has already failed, and returning a
  // Paired event keeps the caller's comparison running instead of letting std::get throw.
  return std::holds_alternative<SessionEvent>(a) ? std::get<SessionEvent>(a) : SessionEvent(SessionEvent::Paired{});
}

// A well-formed payload for each message bit and the kind it gives.
struct BitCase {
  std::uint32_t bit;
  std::string payload;
  std::string kind;
};
const std::vector<BitCase>& bit_cases() {
  // The order matters: FirstBitInTestOrderWins sets every later entry's bit, and NoticeFields
  // reuses entries 10 and 13 by index.
  static const std::vector<BitCase> cases = {
      {host_flag::kCursorShape, "\x05", "CursorShape"},
      {host_flag::kCursorPosition, std::string("\x3f\x80\x00\x00\x3f\x00\x00\x00", 8), "CursorPosition"},
      {host_flag::kHostControlResult, R"({"cmd":"lock"})", "HostControlResult"},
      {host_flag::kControlState, R"({"has_control":true})", "ControlState"},
      {host_flag::kControlRequest, R"({"kind":"denied"})", "ControlDenied"},
      {host_flag::kJoinState, R"({"kind":"pending"})", "JoinPending"},
      {host_flag::kMonitorList, R"({"monitors":[]})", "Monitors"},
      {host_flag::kEncoderInfo, R"({"backend":"nvenc","hardware":true})", "Encoder"},
      {host_flag::kHostInfo, R"({"os":"Windows","version":"11","build":22631,"edition":"Pro"})", "HostInfo"},
      {host_flag::kHostLockState, R"({"locked":true})", "HostLocked"},
      {host_flag::kCursorImage, R"({"png":[137,80],"hotspot_x":3,"hotspot_y":4})", "CursorImage"},
      {host_flag::kClipboardText, "hello", "ClipboardText"},
      {host_flag::kClipboardImage, "\x89PNG", "ClipboardImage"},
      {host_flag::kClipboardFiles, R"([{"name":"a.txt","path":"C:\\a.txt","size":3}])", "ClipboardFiles"},
      {host_flag::kAudio, "opus", "AudioPacket"},
      {host_flag::kSwapMarker, "", "SwapMarker"},
  };
  return cases;
}

// Consumers match on the variant's number, so the declared order is part of the interface.
TEST(SessionEvent, VariantsKeepTheirNumbers) {
  const std::pair<SessionEvent, std::size_t> cases[] = {
      {SessionEvent::Connecting{}, 0},        {SessionEvent::PathChanged{}, 2},
      {SessionEvent::HostControlResult{}, 5}, {SessionEvent::ControlDenied{}, 8},
      {SessionEvent::JoinWithdrawn{}, 13},    {SessionEvent::Monitors{}, 14},
      {SessionEvent::CursorImage{}, 18},      {SessionEvent::ClipboardFiles{}, 21},
      {SessionEvent::AudioPacket{}, 22},      {SessionEvent::FileOpResponse{}, 23},
      {SessionEvent::Pressure{}, 26},         {SessionEvent::NetStats{}, 27},
  };
  // index() gives the position of the alternative in the variant, so inserting or reordering
  // alternatives shifts these numbers.
  for (const auto& [event, number] : cases) EXPECT_EQ(event.index(), number) << variant_name(event);
  EXPECT_EQ(variant_name(SessionEvent::NetStats{}), "NetStats");
  EXPECT_EQ(variant_name(SessionEvent::JoinWithdrawn{}), "JoinWithdrawn");
}

TEST(HostFrameHeader, ReadsLittleEndianFieldsAndRoundTrips) {
  // The first eight bytes are the pts and the next four the flags, both little-endian, then four
  // more header bytes and a one-byte payload of 0x42.
  std::vector<std::uint8_t> frame = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0x04,
                                     0x01, 0x00, 0x80, 0xAA, 0xBB, 0xCC, 0xDD, 0x42};
  auto h = HostFrameHeader::parse(frame);
  ASSERT_TRUE(h);
  // Read little-endian, bytes 01 02 03 04 05 06 07 88 give 0x8807060504030201, and bytes 04 01 00
  // 80 give flags 0x80000104.
  EXPECT_EQ(h->pts_us, 0x8807060504030201u);
  EXPECT_EQ(h->flags, 0x80000104u);
  auto encoded = HostFrameHeader{h->pts_us, h->flags}.encode();
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.begin() + 12, frame.begin()));
  // encode rebuilds the first twelve bytes and writes the last four header bytes as zero, so the
  // AA BB CC DD of the input are not kept.
  EXPECT_EQ(encoded[12] | encoded[13] | encoded[14] | encoded[15], 0);
  // Fifteen bytes is one short of the sixteen-byte header, so parse fails.
  EXPECT_FALSE(HostFrameHeader::parse(std::span(frame).first(15)));
}

TEST(HostFrame, EachMessageBitGivesItsKind) {
  for (const auto& c : bit_cases()) {
    EXPECT_EQ(kind_of(decode_host_frame(host_frame(9, c.bit, c.payload))), c.kind) << std::hex << c.bit;
  }
}

// Every later bit in the test order, the keyframe bit and bits above 0x10000 set as well: the
// first bit in the order still decides.
TEST(HostFrame, FirstBitInTestOrderWins) {
  const auto& cases = bit_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The keyframe bit, 0x20000 and 0x80000000 are added, and then every later case's bit, so each
    // case's own bit must still win against all of these.
    std::uint32_t flags = cases[i].bit | host_flag::kKeyframe | 0x20000 | 0x80000000;
    for (std::size_t j = i + 1; j < cases.size(); ++j) flags |= cases[j].bit;
    CapturedLog log;
    EXPECT_EQ(kind_of(decode_host_frame(host_frame(9, flags, cases[i].payload))), cases[i].kind) << std::hex << flags;
    // A frame that decodes normally logs nothing, however many extra bits it has.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

TEST(HostFrame, SpecimenFlagWords) {
  // Flag words 0x104 and 0x102 share 0x100 yet decode to a cursor shape and an audio packet, and
  // the audio packet keeps its pts of 77.
  auto shape = decode_host_frame(host_frame(1, 0x104, "\x07"));
  EXPECT_EQ(event_of(shape), SessionEvent(SessionEvent::CursorShape{7}));

  auto audio = decode_host_frame(host_frame(77, 0x102, "pkt"));
  EXPECT_EQ(event_of(audio), SessionEvent(SessionEvent::AudioPacket{bytes_of("pkt"), 77}));

  // A frame with none of the message bits but a payload is video; its pts and payload are carried
  // over and its keyframe flag is set from the flags.
  auto key = decode_host_frame(host_frame(1234, 0x20001, "idr"));
  ASSERT_TRUE(std::holds_alternative<HostVideoFrame>(key));
  EXPECT_EQ(std::get<HostVideoFrame>(key).payload, bytes_of("idr"));
  EXPECT_EQ(std::get<HostVideoFrame>(key).pts_us, 1234u);
  EXPECT_TRUE(std::get<HostVideoFrame>(key).keyframe);

  auto delta = decode_host_frame(host_frame(5, 0x40000, "p"));
  ASSERT_TRUE(std::holds_alternative<HostVideoFrame>(delta));
  // 0x40000 has no keyframe bit, so the frame is video with keyframe false.
  EXPECT_FALSE(std::get<HostVideoFrame>(delta).keyframe);
}

TEST(HostFrame, ShortAndEmptyFrames) {
  CapturedLog log;
  // Fifteen bytes cannot hold a header, so the frame is skipped and the warning gives its length.
  EXPECT_EQ(kind_of(decode_host_frame(std::vector<std::uint8_t>(15, 0))), "Skipped");
  auto short_lines = log.matching({"WARN", "short frame; ignoring", "len=15"});
  EXPECT_EQ(short_lines.size(), 1u);

  CapturedLog quiet;
  // A frame with no payload and no message bit, or with only the keyframe bit, is skipped without
  // any warning.
  EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, 0))), "Skipped");
  EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, host_flag::kKeyframe))), "Skipped");
  EXPECT_TRUE(quiet.lines().empty());

  // Kinds whose payload may be empty.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kClipboardText))),
            SessionEvent(SessionEvent::ClipboardText{""}));
  // Audio with an empty payload still gives a packet, with an empty body and the frame's pts.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(3, host_flag::kAudio))),
            SessionEvent(SessionEvent::AudioPacket{{}, 3}));
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kClipboardImage))),
            SessionEvent(SessionEvent::ClipboardImage{}));
}

TEST(HostFrame, CursorShapeKinds) {
  // Shape bytes 0 to 13 are passed on as they are, while 14 and 255 both become 0; the second
  // payload byte, 0xEE, is never read.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0, 0}, {1, 1}, {13, 13}, {14, 0}, {255, 0}};
  for (auto [sent, got] : cases) {
    const std::vector<std::uint8_t> payload = {sent, 0xEE};
    EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kCursorShape, payload))),
              SessionEvent(SessionEvent::CursorShape{got}))
        << int(sent);
  }
  CapturedLog log;
  // An empty cursor-shape payload is skipped with its own warning.
  EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, host_flag::kCursorShape))), "Skipped");
  EXPECT_EQ(log.count({"WARN", "viewer: empty cursor frame; ignoring"}), 1u);
}

TEST(HostFrame, CursorPositionIsBigEndianFloats) {
  // Read big-endian, 3F 80 00 00 gives 1.0f and 3F 00 00 00 gives 0.5f, and the ninth byte is
  // ignored.
  const std::vector<std::uint8_t> half = {0x3F, 0x80, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xFF};
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kCursorPosition, half))),
            SessionEvent(SessionEvent::CursorPosition{1.0f, 0.5f}));

  CapturedLog log;
  // Seven bytes is one short of the two four-byte floats, so the frame is skipped and the warning
  // gives len=7.
  EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, host_flag::kCursorPosition, std::span(half).first(7)))), "Skipped");
  EXPECT_EQ(log.count({"WARN", "viewer: short cursor-position frame; ignoring", "len=7"}), 1u);
}

TEST(HostFrame, NoticeFields) {
  // An absent error becomes nullopt, and the unknown extra key in the next record is accepted.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kHostControlResult, R"({"cmd":"lock"})"))),
            SessionEvent(SessionEvent::HostControlResult{"lock", std::nullopt}));
  EXPECT_EQ(event_of(decode_host_frame(
                host_frame(1, host_flag::kHostControlResult, R"({"cmd":"reboot","error":"denied","extra":1})"))),
            SessionEvent(SessionEvent::HostControlResult{"reboot", "denied"}));
  // With only has_control given, the controller name is nullopt and multi_viewer is taken as true.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kControlState, R"({"has_control":false})"))),
            SessionEvent(SessionEvent::ControlState{false, std::nullopt, true}));
  EXPECT_EQ(event_of(decode_host_frame(host_frame(
                1, host_flag::kControlState, R"({"has_control":true,"controller_name":"Ann","multi_viewer":false})"))),
            SessionEvent(SessionEvent::ControlState{true, "Ann", false}));
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kControlRequest,
                                                  R"({"kind":"requested","requester":7,"requester_name":"Bo"})"))),
            SessionEvent(SessionEvent::ControlRequested{7, "Bo"}));
  // An absent requester_name becomes nullopt.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kJoinState, R"({"kind":"requested","requester":9})"))),
            SessionEvent(SessionEvent::JoinRequested{9, std::nullopt}));
  const std::pair<const char*, SessionEvent> joins[] = {
      {R"({"kind":"pending"})", SessionEvent::JoinPending{}},
      {R"({"kind":"admitted"})", SessionEvent::JoinAdmitted{}},
      {R"({"kind":"denied"})", SessionEvent::JoinDenied{}},
      {R"({"kind":"withdrawn","requester":4})", SessionEvent::JoinWithdrawn{4}},
  };
  for (const auto& [json, ev] : joins) {
    EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kJoinState, json))), ev) << json;
  }
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kHostLockState, R"({"locked":false})"))),
            SessionEvent(SessionEvent::HostLocked{false}));
  // This reuses the ClipboardFiles payload from bit_cases by its index, so reordering that table
  // breaks this check.
  auto files = event_of(decode_host_frame(host_frame(1, host_flag::kClipboardFiles, bit_cases()[13].payload)));
  ASSERT_TRUE(files.get_if<SessionEvent::ClipboardFiles>());
  EXPECT_EQ(files.get_if<SessionEvent::ClipboardFiles>()->files, (proto::ClipboardFileList{{"a.txt", "C:\\a.txt", 3}}));
  auto cursor = event_of(decode_host_frame(host_frame(1, host_flag::kCursorImage, bit_cases()[10].payload)));
  ASSERT_TRUE(cursor.get_if<SessionEvent::CursorImage>());
  EXPECT_EQ(cursor.get_if<SessionEvent::CursorImage>()->image, (proto::CursorImage{{137, 80}, 3, 4}));
}

// Each malformed notice logs its own line and is skipped.
TEST(HostFrame, MalformedNoticesAreLoggedAndSkipped) {
  struct Case {
    std::uint32_t bit;
    std::string payload;
    std::string message;
  };
  // The cases cover a missing required field, a duplicate key, a wrong type, an unknown kind, a
  // kind without its requester, an empty payload, trailing text and a PNG value above 255.
  const Case cases[] = {
      {host_flag::kHostControlResult, R"({"error":null})", "viewer: malformed HostControlResult; ignoring"},
      {host_flag::kHostControlResult, R"({"cmd":"a","cmd":"b"})", "viewer: malformed HostControlResult; ignoring"},
      {host_flag::kControlState, R"({"controller_name":"x"})", "viewer: malformed ControlState; ignoring"},
      {host_flag::kControlState, R"({"has_control":1})", "viewer: malformed ControlState; ignoring"},
      {host_flag::kControlRequest, R"({"kind":"granted"})", "viewer: malformed ControlRequest; ignoring"},
      {host_flag::kControlRequest, R"({"requester":1})", "viewer: malformed ControlRequest; ignoring"},
      {host_flag::kControlRequest, R"({"kind":"requested"})", "viewer: malformed ControlRequest; ignoring"},
      {host_flag::kJoinState, R"({"kind":"withdrawn"})", "viewer: malformed JoinState; ignoring"},
      {host_flag::kJoinState, R"({"kind":"left"})", "viewer: malformed JoinState; ignoring"},
      {host_flag::kMonitorList, "", "viewer: malformed MonitorList; ignoring"},
      {host_flag::kEncoderInfo, R"({"backend":"x"})", "viewer: malformed EncoderInfo; ignoring"},
      {host_flag::kHostInfo, "not json", "viewer: malformed HostInfo; ignoring"},
      {host_flag::kHostLockState, R"({"locked":true} x)", "viewer: malformed HostLockState; ignoring"},
      {host_flag::kCursorImage, R"({"png":[300],"hotspot_x":0,"hotspot_y":0})",
       "viewer: malformed CursorImage; ignoring"},
      {host_flag::kClipboardFiles, R"({"name":"a"})", "viewer: malformed clipboard file list; ignoring"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, c.bit, c.payload))), "Skipped") << c.payload;
    // The expected line must hold the log target, the kind's own message and an error field.
    EXPECT_EQ(log.count({"WARN", "pellwick_viewer_core", c.message, "error="}), 1u) << c.payload;
  }
}

TEST(HostFrame, NonUtf8ClipboardTextIsSkipped) {
  CapturedLog log;
  // The lead byte at index 2 is followed by a byte that is not a continuation byte, so the error
  // counts a sequence of 1 byte from index 2.
  EXPECT_EQ(kind_of(decode_host_frame(host_frame(1, host_flag::kClipboardText, "ok\xC3\x28"))), "Skipped");
  EXPECT_EQ(log.count({"WARN", "viewer: non-UTF8 clipboard frame; ignoring",
                       "invalid utf-8 sequence of 1 bytes from index 2"}),
            1u);
  // Valid two-byte and four-byte sequences pass through unchanged.
  EXPECT_EQ(event_of(decode_host_frame(host_frame(1, host_flag::kClipboardText, "caf\xC3\xA9 \xF0\x9F\x98\x80"))),
            SessionEvent(SessionEvent::ClipboardText{"caf\xC3\xA9 \xF0\x9F\x98\x80"}));
}

TEST(Utf8, FirstBadSequenceIsDescribed) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xE2\x82\xAC\xF4\x8F\xBF\xBF", std::nullopt},                          // U+20AC, U+10FFFF
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},             // lone continuation
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF8", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"xx\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
  };
  // nullopt means the whole input is valid; otherwise the message names the first bad sequence,
  // saying "incomplete" when the input ends inside a sequence.
  for (const auto& c : cases) EXPECT_EQ(utf8_error(bytes_of(c.bytes)), c.error) << c.bytes;
}

}  // namespace
}  // namespace pv::viewer_core
