/*
 * Declares the host-control commands as plain structs that the JSON codec reads and writes from
 * compile-time metadata. In each struct, `json_members` pairs every wire key with a field,
 * `json_tag` gives the text stored under `kind`, and the defaulted `operator==` compares field by
 * field. `HostControlCmd` gathers all of them into one tagged variant. The variant's declared
 * order, not the order of the structs here, fixes the integer tag each command takes in buffered
 * content. The two enums reach the wire as texts through their `json_enum` tables, whose order
 * must follow the enumerators. Texts that name no command or no panel fall to the catch-all
 * `Unknown` and `SystemPanel::unknown`.
 */
#pragma once
// Commands the viewer asks the host to carry out on its machine or on the session: secure keys,
// lock, restart, input blocking, blackout, picture settings, monitor choice, system panels, and the
// hand-over of control in a shared session. A command travels as the `cmd` of a `HostControl` input
// event; its tag texts are snake_case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pv/json/codec.h"

namespace pv::proto {

// Held in one byte, but the wire carries the text from the table below, not the number.
enum class QualityLevel : std::uint8_t { low, medium, high };
// Index i of the name list is the text of enumerator i, so "medium" reads as QualityLevel::medium
// (1). There is no catch-all: a text outside these three has no enumerator to fall back on, and
// `match_quality_level_name` gives empty for it.
constexpr auto json_enum(QualityLevel) {
  return json::EnumInfo<QualityLevel, 3>{"QualityLevel", {"low", "medium", "high"}, /*last_is_catch_all=*/false};
}

// Enumerator order must match the name list in `json_enum` entry for entry, because a text maps to
// the enumerator at its own index; adding a panel in one place but not the other shifts every
// later name.
enum class SystemPanel : std::uint8_t {
  display_settings,
  taskbar_settings,
  network_adapters,
  network_advanced,
  wifi_settings,
  system_properties,
  device_manager,
  about_system,
  computer_management,
  services,
  event_viewer,
  task_manager,
  disk_management,
  programs_and_features,
  windows_update,
  work_or_school,
  group_policy,
  unknown,  // every panel name this build does not know
};
constexpr auto json_enum(SystemPanel) {
  // The count 18 is the number of enumerators, `display_settings` through `unknown`. With
  // last_is_catch_all true, any unlisted text reads as the last entry, `unknown`, which
  // `match_system_panel_name` also returns.
  return json::EnumInfo<SystemPanel, 18>{"SystemPanel",
                                         {
                                             "display_settings",
                                             "taskbar_settings",
                                             "network_adapters",
                                             "network_advanced",
                                             "wifi_settings",
                                             "system_properties",
                                             "device_manager",
                                             "about_system",
                                             "computer_management",
                                             "services",
                                             "event_viewer",
                                             "task_manager",
                                             "disk_management",
                                             "programs_and_features",
                                             "windows_update",
                                             "work_or_school",
                                             "group_policy",
                                             "unknown",
                                         },
                                         /*last_is_catch_all=*/true};
}

namespace host_control {

// `json_name` is the variant's own name (quoted in reading errors), `json_tag` its text on the wire.
struct SendCtrlAltDel {
  static constexpr std::string_view json_name = "SendCtrlAltDel";
  static constexpr std::string_view json_tag = "send_ctrl_alt_del";
  // An empty member list means the object holds only the tag, so this command serializes as
  // {"kind":"send_ctrl_alt_del"}.
  static constexpr auto json_members = std::tuple{};
  // Equality over no fields, so any two instances compare equal; the same holds for every
  // member-less command below.
  friend bool operator==(const SendCtrlAltDel&, const SendCtrlAltDel&) = default;
};
struct ForceKeyframe {
  static constexpr std::string_view json_name = "ForceKeyframe";
  static constexpr std::string_view json_tag = "force_keyframe";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const ForceKeyframe&, const ForceKeyframe&) = default;
};
struct LockWorkstation {
  static constexpr std::string_view json_name = "LockWorkstation";
  static constexpr std::string_view json_tag = "lock_workstation";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const LockWorkstation&, const LockWorkstation&) = default;
};
struct Reboot {
  static constexpr std::string_view json_name = "Reboot";
  static constexpr std::string_view json_tag = "reboot";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Reboot&, const Reboot&) = default;
};
// Declared after Reboot, yet its integer tag is 13, its place in the HostControlCmd list. Moving
// structs here leaves the wire unchanged; reordering that list does not.
struct LogoffActiveSession {
  static constexpr std::string_view json_name = "LogoffActiveSession";
  static constexpr std::string_view json_tag = "logoff_active_session";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const LogoffActiveSession&, const LogoffActiveSession&) = default;
};
struct Shutdown {
  static constexpr std::string_view json_name = "Shutdown";
  static constexpr std::string_view json_tag = "shutdown";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
// Integer tag 16 in HostControlCmd; GrantControl and DenyControl follow at 17 and 18.
struct RequestControl {
  static constexpr std::string_view json_name = "RequestControl";
  static constexpr std::string_view json_tag = "request_control";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const RequestControl&, const RequestControl&) = default;
};

