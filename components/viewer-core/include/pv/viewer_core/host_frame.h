#pragma once
// The host frame header that opens every decrypted frame on the primary and audio streams, and
// the decoding of one primary-stream frame into what the reader does with it.
//
//   bytes 0-7   pts_us    u64 little-endian: passed on with video frames and audio packets
//   bytes 8-11  flags     u32 little-endian: the kind of the payload
//   bytes 12-15 reserved  never read
//
// The payload is everything after byte 16 and may be empty.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pv/viewer_core/session_event.h"

namespace pv::viewer_core {

inline constexpr std::size_t kHostFrameHeaderLen = 16;

// Flag bits of the header's flag word.
namespace host_flag {
inline constexpr std::uint32_t kKeyframe = 0x1;
inline constexpr std::uint32_t kSwapMarker = 0x2;
inline constexpr std::uint32_t kCursorShape = 0x4;
inline constexpr std::uint32_t kHostControlResult = 0x8;
inline constexpr std::uint32_t kMonitorList = 0x10;
inline constexpr std::uint32_t kCursorPosition = 0x20;
inline constexpr std::uint32_t kClipboardText = 0x40;
inline constexpr std::uint32_t kClipboardFiles = 0x80;
inline constexpr std::uint32_t kAudio = 0x100;
inline constexpr std::uint32_t kEncoderInfo = 0x200;
inline constexpr std::uint32_t kClipboardImage = 0x400;
inline constexpr std::uint32_t kHostLockState = 0x800;
inline constexpr std::uint32_t kCursorImage = 0x1000;
inline constexpr std::uint32_t kHostInfo = 0x2000;
inline constexpr std::uint32_t kControlState = 0x4000;
inline constexpr std::uint32_t kControlRequest = 0x8000;
inline constexpr std::uint32_t kJoinState = 0x10000;

// The sixteen message bits in the order the reader tests them: the first one set decides the
// frame's kind and every other bit of that frame is ignored. With none set the frame is video.
inline constexpr std::array<std::uint32_t, 16> kTestOrder = {
    kCursorShape, kCursorPosition, kHostControlResult, kControlState, kControlRequest, kJoinState,      kMonitorList,
    kEncoderInfo, kHostInfo,       kHostLockState,     kCursorImage,  kClipboardText,  kClipboardImage, kClipboardFiles,
    kAudio,       kSwapMarker,
};
}  // namespace host_flag

struct HostFrameHeader {
  std::uint64_t pts_us = 0;
  std::uint32_t flags = 0;

  // nullopt when the frame is shorter than the header.
  static std::optional<HostFrameHeader> parse(std::span<const std::uint8_t> frame);
  // The 16 header bytes, the reserved ones zero (what the viewer's audio wake frame is).
  [[nodiscard]] std::array<std::uint8_t, kHostFrameHeaderLen> encode() const;
};

// A primary-stream frame decoded: what the reader does next.
struct HostFrameSkipped {};     // nothing to hand on; a bad frame has logged its warning
struct HostFrameSwapMarker {};  // the host announced its move to the direct path
struct HostVideoFrame {
  std::vector<std::uint8_t> payload;  // never empty
  std::uint64_t pts_us = 0;
  bool keyframe = false;
};
using HostFrameAction = std::variant<HostFrameSkipped, HostVideoFrame, SessionEvent, HostFrameSwapMarker>;

// Decodes one decrypted primary-stream frame. Never fails: a short frame, a malformed notice or
// non-UTF-8 clipboard text logs its WARN line (target pellwick_viewer_core) and is skipped. The
// payload handed on is copied once out of `frame`.
HostFrameAction decode_host_frame(std::span<const std::uint8_t> frame);

// nullopt when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// else a description of the first bad sequence ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5").
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace pv::viewer_core
