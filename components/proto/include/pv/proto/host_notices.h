#pragma once
// What the host tells the viewer about itself and the session, one notice per host frame on the
// primary stream. Each reader takes the payload after the frame header and returns the record or
// the reading error; an unreadable notice is the caller's to log and skip, never partly used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/json/codec.h"

namespace pv::proto {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view json_name = "DisplayMode";
  static constexpr auto json_members =
      std::tuple{json::member("width", &DisplayMode::width), json::member("height", &DisplayMode::height)};
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct MonitorInfo {
  std::string id;  // what `set_monitor` sends back to pick this monitor
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  bool is_selected = false;  // the monitor captured for this session
  std::vector<DisplayMode> available_modes;
  static constexpr std::string_view json_name = "MonitorInfo";
  static constexpr auto json_members = std::tuple{
      json::member("id", &MonitorInfo::id),
      json::member("name", &MonitorInfo::name),
      json::member("width", &MonitorInfo::width),
      json::member("height", &MonitorInfo::height),
      json::member("is_primary", &MonitorInfo::is_primary),
      json::member("is_selected", &MonitorInfo::is_selected),
      json::member("available_modes", &MonitorInfo::available_modes).defaulted(),
  };
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct MonitorList {
  std::vector<MonitorInfo> monitors;
  static constexpr std::string_view json_name = "MonitorList";
  static constexpr auto json_members = std::tuple{json::member("monitors", &MonitorList::monitors)};
  friend bool operator==(const MonitorList&, const MonitorList&) = default;

  static Result<MonitorList> from_json(std::span<const std::uint8_t> payload);
};

struct HostLockState {
  bool locked = false;
  static constexpr std::string_view json_name = "HostLockState";
  static constexpr auto json_members = std::tuple{json::member("locked", &HostLockState::locked)};
  friend bool operator==(const HostLockState&, const HostLockState&) = default;

  static Result<HostLockState> from_json(std::span<const std::uint8_t> payload);
};

// One file the host put on its clipboard.
struct ClipboardFileEntry {
  std::string name;  // without its folder
  std::string path;  // on the host: what a download asks for
  std::uint64_t size = 0;
  static constexpr std::string_view json_name = "ClipboardFileEntry";
  static constexpr auto json_members = std::tuple{
      json::member("name", &ClipboardFileEntry::name),
      json::member("path", &ClipboardFileEntry::path),
      json::member("size", &ClipboardFileEntry::size),
  };
  friend bool operator==(const ClipboardFileEntry&, const ClipboardFileEntry&) = default;
};
// The notice is a bare JSON array of entries, not an object.
using ClipboardFileList = std::vector<ClipboardFileEntry>;
Result<ClipboardFileList> parse_clipboard_file_list(std::span<const std::uint8_t> payload);

struct CursorImage {
  // The PNG's bytes as a JSON array of numbers (not base64), unchecked.
  std::vector<std::uint8_t> png;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  static constexpr std::string_view json_name = "CursorImage";
  static constexpr auto json_members = std::tuple{
      json::member("png", &CursorImage::png),
      json::member("hotspot_x", &CursorImage::hotspot_x),
      json::member("hotspot_y", &CursorImage::hotspot_y),
  };
  friend bool operator==(const CursorImage&, const CursorImage&) = default;

  static Result<CursorImage> from_json(std::span<const std::uint8_t> payload);
};

struct HostInfo {
  std::string os;
  std::string version;
  std::uint32_t build = 0;
  std::string edition;
  bool has_wifi = true;
  static constexpr std::string_view json_name = "HostInfo";
  static constexpr auto json_members = std::tuple{
      json::member("os", &HostInfo::os),
      json::member("version", &HostInfo::version),
      json::member("build", &HostInfo::build),
      json::member("edition", &HostInfo::edition),
      json::member("has_wifi", &HostInfo::has_wifi).with_default(+[] { return true; }),
  };
  friend bool operator==(const HostInfo&, const HostInfo&) = default;

  static Result<HostInfo> from_json(std::span<const std::uint8_t> payload);
};

struct EncoderInfo {
  std::string backend;  // "h264_videotoolbox" marks a macOS host
  bool hardware = false;
  static constexpr std::string_view json_name = "EncoderInfo";
  static constexpr auto json_members =
      std::tuple{json::member("backend", &EncoderInfo::backend), json::member("hardware", &EncoderInfo::hardware)};
  friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;

  static Result<EncoderInfo> from_json(std::span<const std::uint8_t> payload);
};

struct ControlState {
  bool has_control = false;
  std::optional<std::string> controller_name;
  bool multi_viewer = true;  // a session shared by several viewers
  static constexpr std::string_view json_name = "ControlState";
  static constexpr auto json_members = std::tuple{
      json::member("has_control", &ControlState::has_control),
      json::member("controller_name", &ControlState::controller_name).defaulted(),
      json::member("multi_viewer", &ControlState::multi_viewer).with_default(+[] { return true; }),
  };
  friend bool operator==(const ControlState&, const ControlState&) = default;

  static Result<ControlState> from_json(std::span<const std::uint8_t> payload);
};

namespace control_request {

// Another viewer asks for control; `requester` is what `grant_control` and `deny_control` send back.
struct Requested {
  std::uint32_t requester = 0;
  std::optional<std::string> requester_name;
  static constexpr std::string_view json_name = "Requested";
  static constexpr std::string_view json_tag = "requested";
  static constexpr auto json_members =
      std::tuple{json::member("requester", &Requested::requester),
                 json::member("requester_name", &Requested::requester_name).defaulted()};
  friend bool operator==(const Requested&, const Requested&) = default;
};
// This viewer's own request for control was refused.
struct Denied {
  static constexpr std::string_view json_name = "Denied";
  static constexpr std::string_view json_tag = "denied";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Denied&, const Denied&) = default;
};

}  // namespace control_request

// No catch-all: an unknown kind makes the notice unreadable.
struct ControlRequest : json::TaggedVariant<control_request::Requested, control_request::Denied> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "ControlRequest";
  static constexpr std::string_view json_tag_key = "kind";