// Carries one flag under the key `disabled`, e.g. {"kind":"set_input_disabled","disabled":true};
// the next three toggles have the same shape with their own key.
struct SetInputDisabled {
  bool disabled = false;
  static constexpr std::string_view json_name = "SetInputDisabled";
  static constexpr std::string_view json_tag = "set_input_disabled";
  static constexpr auto json_members = std::tuple{json::member("disabled", &SetInputDisabled::disabled)};
  friend bool operator==(const SetInputDisabled&, const SetInputDisabled&) = default;
};
struct SetBlackout {
  bool enabled = false;
  static constexpr std::string_view json_name = "SetBlackout";
  static constexpr std::string_view json_tag = "set_blackout";
  static constexpr auto json_members = std::tuple{json::member("enabled", &SetBlackout::enabled)};
  friend bool operator==(const SetBlackout&, const SetBlackout&) = default;
};
struct SetWallpaperRemoved {
  bool removed = false;
  static constexpr std::string_view json_name = "SetWallpaperRemoved";
  static constexpr std::string_view json_tag = "set_wallpaper_removed";
  static constexpr auto json_members = std::tuple{json::member("removed", &SetWallpaperRemoved::removed)};
  friend bool operator==(const SetWallpaperRemoved&, const SetWallpaperRemoved&) = default;
};
struct SetShowHostCursor {
  bool shown = false;
  static constexpr std::string_view json_name = "SetShowHostCursor";
  static constexpr std::string_view json_tag = "set_show_host_cursor";
  static constexpr auto json_members = std::tuple{json::member("shown", &SetShowHostCursor::shown)};
  friend bool operator==(const SetShowHostCursor&, const SetShowHostCursor&) = default;
};
// `quality` is written as its table text, so QualityLevel::high goes out as "high"; a
// value-initialized command holds low.
struct SetQuality {
  QualityLevel quality = QualityLevel::low;
  static constexpr std::string_view json_name = "SetQuality";
  static constexpr std::string_view json_tag = "set_quality";
  static constexpr auto json_members = std::tuple{json::member("quality", &SetQuality::quality)};
  friend bool operator==(const SetQuality&, const SetQuality&) = default;
};
struct SetPaused {
  bool paused = false;
  static constexpr std::string_view json_name = "SetPaused";
  static constexpr std::string_view json_tag = "set_paused";
  static constexpr auto json_members = std::tuple{json::member("paused", &SetPaused::paused)};
  friend bool operator==(const SetPaused&, const SetPaused&) = default;
};
// 0 x 0 restores the display's native resolution.
struct SetDisplayResolution {
  // Both dimensions are unsigned 32-bit, so a negative or fractional JSON number has no value
  // these fields can hold.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view json_name = "SetDisplayResolution";
  static constexpr std::string_view json_tag = "set_display_resolution";
  static constexpr auto json_members = std::tuple{json::member("width", &SetDisplayResolution::width),
                                                  json::member("height", &SetDisplayResolution::height)};
  friend bool operator==(const SetDisplayResolution&, const SetDisplayResolution&) = default;
};
// 0 x 0 captures without scaling.
struct SetCaptureScale {
  // Same keys and layout as SetDisplayResolution, but a separate tag keeps the two apart when
  // reading.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view json_name = "SetCaptureScale";
  static constexpr std::string_view json_tag = "set_capture_scale";
  static constexpr auto json_members =
      std::tuple{json::member("width", &SetCaptureScale::width), json::member("height", &SetCaptureScale::height)};
  friend bool operator==(const SetCaptureScale&, const SetCaptureScale&) = default;
};
// `id` is a `MonitorInfo::id` from the host's monitor list.
struct SetMonitor {
  // Kept as a string, so the id round-trips exactly as written; an empty string is a possible
  // value.
  std::string id;
  static constexpr std::string_view json_name = "SetMonitor";
  static constexpr std::string_view json_tag = "set_monitor";
  static constexpr auto json_members = std::tuple{json::member("id", &SetMonitor::id)};
  friend bool operator==(const SetMonitor&, const SetMonitor&) = default;
};
struct OpenSystemPanel {
  // Through the SystemPanel catch-all, a panel text missing from the table reads as
  // SystemPanel::unknown instead of failing the whole command.
  SystemPanel panel = SystemPanel::display_settings;
  static constexpr std::string_view json_name = "OpenSystemPanel";
  static constexpr std::string_view json_tag = "open_system_panel";
  static constexpr auto json_members = std::tuple{json::member("panel", &OpenSystemPanel::panel)};
  friend bool operator==(const OpenSystemPanel&, const OpenSystemPanel&) = default;
};
// `viewer_id` is the requester number of the host's `ControlRequest` or `JoinState` notice.
struct GrantControl {
  // A 32-bit requester number; DenyControl and AdmitViewer name the viewer the same way.
  std::uint32_t viewer_id = 0;
  static constexpr std::string_view json_name = "GrantControl";
  static constexpr std::string_view json_tag = "grant_control";
  static constexpr auto json_members = std::tuple{json::member("viewer_id", &GrantControl::viewer_id)};
  friend bool operator==(const GrantControl&, const GrantControl&) = default;
};
struct DenyControl {
  std::uint32_t viewer_id = 0;
  static constexpr std::string_view json_name = "DenyControl";
  static constexpr std::string_view json_tag = "deny_control";
  static constexpr auto json_members = std::tuple{json::member("viewer_id", &DenyControl::viewer_id)};
  friend bool operator==(const DenyControl&, const DenyControl&) = default;
};
struct AdmitViewer {
  std::uint32_t viewer_id = 0;
  // Defaults to false, so a value-initialized AdmitViewer refuses the viewer.
  bool allow = false;
  static constexpr std::string_view json_name = "AdmitViewer";
  static constexpr std::string_view json_tag = "admit_viewer";
  static constexpr auto json_members =
      std::tuple{json::member("viewer_id", &AdmitViewer::viewer_id), json::member("allow", &AdmitViewer::allow)};
  friend bool operator==(const AdmitViewer&, const AdmitViewer&) = default;
};
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr std::string_view json_tag = "unknown";
  static constexpr auto json_members = std::tuple{};
  // Marks this as the fallback: a `kind` text that names no other command reads as Unknown,
  // position 20, with no fields kept, and `match_host_control_cmd_name` returns 20 for it.
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace host_control

