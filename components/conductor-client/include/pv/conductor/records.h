#pragma once
// The records exchanged with the conductor: the request bodies the core sends and the answers it
// reads. Every answer record is read from the whole body text of one answer: a JSON object whose
// members are matched by exact name in any order; other members are skipped at every level; a
// repeated member, a missing required one or a value of the wrong type makes the answer unreadable.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pv/json/codec.h"
#include "pv/proto/user_view.h"

namespace pv::conductor {

// The relay that serves a viewer session ticket.
struct RelayBriefInfo {
  std::string display_name;  // shown to the user with the session's events
  std::string region;        // shown with it
  // SHA-256 of the relay's TLS certificate as 64 hex digits; its form is checked where it is used.
  std::optional<std::string> tls_fingerprint;

  static constexpr std::string_view json_name = "RelayBriefInfo";
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{
      json::member("display_name", &RelayBriefInfo::display_name),
      json::member("region", &RelayBriefInfo::region),
      json::member("tls_fingerprint", &RelayBriefInfo::tls_fingerprint),
  };
  friend bool operator==(const RelayBriefInfo&, const RelayBriefInfo&) = default;
};

// The session policy the conductor applies to this viewer; each flag true, false or no value.
// Every flag is carried on into the session's EffectivePolicy.
struct ViewerPolicySnapshot {
  std::optional<bool> remove_remote_wallpaper;
  std::optional<bool> show_remote_cursor;
  std::optional<bool> allow_input_blocking;
  std::optional<bool> allow_audio;
  std::optional<bool> allow_blackout;
  std::optional<bool> allow_clipboard;
  std::optional<bool> allow_file_transfer;

  static constexpr std::string_view json_name = "ViewerPolicySnapshot";
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{
      json::member("remove_remote_wallpaper", &ViewerPolicySnapshot::remove_remote_wallpaper),
      json::member("show_remote_cursor", &ViewerPolicySnapshot::show_remote_cursor),
      json::member("allow_input_blocking", &ViewerPolicySnapshot::allow_input_blocking),
      json::member("allow_audio", &ViewerPolicySnapshot::allow_audio),
      json::member("allow_blackout", &ViewerPolicySnapshot::allow_blackout),
      json::member("allow_clipboard", &ViewerPolicySnapshot::allow_clipboard),
      json::member("allow_file_transfer", &ViewerPolicySnapshot::allow_file_transfer),
  };
  friend bool operator==(const ViewerPolicySnapshot&, const ViewerPolicySnapshot&) = default;
};

namespace device_session {
// A viewer session the conductor has issued.
struct Ready {
  std::string relay_addr;  // host name or IP literal with a port
  std::string ticket;      // presented to the relay in the ticket form of the join
  Uuid session_id;         // checked for form only
  Timestamp expires_at;    // checked for form only (RFC 3339 with its UTC offset)
  RelayBriefInfo relay;
  std::optional<ViewerPolicySnapshot> effective_policy;

  static constexpr std::string_view json_name = "Ready";
  static constexpr std::string_view json_tag = "ready";
  static constexpr auto json_members = std::tuple{
      json::member("relay_addr", &Ready::relay_addr), json::member("ticket", &Ready::ticket),
      json::member("session_id", &Ready::session_id), json::member("expires_at", &Ready::expires_at),
      json::member("relay", &Ready::relay),           json::member("effective_policy", &Ready::effective_policy),
  };
  friend bool operator==(const Ready&, const Ready&) = default;
};
}  // namespace device_session

// The answer to a viewer-session request, tagged by `status`; "ready" is its only variant and
// there is no catch-all, so any other status makes the answer unreadable.
struct DeviceSessionResp : json::TaggedVariant<device_session::Ready> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "DeviceSessionResp";
  static constexpr std::string_view json_tag_key = "status";
  static constexpr bool json_object_only = true;

  [[nodiscard]] const device_session::Ready& ready() const { return std::get<device_session::Ready>(base()); }
};

// The body of an error answer.
struct ErrEnvelope {
  std::string error;

  static constexpr std::string_view json_name = "ErrEnvelope";
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{json::member("error", &ErrEnvelope::error)};
  friend bool operator==(const ErrEnvelope&, const ErrEnvelope&) = default;
};

// The body of sign-up and login: both texts exactly as the caller gave them.
struct CredentialsReq {
  std::string email;
  std::string password;

  static constexpr std::string_view json_name = "CredentialsReq";
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{
      json::member("email", &CredentialsReq::email),
      json::member("password", &CredentialsReq::password),
  };
  friend bool operator==(const CredentialsReq&, const CredentialsReq&) = default;
};

// The answer of a successful login.
struct LoginResp {
  std::string token;     // becomes the core's sign-in token
  Timestamp expires_at;  // checked for form only; neither kept nor returned
  proto::UserView user;  // returned to the page; its e-mail is recorded

  static constexpr std::string_view json_name = "LoginResp";
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{
      json::member("token", &LoginResp::token),
      json::member("expires_at", &LoginResp::expires_at),
      json::member("user", &LoginResp::user),
  };
  friend bool operator==(const LoginResp&, const LoginResp&) = default;
};

}  // namespace pv::conductor
