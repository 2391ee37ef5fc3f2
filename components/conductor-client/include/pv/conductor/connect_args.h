#pragma once
// How a session reaches its host (ConnectArgs, as the page passes it when opening a session) and
// what the resolution makes of it before any relay is dialled (ResolvedConnect).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "pv/base/error.h"
#include "pv/conductor/account_store.h"
#include "pv/conductor/conductor_client.h"
#include "pv/json/codec.h"
#include "pv/proto/session_code.h"

namespace pv::conductor {

namespace connect_args {
// Through the conductor: it issues a ticket for one of the organisation's devices and names the relay.
struct Ticket {
  Uuid org_id;     // the organisation that owns the device
  Uuid device_id;  // the host device

  static constexpr std::string_view json_name = "Ticket";
  static constexpr std::string_view json_tag = "ticket";
  static constexpr auto json_members = std::tuple{
      json::member("org_id", &Ticket::org_id),
      json::member("device_id", &Ticket::device_id),
  };
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// By a session code the user typed; the page supplies the relay itself.
struct Code {
  std::string relay_addr;  // host:port or ip:port, resolved by the session runner
  std::string code;        // as typed; must hold exactly nine ASCII digits once the rest is dropped
  std::optional<std::string> password;
  std::optional<Uuid> viewer_user_id;
  std::optional<Uuid> viewer_org_id;
  std::optional<std::string> relay_tls_fingerprint;  // 64 hex digits; without it no attempt connects

  static constexpr std::string_view json_name = "Code";
  static constexpr std::string_view json_tag = "code";
  static constexpr auto json_members = std::tuple{
      json::member("relay_addr", &Code::relay_addr),
      json::member("code", &Code::code),
      json::member("password", &Code::password),
      json::member("viewer_user_id", &Code::viewer_user_id),
      json::member("viewer_org_id", &Code::viewer_org_id),
      json::member("relay_tls_fingerprint", &Code::relay_tls_fingerprint),
  };
  friend bool operator==(const Code&, const Code&) = default;
};
}  // namespace connect_args

// Tagged by "mode"; read from an object (keys in any order, others ignored) or from an array
// whose first element is the tag and whose further elements are the fields in declared order.
struct ConnectArgs : json::TaggedVariant<connect_args::Ticket, connect_args::Code> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "ConnectArgs";
  static constexpr std::string_view json_tag_key = "mode";
};

// How an attempt joins the host at the relay.
struct JoinCode {
  proto::SessionCode code;  // the nine digits
  std::optional<std::string> password;
  std::optional<Uuid> viewer_user_id;
  std::optional<Uuid> viewer_org_id;
  friend bool operator==(const JoinCode&, const JoinCode&) = default;
};
struct JoinTicket {
  std::string ticket;  // the conductor's viewer session ticket
  friend bool operator==(const JoinTicket&, const JoinTicket&) = default;
};
// The form also tells the session runner the mode: its reconnection budget and whether it
// refreshes the ticket.
using JoinData = std::variant<JoinCode, JoinTicket>;

// The relay as the conductor describes it.
struct RelayDescription {
  std::string display_name;
  std::string region;
  friend bool operator==(const RelayDescription&, const RelayDescription&) = default;
};

// The session policy the conductor gave, every flag kept as it came (true, false or no value). All
// of them reach the front end; the core itself enforces the clipboard and file-transfer flags. An
// absent flag allows.
struct EffectivePolicy {
  std::optional<bool> remove_remote_wallpaper{};
  std::optional<bool> show_remote_cursor{};
  std::optional<bool> allow_audio{};
  std::optional<bool> allow_clipboard{};
  std::optional<bool> allow_input_blocking{};
  std::optional<bool> allow_blackout{};
  std::optional<bool> allow_file_transfer{};

  static constexpr std::string_view json_name = "EffectivePolicy";
  static constexpr auto json_members = std::tuple{
      json::member("remove_remote_wallpaper", &EffectivePolicy::remove_remote_wallpaper),
      json::member("show_remote_cursor", &EffectivePolicy::show_remote_cursor),
      json::member("allow_audio", &EffectivePolicy::allow_audio),
      json::member("allow_clipboard", &EffectivePolicy::allow_clipboard),
      json::member("allow_input_blocking", &EffectivePolicy::allow_input_blocking),
      json::member("allow_blackout", &EffectivePolicy::allow_blackout),
      json::member("allow_file_transfer", &EffectivePolicy::allow_file_transfer),
  };
  friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};

// The session policy's flags carried from one layer's record to the next (the conductor's answer,
// the resolved session, the page's record): each names them alike, and each flag keeps its value
// or its absence.
template <class To, class From>
To copy_policy_flags(const From& from) {
  To to{};
  to.remove_remote_wallpaper = from.remove_remote_wallpaper;
  to.show_remote_cursor = from.show_remote_cursor;
  to.allow_audio = from.allow_audio;
  to.allow_clipboard = from.allow_clipboard;
  to.allow_input_blocking = from.allow_input_blocking;
  to.allow_blackout = from.allow_blackout;
  to.allow_file_transfer = from.allow_file_transfer;
  return to;
}

// What a session dials and presents. Owned by its caller and moved into the session runner.
struct ResolvedConnect {
  std::string relay_addr;                           // host name or IP literal with port
  std::optional<RelayDescription> relay;            // ticket mode only
  std::optional<std::string> tls_fingerprint;       // not checked here
  JoinData join;                                    // code form or ticket form
  std::optional<EffectivePolicy> effective_policy;  // ticket mode, when the conductor sent a policy
  friend bool operator==(const ResolvedConnect&, const ResolvedConnect&) = default;
};

// Code mode checks the session code and repackages the arguments, without network or lock.
// Ticket mode asks the conductor for a fresh viewer session for the signed-in user (an empty
// token counts as signed out). The error's message is the text reported to the page.
// BLOCKING in ticket mode (one conductor request): run it on the blocking pool.
Result<ResolvedConnect> resolve_connect_args(const AccountStore& account, ConnectArgs args,
                                             const ClientOptions& options = {});

}  // namespace pv::conductor
