#pragma once
// Relay certificate pinning: a relay is accepted only when the SHA-256 digest of the certificate
// it presents equals the fingerprint the conductor published; direct dials to the host use the
// server name "peer" and are accepted without a certificate check (the end-to-end layer protects
// that path).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/transport/endpoint.h"

namespace pv::transport {

// SHA-256 digest of a certificate's DER encoding.
using Fingerprint = std::array<std::uint8_t, 32>;

// The server name whose dials skip the certificate check.
inline constexpr std::string_view exempt_server_name = "peer";

// Two lower-case hex digits per byte, in order (0x0A gives "0a").
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Exactly 64 hex digits (either case), no prefix, separator or white space. Errors:
// "fingerprint must be 64 hex chars; got N" (N in bytes), "invalid hex char: 'g'".
Result<Fingerprint> parse_tls_fingerprint(std::string_view text);

// The error of a failed pin: the first 8 bytes of the pinned and of the presented digest.
struct FingerprintMismatch {
  std::string expected;  // hex_lower of the pinned digest's first 8 bytes
  std::string actual;    // hex_lower of the presented certificate's digest's first 8 bytes

  static FingerprintMismatch from_digests(const Fingerprint& pinned, const Fingerprint& presented);
  // "relay cert fingerprint mismatch (expected 0123456789abcdef…, got fedcba9876543210…)"
  [[nodiscard]] std::string to_string() const;
  // FingerprintMismatch { expected: "…", actual: "…" }
  [[nodiscard]] std::string debug_text() const;
};

// The certificate check of the endpoint's client side. Immutable once built.
class FingerprintVerifier final : public ServerCertVerifier {
 public:
  FingerprintVerifier(std::optional<std::string> exempt_name, const Fingerprint& pinned)
      : exempt_name_(std::move(exempt_name)), pinned_fingerprint_(pinned) {}

  // Accepts when the server name is a DNS name equal to the exempt name byte for byte; otherwise
  // when the certificate's SHA-256 digest equals the pin; otherwise fails with the mismatch text.
  // Validity dates, names and intermediates are never looked at.
  [[nodiscard]] Result<void> verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                                                std::string_view server_name) const override;
  // "FingerprintVerifier(01234567…)"
  [[nodiscard]] std::string debug_text() const override;

  [[nodiscard]] const std::optional<std::string>& exempt_name() const { return exempt_name_; }
  [[nodiscard]] const Fingerprint& pinned_fingerprint() const { return pinned_fingerprint_; }

 private:
  std::optional<std::string> exempt_name_;
  Fingerprint pinned_fingerprint_;
};

// SHA-256 of a certificate's DER bytes.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// The only way the session engine builds its endpoint: fails without a fingerprint (nothing is
// opened), otherwise make_peer_endpoint with a FingerprintVerifier exempting "peer".
Result<PeerEndpoint> peer_endpoint_pinned(const boost::asio::any_io_executor& executor,
                                          const boost::asio::ip::udp::endpoint& bind,
                                          const std::optional<Fingerprint>& fingerprint);

}  // namespace pv::transport
