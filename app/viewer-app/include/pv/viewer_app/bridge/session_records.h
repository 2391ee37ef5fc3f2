#pragma once
// The two records that tell the front end where a session stands: the status payload of
// `session-event` / `multi-session-event`, and the session summary of `multi-session-lifecycle` and
// of the `multi_list` result. Declarations only (header-only), so the developer tools read and
// write them with the same member tables the emitters use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pv/json/codec.h"

namespace pv::viewer_app::bridge {

// ---------------------------------------------------------------------------------------------
// Session status: `session-event` / `multi-session-event`.

// The relay a session ticket named, without its fingerprint.
struct SessionEventRelay {
  std::string display_name;
  std::string region;
  static constexpr std::string_view json_name = "SessionEventRelay";
  static constexpr auto json_members = std::tuple{json::member("display_name", &SessionEventRelay::display_name),
                                                  json::member("region", &SessionEventRelay::region)};
  friend bool operator==(const SessionEventRelay&, const SessionEventRelay&) = default;
};

enum class SessionStatus : std::uint8_t { idle, awaiting, connecting, paired, reconnecting, error };
constexpr auto json_enum(SessionStatus) {
  return json::EnumInfo<SessionStatus, 6>{
      "SessionStatus", {"idle", "awaiting", "connecting", "paired", "reconnecting", "error"}, false};
}

// {"status":..,"message":..,"path":..,"relay":..[,"session_id":..][,"reconnect_remaining_secs":..]}
struct SessionEventPayload {
  SessionStatus status = SessionStatus::idle;
  std::optional<std::string> message;                     // null when absent
  std::optional<std::string> path;                        // "relay" or "direct"; null when absent
  std::optional<SessionEventRelay> relay;                 // null when absent
  std::optional<std::string> session_id;                  // selects `multi-session-event`; left out when absent
  std::optional<std::uint32_t> reconnect_remaining_secs;  // left out when absent
  static constexpr std::string_view json_name = "SessionEventPayload";
  static constexpr auto json_members = std::tuple{
      json::member("status", &SessionEventPayload::status),
      json::member("message", &SessionEventPayload::message),
      json::member("path", &SessionEventPayload::path),
      json::member("relay", &SessionEventPayload::relay),
      json::member("session_id", &SessionEventPayload::session_id).omitted_when_absent(),
      json::member("reconnect_remaining_secs", &SessionEventPayload::reconnect_remaining_secs).omitted_when_absent(),
  };
  friend bool operator==(const SessionEventPayload&, const SessionEventPayload&) = default;
};

// ---------------------------------------------------------------------------------------------
// Session lifecycle record: the payload of `multi-session-lifecycle` and the element of the
// `multi_list` result.

enum class SessionSummaryStatus : std::uint8_t { idle, connecting, connected, disconnected, error };
constexpr auto json_enum(SessionSummaryStatus) {
  return json::EnumInfo<SessionSummaryStatus, 5>{
      "SessionSummaryStatus", {"idle", "connecting", "connected", "disconnected", "error"}, false};
}

// Each flag is written only when the conductor sent it.
struct SessionPolicyFlags {
  std::optional<bool> remove_remote_wallpaper{};
  std::optional<bool> show_remote_cursor{};
  std::optional<bool> allow_audio{};
  std::optional<bool> allow_input_blocking{};
  std::optional<bool> allow_blackout{};
  std::optional<bool> allow_clipboard{};
  std::optional<bool> allow_file_transfer{};
  static constexpr std::string_view json_name = "SessionPolicyFlags";
  static constexpr auto json_members = std::tuple{
      json::member("remove_remote_wallpaper", &SessionPolicyFlags::remove_remote_wallpaper).omitted_when_absent(),
      json::member("show_remote_cursor", &SessionPolicyFlags::show_remote_cursor).omitted_when_absent(),
      json::member("allow_audio", &SessionPolicyFlags::allow_audio).omitted_when_absent(),
      json::member("allow_input_blocking", &SessionPolicyFlags::allow_input_blocking).omitted_when_absent(),
      json::member("allow_blackout", &SessionPolicyFlags::allow_blackout).omitted_when_absent(),
      json::member("allow_clipboard", &SessionPolicyFlags::allow_clipboard).omitted_when_absent(),
      json::member("allow_file_transfer", &SessionPolicyFlags::allow_file_transfer).omitted_when_absent(),
  };
  friend bool operator==(const SessionPolicyFlags&, const SessionPolicyFlags&) = default;
};

struct SessionSummary {
  std::string session_id;
  SessionSummaryStatus status = SessionSummaryStatus::idle;
  std::optional<std::string> target_device_id;         // null when absent
  std::optional<std::string> target_label;             // null when absent
  std::optional<std::string> error;                    // null when absent
  std::optional<SessionPolicyFlags> effective_policy;  // left out when absent
  static constexpr std::string_view json_name = "SessionSummary";
  static constexpr auto json_members = std::tuple{
      json::member("session_id", &SessionSummary::session_id),
      json::member("status", &SessionSummary::status),
      json::member("target_device_id", &SessionSummary::target_device_id),
      json::member("target_label", &SessionSummary::target_label),
      json::member("error", &SessionSummary::error),
      json::member("effective_policy", &SessionSummary::effective_policy).omitted_when_absent(),
  };
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

}  // namespace pv::viewer_app::bridge
