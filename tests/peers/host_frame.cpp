/*
 * Turns HostFrame values into the plaintext sealed on the host's streams, and back. encode writes
 * the 16-byte header with put_le (time stamp at offset 0, flag word at 8, reserved word at 12) and
 * then the payload; decode_host_frame reads the same offsets with get_le. Each builder sets one
 * flag bit and fills the payload with raw bytes (video, audio, clipboard), the packed cursor
 * position, or the JSON text of a proto notice through json_frame.
 */
#include "host_frame.h"

#include <bit>
#include <cstring>

#include "pv/json/codec.h"

namespace pv::test {

namespace {

// Appends the low n bytes of v, least significant first: v = 0x0102 with n = 4 gives 02 01 00 00.
// Bytes above n are dropped.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Folds from the last byte down, so {02 01 00 00} yields 0x0102; `in` must hold at least n bytes,
// which the subspans in decode_host_frame provide.
std::uint64_t get_le(std::span<const std::uint8_t> in, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | in[static_cast<std::size_t>(i)];
  return v;
}

// Writes the float's bit pattern most significant byte first, the opposite order to the header
// fields: 1.0f (bits 0x3F800000) becomes 3F 80 00 00.
void put_f32_be(std::vector<std::uint8_t>& out, float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Leaves pts_us and reserved at 0; the payload is the record's JSON text from json::to_json.
template <class Record>
HostFrame json_frame(std::uint32_t flags, const Record& record) {
  return HostFrame{.flags = flags, .payload = bytes_of(json::to_json(record))};
}

}  // namespace

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The output is always kHostHeaderLen plus the payload size; the write order here must match the
// offsets decode_host_frame reads.
std::vector<std::uint8_t> HostFrame::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kHostHeaderLen + payload.size());
  put_le(out, pts_us, 8);
  put_le(out, flags, 4);
  put_le(out, reserved, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool decode_host_frame(std::span<const std::uint8_t> plaintext, HostFrame& out) {
  // Checked before any subspan so the reads below stay in range; exactly 16 bytes decodes to an
  // empty payload.
  if (plaintext.size() < kHostHeaderLen) return false;
  out.pts_us = get_le(plaintext.subspan(0, 8), 8);
  out.flags = static_cast<std::uint32_t>(get_le(plaintext.subspan(8, 4), 4));
  out.reserved = static_cast<std::uint32_t>(get_le(plaintext.subspan(12, 4), 4));
  // Replaces whatever payload `out` held rather than appending to it.
  out.payload.assign(plaintext.begin() + kHostHeaderLen, plaintext.end());
  return true;
}

HostFrame video_frame(std::vector<std::uint8_t> payload, bool keyframe, std::uint64_t pts_us) {
  // Without the keyframe bit the flag word is 0.
  return HostFrame{.pts_us = pts_us, .flags = keyframe ? host_flag::keyframe : 0u, .payload = std::move(payload)};
}

HostFrame cursor_shape_frame(std::uint8_t kind) {
  return HostFrame{.flags = host_flag::cursor_shape, .payload = {kind}};
}

HostFrame cursor_position_frame(float x, float y) {
  // The payload is 8 bytes: x, then y.
  HostFrame f{.flags = host_flag::cursor_position};
  put_f32_be(f.payload, x);
  put_f32_be(f.payload, y);
  return f;
}

HostFrame monitor_list_frame(const proto::MonitorList& list) { return json_frame(host_flag::monitor_list, list); }
HostFrame host_info_frame(const proto::HostInfo& info) { return json_frame(host_flag::host_info, info); }
HostFrame encoder_info_frame(const proto::EncoderInfo& info) { return json_frame(host_flag::encoder_info, info); }
HostFrame host_lock_state_frame(bool locked) {
  return json_frame(host_flag::host_lock_state, proto::HostLockState{.locked = locked});
}
HostFrame cursor_image_frame(const proto::CursorImage& image) { return json_frame(host_flag::cursor_image, image); }
HostFrame control_state_frame(const proto::ControlState& state) { return json_frame(host_flag::control_state, state); }
HostFrame control_request_frame(const proto::ControlRequest& request) {
  return json_frame(host_flag::control_request, request);
}
HostFrame join_state_frame(const proto::JoinState& state) { return json_frame(host_flag::join_state, state); }
HostFrame host_control_result_frame(const proto::HostControlResult& result) {
  return json_frame(host_flag::host_control_result, result);
}
HostFrame clipboard_text_frame(std::string_view text) {
  return HostFrame{.flags = host_flag::clipboard_text, .payload = bytes_of(text)};
}
HostFrame clipboard_image_frame(std::vector<std::uint8_t> png) {
  return HostFrame{.flags = host_flag::clipboard_image, .payload = std::move(png)};
}
HostFrame clipboard_files_frame(const proto::ClipboardFileList& files) {
  return json_frame(host_flag::clipboard_files, files);
}
HostFrame audio_frame(std::vector<std::uint8_t> opus_packet, std::uint64_t pts_us) {
  return HostFrame{.pts_us = pts_us, .flags = host_flag::audio, .payload = std::move(opus_packet)};
}
// Carries no payload, so its plaintext is the header alone.
HostFrame swap_marker_frame() { return HostFrame{.flags = host_flag::swap_marker}; }
// The flag word is not checked, so unknown bits or several bits at once go out as given.
HostFrame raw_notice_frame(std::uint32_t flags, std::string_view payload) {
  return HostFrame{.flags = flags, .payload = bytes_of(payload)};
}

}  // namespace pv::test
