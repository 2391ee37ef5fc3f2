// One decrypted frame from the host on the primary stream: the 16-byte header and whatever its
// flags make of the payload (video, a cursor, a clipboard, audio, or one of the JSON notices).
// Properties:
//   - the header reads back from its own encoding, and its encoding is the frame's first 12 bytes
//     followed by zero reserved bytes;
//   - a notice is passed on exactly when its reader accepts the payload, and what a notice reader
//     accepts re-encodes to JSON that reads back equal;
//   - raw kinds pass the payload on unchanged: video (with its time and keyframe flag), audio,
//     clipboard text (only when it is UTF-8) and pictures;
//   - nothing crashes, hangs or allocates without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "pv/proto/host_notices.h"
#include "pv/viewer_core/host_frame.h"

namespace {

using namespace pv;
using namespace pv::viewer_core;

using pv::fuzzing::check;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A notice reader's acceptance decides whether an event is passed on; what it accepts round-trips.
template <class T>
void notice(Result<T> (*read)(std::span<const std::uint8_t>), std::span<const std::uint8_t> payload,
            const HostFrameAction& action) {
  auto record = read(payload);
  const bool passed_on = std::holds_alternative<SessionEvent>(action);
  check(passed_on == record.has_value(), "a notice is passed on exactly when its reader accepts it");
  if (!record) {
    check(std::holds_alternative<HostFrameSkipped>(action), "an unreadable notice is skipped");
    return;
  }
  const std::string text = json::to_json(*record);
  auto again = read(bytes_of(text));
  check(again.has_value() && *again == *record, "an accepted notice re-encodes and reads back equal");
}

template <class Event>
const Event* event_of(const HostFrameAction& action) {
  const auto* event = std::get_if<SessionEvent>(&action);
  return event == nullptr ? nullptr : event->get_if<Event>();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const HostFrameAction action = decode_host_frame(frame);
  const auto header = HostFrameHeader::parse(frame);
  check(header.has_value() == (size >= kHostFrameHeaderLen), "a header is read from every frame of 16 bytes");
  if (!header) {
    check(std::holds_alternative<HostFrameSkipped>(action), "a short frame is skipped");
    return 0;
  }
  const auto encoded = header->encode();
  check(std::equal(encoded.begin(), encoded.begin() + 12, frame.begin()) &&
            std::all_of(encoded.begin() + 12, encoded.end(), [](std::uint8_t b) { return b == 0; }),
        "the header encodes as the bytes it was read from");
  const auto reread = HostFrameHeader::parse(encoded);
  check(reread && reread->pts_us == header->pts_us && reread->flags == header->flags,
        "the header reads back from its encoding");

  const auto payload = frame.subspan(kHostFrameHeaderLen);
  std::uint32_t kind = 0;
  for (const std::uint32_t bit : host_flag::kTestOrder) {
    if ((header->flags & bit) != 0) {
      kind = bit;
      break;
    }
  }
  switch (kind) {
    case 0: {
      const auto* video = std::get_if<HostVideoFrame>(&action);
      check((video != nullptr) != payload.empty(), "a frame with no message bit and a payload is video");
      if (video != nullptr) {
        check(same(video->payload, payload) && video->pts_us == header->pts_us &&
                  video->keyframe == ((header->flags & host_flag::kKeyframe) != 0),
              "video passes on its payload, time and keyframe flag");
      }
      break;
    }
    case host_flag::kSwapMarker:
      check(std::holds_alternative<HostFrameSwapMarker>(action), "the swap marker is passed on");
      break;
    case host_flag::kCursorShape: {
      const auto* shape = event_of<SessionEvent::CursorShape>(action);
      check((shape != nullptr) != payload.empty(), "a cursor shape needs one byte");
      if (shape != nullptr) check(shape->kind <= 13, "a cursor shape is 0 to 13");
      break;
    }
    case host_flag::kCursorPosition:
      check((event_of<SessionEvent::CursorPosition>(action) != nullptr) == (payload.size() >= 8),
            "a cursor position needs eight bytes");
      break;
    case host_flag::kClipboardText: {
      const auto* text = event_of<SessionEvent::ClipboardText>(action);
      check((text != nullptr) == !utf8_error(payload).has_value(), "clipboard text is passed on when it is UTF-8");
      if (text != nullptr) check(same(bytes_of(text->text), payload), "clipboard text is passed on unchanged");
      break;
    }
    case host_flag::kClipboardImage: {
      const auto* image = event_of<SessionEvent::ClipboardImage>(action);
      check(image != nullptr && same(image->png, payload), "a clipboard picture is passed on unchanged");
      break;
    }
    case host_flag::kAudio: {
      const auto* audio = event_of<SessionEvent::AudioPacket>(action);
      check(audio != nullptr && same(audio->packet, payload) && audio->pts_us == header->pts_us,
            "audio passes on its packet and time");
      break;
    }
    case host_flag::kHostControlResult:
      notice(proto::HostControlResult::from_json, payload, action);
      break;
    case host_flag::kControlState:
      notice(proto::ControlState::from_json, payload, action);
      break;
    case host_flag::kControlRequest:
      notice(proto::ControlRequest::from_json, payload, action);
      break;
    case host_flag::kJoinState:
      notice(proto::JoinState::from_json, payload, action);
      break;
    case host_flag::kMonitorList:
      notice(proto::MonitorList::from_json, payload, action);
      break;
    case host_flag::kEncoderInfo:
      notice(proto::EncoderInfo::from_json, payload, action);
      break;
    case host_flag::kHostInfo:
      notice(proto::HostInfo::from_json, payload, action);
      break;
    case host_flag::kHostLockState:
      notice(proto::HostLockState::from_json, payload, action);
      break;
    case host_flag::kCursorImage:
      notice(proto::CursorImage::from_json, payload, action);
      break;
    case host_flag::kClipboardFiles:
      notice(proto::parse_clipboard_file_list, payload, action);
      break;
    default:
      check(false, "every message bit is handled");
  }
  return 0;
}
