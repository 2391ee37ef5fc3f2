#pragma once
// What the test host sends on the primary and audio streams: the 16-byte frame header (64-bit
// little-endian time stamp, 32-bit little-endian flag word, 4 reserved bytes) and a payload,
// sealed as one frame. The builders below make each kind of frame the host sends: video with or
// without the keyframe bit, the cursor, every host notice, clipboard contents and audio.
//
// These definitions are the host's own: they are written from the frame layout, not taken from the
// viewer's reader, so a test that round-trips through both checks one against the other.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/proto/host_notices.h"

namespace pv::test {

// Flag bits of the header's flag word.
namespace host_flag {
inline constexpr std::uint32_t keyframe = 0x1;
inline constexpr std::uint32_t swap_marker = 0x2;
inline constexpr std::uint32_t cursor_shape = 0x4;
inline constexpr std::uint32_t host_control_result = 0x8;
inline constexpr std::uint32_t monitor_list = 0x10;
inline constexpr std::uint32_t cursor_position = 0x20;
inline constexpr std::uint32_t clipboard_text = 0x40;
inline constexpr std::uint32_t clipboard_files = 0x80;
inline constexpr std::uint32_t audio = 0x100;
inline constexpr std::uint32_t encoder_info = 0x200;
inline constexpr std::uint32_t clipboard_image = 0x400;
inline constexpr std::uint32_t host_lock_state = 0x800;
inline constexpr std::uint32_t cursor_image = 0x1000;
inline constexpr std::uint32_t host_info = 0x2000;
inline constexpr std::uint32_t control_state = 0x4000;
inline constexpr std::uint32_t control_request = 0x8000;
inline constexpr std::uint32_t join_state = 0x10000;
}  // namespace host_flag

inline constexpr std::size_t kHostHeaderLen = 16;

struct HostFrame {
  std::uint64_t pts_us = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;  // the viewer never reads it; a host may put anything here
  std::vector<std::uint8_t> payload{};

  // The plaintext that gets sealed: header, then payload.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
};

// Reads a plaintext back into header and payload; false when it is shorter than the header.
bool decode_host_frame(std::span<const std::uint8_t> plaintext, HostFrame& out);

std::vector<std::uint8_t> bytes_of(std::string_view text);

// --- Builders -----------------------------------------------------------------------------------
HostFrame video_frame(std::vector<std::uint8_t> payload, bool keyframe, std::uint64_t pts_us = 0);
// Byte 16: the cursor kind (the viewer maps anything outside 1..13 to 0).
HostFrame cursor_shape_frame(std::uint8_t kind);
// x and y as big-endian IEEE-754 single-precision numbers.
HostFrame cursor_position_frame(float x, float y);
HostFrame monitor_list_frame(const proto::MonitorList& list);
HostFrame host_info_frame(const proto::HostInfo& info);
HostFrame encoder_info_frame(const proto::EncoderInfo& info);
HostFrame host_lock_state_frame(bool locked);
HostFrame cursor_image_frame(const proto::CursorImage& image);
HostFrame control_state_frame(const proto::ControlState& state);
HostFrame control_request_frame(const proto::ControlRequest& request);
HostFrame join_state_frame(const proto::JoinState& state);
HostFrame host_control_result_frame(const proto::HostControlResult& result);
HostFrame clipboard_text_frame(std::string_view text);
HostFrame clipboard_image_frame(std::vector<std::uint8_t> png);
HostFrame clipboard_files_frame(const proto::ClipboardFileList& files);
HostFrame audio_frame(std::vector<std::uint8_t> opus_packet, std::uint64_t pts_us = 0);
// Announces the move of the host's primary-stream frames to the direct connection.
HostFrame swap_marker_frame();
// Any flag word with any payload text: malformed notices, several bits at once.
HostFrame raw_notice_frame(std::uint32_t flags, std::string_view payload);

}  // namespace pv::test
