#pragma once
// QUIC transport tunables read from the environment, and the transport settings every endpoint
// applies on both its client and server side.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pv::transport {

inline constexpr const char* keep_alive_variable = "PV_KEEP_ALIVE_SECS";
inline constexpr const char* idle_timeout_variable = "PV_IDLE_TIMEOUT_SECS";
inline constexpr std::uint64_t default_keep_alive_secs = 3;
inline constexpr std::uint64_t default_idle_timeout_secs = 15;

// The largest value a QUIC variable-length integer (and so the idle-timeout parameter) can hold.
inline constexpr std::uint64_t max_quic_varint = (std::uint64_t{1} << 62) - 1;

// Parses a tunable's text: white space (Unicode White_Space) trimmed at both ends, then an
// optional "+" and decimal digits only, at most 2^64-1, and not 0. nullopt when invalid.
std::optional<std::uint64_t> parse_secs(std::string_view text);

// Reads a tunable in seconds. Absent or not valid UTF-8: the default, silently. Invalid: the
// default, with the warning "invalid value; using default" (fields key, value as read, default_secs).
std::uint64_t env_secs(const char* name, std::uint64_t default_secs);

// Seconds to the milliseconds announced as max_idle_timeout, saturating at 2^62-1 instead of
// overflowing: a huge PV_IDLE_TIMEOUT_SECS means "practically never", not a wrapped small value.
std::uint64_t idle_timeout_ms(std::uint64_t secs);

// The transport settings of one side of an endpoint. Values that ngtcp2 0.12 fixes internally
// (loss-detection thresholds 3 packets and 9/8 RTT, persistent congestion threshold 3, the 1,200
// byte initial datagram size, the initial congestion window) are not listed: they cannot be set.
struct QuicTransportConfig {
  std::uint64_t keep_alive_secs = default_keep_alive_secs;  // a PING goes out after this long without traffic
  std::uint64_t max_idle_timeout_ms = default_idle_timeout_secs * 1000;  // announced idle timeout, ms
  std::uint64_t max_concurrent_bidi_streams = 100;  // bidirectional streams the peer may have open at once
  std::uint64_t max_concurrent_uni_streams = 100;   // unidirectional streams the peer may have open at once
  std::uint64_t stream_receive_window = 1'250'000;  // receive credit per stream, bytes (fixed, not auto-tuned)
  std::uint64_t receive_window = max_quic_varint;   // receive credit per connection, bytes (2^62-1: no limit)
  std::uint64_t send_window = 10'000'000;  // bytes written by the application but not yet acknowledged, per connection
  std::chrono::milliseconds initial_rtt{333};      // round-trip estimate before the first sample
  std::uint64_t max_udp_payload_size = 1452;       // path MTU discovery upper bound for sent datagrams
  bool mtu_discovery = true;                       // probe up from 1,200 bytes towards max_udp_payload_size
  std::uint64_t max_recv_udp_payload_size = 1472;  // largest datagram the peer may send us (transport parameter)
  std::chrono::seconds handshake_timeout{10};      // give up a handshake that has not completed by then
  bool cubic = true;                               // congestion control: CUBIC (otherwise Reno)

  // The keep-alive and idle timeout in ngtcp2's nanoseconds, capped at 2^62 ns (146 years) so
  // that ngtcp2's own deadline arithmetic (timestamp + timeout) cannot overflow either.
  [[nodiscard]] std::uint64_t keep_alive_ns() const;
  [[nodiscard]] std::uint64_t max_idle_timeout_ns() const;
};

// A new settings object with both tunables read anew.
std::shared_ptr<QuicTransportConfig> quic_transport_config();

}  // namespace pv::transport
