#pragma once
// The test relay's script: what it does on one viewer connection after reading the viewer's join
// message, step by step. Builders name the relay messages and the faults a relay can show:
//
//   relay.script({viewer_joined(), peer_candidate()});                 // pairs with the test host
//   relay.push_script({relay_error("session not found")});             // the next connection only
//   relay.push_script({viewer_joined(), oversize_frame(65'537)});
//   relay.push_script({viewer_joined(), peer_candidate(), pause(200ms), close_connection(7, "bye")});
//
// Steps run in order. `peer_candidate` pairs: the relay writes the PeerCandidate and hands the
// viewer's connection to the test host, which owns the primary stream from then on; after it
// only `pause` and `close_connection` may follow. A script that ends without pairing holds the
// connection open until the viewer closes it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::test {

// What the PeerCandidate carries when it differs from the defaults (the test host's fresh public
// key, the direct peer's address, no LAN candidates).
struct CandidateOverrides {
  std::optional<std::string> addr{};                              // any text, parsable or not
  std::optional<std::vector<std::string>> local_addrs{};          // any texts
  std::optional<std::array<std::uint8_t, 32>> peer_e2e_pubkey{};  // a key the host does not hold
};

struct RelayStep {
  enum class Kind : std::uint8_t {
    message,           // `text` in one plain frame
    pair,              // the PeerCandidate, then the host takes over
    oversize_frame,    // a frame of `length` bytes of white space
    finish_stream,     // ends the relay's side of the primary stream
    pause,             // waits `delay`
    close_connection,  // closes the QUIC connection with `code` and `reason`
    require_join,      // ends the script with an Error unless the join names `code` and `password`
                       // (or, when `join_ticket` is set, is a ticket join with that ticket)
  };
  Kind kind = Kind::message;
  std::string text{};                          // message: the JSON text; require_join: the Error's message
  std::size_t length = 0;                      // oversize_frame
  std::chrono::milliseconds delay{0};          // pause
  std::uint64_t code = 0;                      // close_connection
  std::string reason{};                        // close_connection
  CandidateOverrides candidate{};              // pair
  std::string join_code{};                     // require_join: nine digits
  std::optional<std::string> join_password{};  // require_join
  std::optional<std::string> join_ticket{};    // require_join: a ticket join with this ticket passes too
};

RelayStep viewer_joined();
RelayStep peer_candidate(CandidateOverrides overrides = {});
RelayStep relay_error(std::string_view message);
RelayStep waiting_for_viewer();
RelayStep peer_connected();
RelayStep viewer_info(std::string_view display_name);
RelayStep host_registered(std::string_view nine_digits);
// A message whose "type" this vocabulary does not name (a host's message, say).
RelayStep unknown_message(std::string_view type = "RegisterHost");
// Any text at all in one frame: trailing characters, a missing member, not JSON.
RelayStep raw_message(std::string text);
RelayStep oversize_frame(std::size_t length = 65'537);
RelayStep finish_stream();
RelayStep pause(std::chrono::milliseconds delay);
RelayStep close_connection(std::uint64_t code, std::string reason);
// Refuses a join for another code or password with Error `message`, as a relay does.
RelayStep require_join(std::string nine_digits, std::optional<std::string> password,
                       std::string message = "session not found");
// As require_join, and a ticket join with `ticket` passes too (a conductor-issued session).
RelayStep require_code_or_ticket(std::string nine_digits, std::optional<std::string> password, std::string ticket,
                                 std::string message = "session not found");

// The script a relay plays when the test gave none: pairs at once.
std::vector<RelayStep> pairing_script();

// The JSON text of a key as the handshake writes it: 32 numbers.
std::string key_json(const std::array<std::uint8_t, 32>& key);

}  // namespace pv::test