  static Result<ControlRequest> from_json(std::span<const std::uint8_t> payload);
};

namespace join_state {

// A viewer waits to join; `admit_viewer` answers it with `viewer_id` = `requester`.
struct Requested {
  std::uint32_t requester = 0;
  std::optional<std::string> requester_name;
  static constexpr std::string_view json_name = "Requested";
  static constexpr std::string_view json_tag = "requested";
  static constexpr auto json_members =
      std::tuple{json::member("requester", &Requested::requester),
                 json::member("requester_name", &Requested::requester_name).defaulted()};
  friend bool operator==(const Requested&, const Requested&) = default;
};
// This viewer's own admission waits for an answer.
struct Pending {
  static constexpr std::string_view json_name = "Pending";
  static constexpr std::string_view json_tag = "pending";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Admitted {
  static constexpr std::string_view json_name = "Admitted";
  static constexpr std::string_view json_tag = "admitted";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Denied {
  static constexpr std::string_view json_name = "Denied";
  static constexpr std::string_view json_tag = "denied";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Denied&, const Denied&) = default;
};
// The waiting viewer with that number gave up.
struct Withdrawn {
  std::uint32_t requester = 0;
  static constexpr std::string_view json_name = "Withdrawn";
  static constexpr std::string_view json_tag = "withdrawn";
  static constexpr auto json_members = std::tuple{json::member("requester", &Withdrawn::requester)};
  friend bool operator==(const Withdrawn&, const Withdrawn&) = default;
};

}  // namespace join_state

// No catch-all: an unknown kind makes the notice unreadable.
struct JoinState : json::TaggedVariant<join_state::Requested, join_state::Pending, join_state::Admitted,
                                       join_state::Denied, join_state::Withdrawn> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "JoinState";
  static constexpr std::string_view json_tag_key = "kind";

  static Result<JoinState> from_json(std::span<const std::uint8_t> payload);
};

// The outcome of a host-control command; no error means it succeeded.
struct HostControlResult {
  std::string cmd;                   // names the command answered; passed on unread
  std::optional<std::string> error;  // optional without a default: the array form always holds it
  static constexpr std::string_view json_name = "HostControlResult";
  static constexpr auto json_members =
      std::tuple{json::member("cmd", &HostControlResult::cmd), json::member("error", &HostControlResult::error)};
  friend bool operator==(const HostControlResult&, const HostControlResult&) = default;

  static Result<HostControlResult> from_json(std::span<const std::uint8_t> payload);
};

}  // namespace pv::proto
