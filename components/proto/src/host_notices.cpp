/*
 * Decodes each host notice type from a frame payload by passing the bytes to json::from_frame for
 * that type. The clipboard file list is read through the free function parse_clipboard_file_list;
 * every other type has a static from_json.
 */
#include "pv/proto/host_notices.h"

namespace pv::proto {

Result<MonitorList> MonitorList::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<MonitorList>(payload);
}
Result<HostLockState> HostLockState::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<HostLockState>(payload);
}
Result<ClipboardFileList> parse_clipboard_file_list(std::span<const std::uint8_t> payload) {
  return json::from_frame<ClipboardFileList>(payload);
}
Result<CursorImage> CursorImage::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<CursorImage>(payload);
}
Result<HostInfo> HostInfo::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<HostInfo>(payload);
}
Result<EncoderInfo> EncoderInfo::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<EncoderInfo>(payload);
}
Result<ControlState> ControlState::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<ControlState>(payload);
}
Result<ControlRequest> ControlRequest::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<ControlRequest>(payload);
}
Result<JoinState> JoinState::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<JoinState>(payload);
}
Result<HostControlResult> HostControlResult::from_json(std::span<const std::uint8_t> payload) {
  return json::from_frame<HostControlResult>(payload);
}

}  // namespace pv::proto
