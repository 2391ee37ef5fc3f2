#pragma once
// The relay handshake vocabulary: plain frames on the primary stream before any sealed frame. A peer
// sends one `PeerHello` (a host registering, a viewer joining); the relay answers with `RelayHello`
// messages until it hands over the other side's address and public key. Both are tagged by "type".
//
// The viewer only writes `PeerHello` and only reads `RelayHello`. A `PeerHello` carries the
// session password or the conductor's ticket, so it has no debug text and must never be logged.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pv/json/codec.h"
#include "pv/proto/session_code.h"

namespace pv::proto {

// An X25519 public key as the handshake carries it: exactly 32 numbers 0 to 255.
using RelayPublicKey = std::array<std::uint8_t, 32>;

namespace peer_hello {

struct RegisterHost {
  std::uint32_t protocol_version = 0;
  std::optional<SessionCode> desired_code;
  std::optional<std::string> password;
  std::optional<Uuid> owner_device_id;
  RelayPublicKey e2e_pubkey{};
  std::optional<std::string> code_mode_access;
  std::optional<std::string> display_name;
  std::vector<std::string> local_addrs;  // socket-address texts of the sender's LAN candidates
  std::optional<std::string> host_fingerprint;
  static constexpr std::string_view json_name = "RegisterHost";
  static constexpr auto json_members = std::tuple{
      json::member("protocol_version", &RegisterHost::protocol_version),
      json::member("desired_code", &RegisterHost::desired_code),
      json::member("password", &RegisterHost::password),
      json::member("owner_device_id", &RegisterHost::owner_device_id),
      json::member("e2e_pubkey", &RegisterHost::e2e_pubkey),
      json::member("code_mode_access", &RegisterHost::code_mode_access),
      json::member("display_name", &RegisterHost::display_name),
      json::member("local_addrs", &RegisterHost::local_addrs),
      json::member("host_fingerprint", &RegisterHost::host_fingerprint),
  };
  friend bool operator==(const RegisterHost&, const RegisterHost&) = default;
};

struct JoinViewer {
  std::uint32_t protocol_version = 0;
  SessionCode code;
  std::optional<std::string> password;
  std::optional<Uuid> viewer_user_id;
  std::optional<Uuid> viewer_org_id;
  RelayPublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;  // socket-address texts of the viewer's LAN candidates
  static constexpr std::string_view json_name = "JoinViewer";
  static constexpr auto json_members = std::tuple{
      json::member("protocol_version", &JoinViewer::protocol_version),
      json::member("code", &JoinViewer::code),
      json::member("password", &JoinViewer::password),
      json::member("viewer_user_id", &JoinViewer::viewer_user_id),
      json::member("viewer_org_id", &JoinViewer::viewer_org_id),
      json::member("e2e_pubkey", &JoinViewer::e2e_pubkey),
      json::member("local_addrs", &JoinViewer::local_addrs),
  };
  friend bool operator==(const JoinViewer&, const JoinViewer&) = default;
};

struct RegisterHostWithTicket {
  std::uint32_t protocol_version = 0;
  std::string ticket;
  RelayPublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;
  static constexpr std::string_view json_name = "RegisterHostWithTicket";
  static constexpr auto json_members = std::tuple{
      json::member("protocol_version", &RegisterHostWithTicket::protocol_version),
      json::member("ticket", &RegisterHostWithTicket::ticket),
      json::member("e2e_pubkey", &RegisterHostWithTicket::e2e_pubkey),
      json::member("local_addrs", &RegisterHostWithTicket::local_addrs),
  };
  friend bool operator==(const RegisterHostWithTicket&, const RegisterHostWithTicket&) = default;
};

struct JoinViewerWithTicket {
  std::uint32_t protocol_version = 0;
  std::string ticket;  // the viewer session ticket the conductor issued
  RelayPublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;
  static constexpr std::string_view json_name = "JoinViewerWithTicket";
  static constexpr auto json_members = std::tuple{
      json::member("protocol_version", &JoinViewerWithTicket::protocol_version),
      json::member("ticket", &JoinViewerWithTicket::ticket),
      json::member("e2e_pubkey", &JoinViewerWithTicket::e2e_pubkey),
      json::member("local_addrs", &JoinViewerWithTicket::local_addrs),
  };
  friend bool operator==(const JoinViewerWithTicket&, const JoinViewerWithTicket&) = default;
};

struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace peer_hello

struct PeerHello
    : json::TaggedVariant<peer_hello::RegisterHost, peer_hello::JoinViewer, peer_hello::RegisterHostWithTicket,
                          peer_hello::JoinViewerWithTicket, peer_hello::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "PeerHello";
  static constexpr std::string_view json_tag_key = "type";
};

namespace relay_hello {

// Answers a host's registration; never expected by a viewer.
struct HostRegistered {
  SessionCode code;
  std::optional<SessionCode> requested_was;
  static constexpr std::string_view json_name = "HostRegistered";
  static constexpr auto json_members = std::tuple{
      json::member("code", &HostRegistered::code),
      // Defaulted so that the array form may stop before it, as it may in the object form.
      json::member("requested_was", &HostRegistered::requested_was).defaulted(),
  };
  friend bool operator==(const HostRegistered&, const HostRegistered&) = default;
};
struct WaitingForViewer {
  static constexpr std::string_view json_name = "WaitingForViewer";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const WaitingForViewer&, const WaitingForViewer&) = default;
};
struct ViewerJoined {
  static constexpr std::string_view json_name = "ViewerJoined";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const ViewerJoined&, const ViewerJoined&) = default;
};
struct PeerConnected {
  static constexpr std::string_view json_name = "PeerConnected";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const PeerConnected&, const PeerConnected&) = default;
};
struct ViewerInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar;
  static constexpr std::string_view json_name = "ViewerInfo";
  static constexpr auto json_members = std::tuple{
      json::member("display_name", &ViewerInfo::display_name).defaulted(),
      json::member("phone", &ViewerInfo::phone).defaulted(),
      json::member("avatar", &ViewerInfo::avatar).defaulted(),
  };
  friend bool operator==(const ViewerInfo&, const ViewerInfo&) = default;
};
// The pairing: the host's direct-path address, its public key and its LAN candidates.
struct PeerCandidate {
  std::string addr;                      // socket-address text; may fail to parse
  RelayPublicKey peer_e2e_pubkey{};      // the host's X25519 public key
  std::vector<std::string> local_addrs;  // the host's LAN candidates, socket-address texts
  static constexpr std::string_view json_name = "PeerCandidate";
  static constexpr auto json_members = std::tuple{
      json::member("addr", &PeerCandidate::addr),
      json::member("peer_e2e_pubkey", &PeerCandidate::peer_e2e_pubkey),
      json::member("local_addrs", &PeerCandidate::local_addrs).defaulted(),
  };
  friend bool operator==(const PeerCandidate&, const PeerCandidate&) = default;
};
struct Error {
  std::string message;
  static constexpr std::string_view json_name = "Error";
  static constexpr auto json_members = std::tuple{json::member("message", &Error::message)};
  friend bool operator==(const Error&, const Error&) = default;
};
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace relay_hello

struct RelayHello : json::TaggedVariant<relay_hello::HostRegistered, relay_hello::WaitingForViewer,
                                        relay_hello::ViewerJoined, relay_hello::PeerConnected, relay_hello::ViewerInfo,
                                        relay_hello::PeerCandidate, relay_hello::Error, relay_hello::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "RelayHello";
  static constexpr std::string_view json_tag_key = "type";

  // One plain frame's payload: exactly one JSON value, whitespace around it allowed.
  static Result<RelayHello> deserialize(std::span<const std::uint8_t> payload);

  // For logs and error texts: `ViewerJoined`, `Error { message: "full" }`,
  // `PeerCandidate { addr: "10.0.0.5:1", peer_e2e_pubkey: [1, 2, ...], local_addrs: [] }`.
  [[nodiscard]] std::string debug() const;
};

}  // namespace pv::proto
