/*
 * Decodes one frame from the host's primary stream: a little-endian header holding a 64-bit
 * timestamp and a 32-bit flag word, then the payload. decode_host_frame tests the flag bits in
 * host_flag::kTestOrder and passes the first one set to decode_message. decode_message turns the
 * payload into a SessionEvent, a swap marker or a skip. If no listed bit is set, a non-empty
 * payload becomes a video frame. Malformed notices, short frames and bad clipboard text are logged
 * and skipped instead of failing the caller. utf8_error holds the strict UTF-8 check used for
 * clipboard text.
 */
#include "pv/viewer_core/host_frame.h"

#include <bit>
#include <utility>

#include <fmt/format.h>

#include "pv/base/log.h"

namespace pv::viewer_core {

namespace {

// Reads from byte 7 down to byte 0, so byte 0 ends up least significant. For example, bytes 01 00
// 00 00 00 00 00 00 give 1.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
// Big-endian, unlike the header fields. Only the cursor-position floats use it.
std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The payload is a view into the frame buffer, which the caller clears once decoding returns, so
// video, audio and image bytes must be copied out.
std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Reads a JSON notice; on failure logs `malformed` with the reader's error and yields nothing.
template <class T, class Read>
std::optional<T> read_notice(std::span<const std::uint8_t> payload, std::string_view malformed, Read read) {
  auto r = read(payload);
  if (!r) {
    log::warn(log::target::core, malformed, {log::field("error", r.error().to_string())});
    return std::nullopt;
  }
  return std::move(*r);
}

// Every variant other than Requested, whatever it carries, is reported as ControlDenied.
HostFrameAction decode_control_request(std::span<const std::uint8_t> payload) {
  auto req = read_notice<proto::ControlRequest>(payload, "viewer: malformed ControlRequest; ignoring",
                                                proto::ControlRequest::from_json);
  if (!req) return HostFrameSkipped{};
  if (auto* r = std::get_if<proto::control_request::Requested>(&*req)) {
    return SessionEvent(SessionEvent::ControlRequested{r->requester, std::move(r->requester_name)});
  }
  return SessionEvent(SessionEvent::ControlDenied{});
}

// The final branch takes every variant not matched above and reports it as a withdrawal of
// `requester`.
HostFrameAction decode_join_state(std::span<const std::uint8_t> payload) {
  auto st =
      read_notice<proto::JoinState>(payload, "viewer: malformed JoinState; ignoring", proto::JoinState::from_json);
  if (!st) return HostFrameSkipped{};
  return std::visit(
      [](auto& v) -> HostFrameAction {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::join_state::Requested>) {
          return SessionEvent(SessionEvent::JoinRequested{v.requester, std::move(v.requester_name)});
        } else if constexpr (std::is_same_v<V, proto::join_state::Pending>) {
          return SessionEvent(SessionEvent::JoinPending{});
        } else if constexpr (std::is_same_v<V, proto::join_state::Admitted>) {
          return SessionEvent(SessionEvent::JoinAdmitted{});
        } else if constexpr (std::is_same_v<V, proto::join_state::Denied>) {
          return SessionEvent(SessionEvent::JoinDenied{});
        } else {
          return SessionEvent(SessionEvent::JoinWithdrawn{v.requester});
        }
      },
      st->base());
}

// Wraps a successfully read notice into its event, or skips.
template <class T, class Make>
HostFrameAction notice_event(std::span<const std::uint8_t> payload, std::string_view malformed,
                             Result<T> (*read)(std::span<const std::uint8_t>), Make make) {
  auto v = read_notice<T>(payload, malformed, read);
  if (!v) return HostFrameSkipped{};
  return SessionEvent(make(std::move(*v)));
}

// `bit` is the single flag chosen by decode_host_frame, and `pts_us` is used only by the audio
// case.
HostFrameAction decode_message(std::uint32_t bit, std::span<const std::uint8_t> payload, std::uint64_t pts_us) {
  using namespace host_flag;
  switch (bit) {
    case kCursorShape: {
      if (payload.empty()) {
        log::warn(log::target::core, "viewer: empty cursor frame; ignoring");
        return HostFrameSkipped{};
      }
      // Only the first byte is read and any extra bytes are ignored. A value outside 1..13, such
      // as 0 or 14, is reported as shape 0.
      const std::uint8_t k = payload[0];
      return SessionEvent(SessionEvent::CursorShape{static_cast<std::uint8_t>(k >= 1 && k <= 13 ? k : 0)});
    }
    case kCursorPosition: {
      // Two 32-bit floats are expected, x in bytes 0..3 and y in bytes 4..7, each big-endian, and
      // any bytes after them are ignored. For example, 3F 80 00 00 gives x = 1.0.
      if (payload.size() < 8) {
        log::warn(log::target::core, "viewer: short cursor-position frame; ignoring",
                  {log::field("len", payload.size())});
        return HostFrameSkipped{};
      }
      return SessionEvent(SessionEvent::CursorPosition{std::bit_cast<float>(load_be32(payload.data())),
                                                       std::bit_cast<float>(load_be32(payload.data() + 4))});
    }
    case kHostControlResult:
      return notice_event<proto::HostControlResult>(
          payload, "viewer: malformed HostControlResult; ignoring", proto::HostControlResult::from_json,
          [](proto::HostControlResult r) {
            return SessionEvent::HostControlResult{std::move(r.cmd), std::move(r.error)};
          });
    case kControlState:
      return notice_event<proto::ControlState>(
          payload, "viewer: malformed ControlState; ignoring", proto::ControlState::from_json,
          [](proto::ControlState s) {
            return SessionEvent::ControlState{s.has_control, std::move(s.controller_name), s.multi_viewer};
          });
    case kControlRequest:
      return decode_control_request(payload);
    case kJoinState:
      return decode_join_state(payload);
    case kMonitorList:
      return notice_event<proto::MonitorList>(
          payload, "viewer: malformed MonitorList; ignoring", proto::MonitorList::from_json,
          [](proto::MonitorList l) { return SessionEvent::Monitors{std::move(l)}; });
    case kEncoderInfo:
      return notice_event<proto::EncoderInfo>(payload, "viewer: malformed EncoderInfo; ignoring",
                                              proto::EncoderInfo::from_json,
                                              [](proto::EncoderInfo i) { return SessionEvent::Encoder{std::move(i)}; });
    case kHostInfo:
      return notice_event<proto::HostInfo>(payload, "viewer: malformed HostInfo; ignoring", proto::HostInfo::from_json,
                                           [](proto::HostInfo i) { return SessionEvent::HostInfo{std::move(i)}; });
    case kHostLockState:
      return notice_event<proto::HostLockState>(
          payload, "viewer: malformed HostLockState; ignoring", proto::HostLockState::from_json,
          [](proto::HostLockState s) { return SessionEvent::HostLocked{s.locked}; });
    case kCursorImage:
      return notice_event<proto::CursorImage>(
          payload, "viewer: malformed CursorImage; ignoring", proto::CursorImage::from_json,
          [](proto::CursorImage i) { return SessionEvent::CursorImage{std::move(i)}; });
    case kClipboardText: {
      // Only text that passes the UTF-8 check is turned into a std::string. An empty payload
      // passes and gives empty text.
      if (auto bad = utf8_error(payload)) {
        log::warn(log::target::core, "viewer: non-UTF8 clipboard frame; ignoring", {log::field("error", *bad)});
        return HostFrameSkipped{};
      }
      return SessionEvent(
          SessionEvent::ClipboardText{std::string(reinterpret_cast<const char*>(payload.data()), payload.size())});
    }
    case kClipboardImage:
      // Image bytes are forwarded unchecked, including an empty payload.
      return SessionEvent(SessionEvent::ClipboardImage{copy_of(payload)});
    case kClipboardFiles:
      return notice_event<proto::ClipboardFileList>(
          payload, "viewer: malformed clipboard file list; ignoring", proto::parse_clipboard_file_list,
          [](proto::ClipboardFileList l) { return SessionEvent::ClipboardFiles{std::move(l)}; });
    case kAudio:
      // Audio is the only message that carries the header's timestamp.
      return SessionEvent(SessionEvent::AudioPacket{copy_of(payload), pts_us});
    default:  // kSwapMarker: the only bit left in the test order
      return HostFrameSwapMarker{};
  }
}

}  // namespace