// Declared order is the position an integer tag selects inside buffered content.
struct HostControlCmd
    : json::TaggedVariant<host_control::SendCtrlAltDel, host_control::ForceKeyframe, host_control::LockWorkstation,
                          host_control::Reboot, host_control::SetInputDisabled, host_control::SetBlackout,
                          host_control::SetWallpaperRemoved, host_control::SetShowHostCursor, host_control::SetQuality,
                          host_control::SetPaused, host_control::SetDisplayResolution, host_control::SetCaptureScale,
                          host_control::SetMonitor, host_control::LogoffActiveSession, host_control::Shutdown,
                          host_control::OpenSystemPanel, host_control::RequestControl, host_control::GrantControl,
                          host_control::DenyControl, host_control::AdmitViewer, host_control::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "HostControlCmd";
  // The key that holds each command's json_tag text, or an integer position in buffered content;
  // serialize writes it before the members.
  static constexpr std::string_view json_tag_key = "kind";

  // Appends the compact JSON object, `kind` first.
  void serialize(std::string& out) const;
  // From buffered content (the `cmd` of an input event): an integer tag selects by position.
  static Result<HostControlCmd> deserialize(const json::Value& v);
  // From the `cmd` argument of the host-control command: the tag must be text.
  static Result<HostControlCmd> from_value(const json::Value& v);
};

// The position of the variant a tag text names; an unknown text gives that of `Unknown`.
std::size_t match_host_control_cmd_name(std::string_view tag);
// Empty for a name that is no quality level.
std::optional<QualityLevel> match_quality_level_name(std::string_view name);
// `unknown` for a name that is no panel.
SystemPanel match_system_panel_name(std::string_view name);

}  // namespace pv::proto