// Frames shorter than kHostFrameHeaderLen are rejected. The timestamp is read from the first 8
// bytes and the flags from the next 4.
std::optional<HostFrameHeader> HostFrameHeader::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHostFrameHeaderLen) return std::nullopt;
  return HostFrameHeader{load_le64(frame.data()), load_le32(frame.data() + 8)};
}

std::array<std::uint8_t, kHostFrameHeaderLen> HostFrameHeader::encode() const {
  std::array<std::uint8_t, kHostFrameHeaderLen> out{};
  // Writes the same layout parse reads, lowest byte first. For example, pts_us 0x0102 gives out[0]
  // = 0x02 and out[1] = 0x01.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(pts_us >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  return out;
}

HostFrameAction decode_host_frame(std::span<const std::uint8_t> frame) {
  const auto header = HostFrameHeader::parse(frame);
  if (!header) {
    log::warn(log::target::core, "short frame; ignoring", {log::field("len", frame.size())});
    return HostFrameSkipped{};
  }
  const auto payload = frame.subspan(kHostFrameHeaderLen);
  // Only the first set bit, in kTestOrder's order, is decoded. A frame with two listed bits set
  // still yields exactly one message, and the rest of its flags are ignored.
  for (const std::uint32_t bit : host_flag::kTestOrder) {
    if ((header->flags & bit) != 0) return decode_message(bit, payload, header->pts_us);
  }
  // A header with no message bit and no payload is skipped rather than sent on as an empty video
  // frame.
  if (payload.empty()) return HostFrameSkipped{};
  return HostVideoFrame{copy_of(payload), header->pts_us, (header->flags & host_flag::kKeyframe) != 0};
}

// Returns nullopt for valid UTF-8, otherwise a message naming the index where the bad sequence
// starts. Lead bytes C0, C1, F5..FF and lone continuation bytes are rejected. The second byte must
// fall within lo..hi, and every later byte must be 80..BF. Examples: C3 A9 is accepted; E0 80 80
// fails at its second byte, which is below A0; ED A0 80 is rejected because the second byte is
// above 9F; E2 82 at the end of the input is reported as incomplete.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (bytes[at] & 0xC0) == 0x80; };
  auto invalid = [](std::size_t len, std::size_t at) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
  };
  auto incomplete = [](std::size_t at) { return fmt::format("incomplete utf-8 byte sequence from index {}", at); };
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return invalid(1, i);
    }
    // The second byte has its own bounds check against lo..hi, because for E0, ED, F0 and F4 the
    // allowed range is narrower than 80..BF.
    if (i + 1 >= n) return incomplete(i);
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      if (!cont(i + k)) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace pv::viewer_core
