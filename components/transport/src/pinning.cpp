/*
 * Implements certificate pinning for relay connections: a pin is the SHA-256 digest of the
 * server's end-entity certificate in DER form, parsed from 64 hex characters. FingerprintVerifier
 * accepts a certificate only when its digest equals the pin, except for one exempt server name
 * that is not an IP address. Mismatch messages show only the first 8 bytes of each digest as hex.
 * peer_endpoint_pinned refuses to build an endpoint without a pin and otherwise hands the verifier
 * to make_peer_endpoint.
 */
#include "pv/transport/pinning.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace pv::transport {
namespace {

// Appended after shortened hex in messages to show that the digest was cut.
constexpr std::string_view ellipsis = "\u2026";

// Accepts both letter cases; -1 marks a byte that is not a hex digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as the character of that code point, quoted and escaped as a debug form does.
std::string debug_char(unsigned char c) {
  switch (c) {
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  std::string out = "'";
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

bool is_ip_address(std::string_view name) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

}  // namespace

// Two lowercase digits per byte, high nibble first: the bytes 0x0A and 0xFF give "0aff".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

Result<Fingerprint> parse_tls_fingerprint(std::string_view text) {
  // The length is checked first so that every index up to 2*i+1 stays inside the text; 64
  // characters make the 32 digest bytes.
  if (text.size() != 64) return fail(fmt::format("fingerprint must be {} hex chars; got {}", 64, text.size()));
  Fingerprint out{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto hi_c = static_cast<unsigned char>(text[2 * i]);
    int hi = hex_value(hi_c);
    if (hi < 0) return fail("invalid hex char: " + debug_char(hi_c));
    auto lo_c = static_cast<unsigned char>(text[2 * i + 1]);
    int lo = hex_value(lo_c);
    if (lo < 0) return fail("invalid hex char: " + debug_char(lo_c));
    // Each pair forms one byte, high digit first: "a7" gives 10*16+7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

FingerprintMismatch FingerprintMismatch::from_digests(const Fingerprint& pinned, const Fingerprint& presented) {
  // Only the first 8 bytes, 16 hex characters, of each digest go into the message.
  return {hex_lower(std::span(pinned).first(8)), hex_lower(std::span(presented).first(8))};
}

std::string FingerprintMismatch::to_string() const {
  return fmt::format("relay cert fingerprint mismatch (expected {}{}, got {}{})", expected, ellipsis, actual, ellipsis);
}

std::string FingerprintMismatch::debug_text() const {
  return fmt::format("FingerprintMismatch {{ expected: \"{}\", actual: \"{}\" }}", expected, actual);
}

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint out{};
  // SHA-256 over memory cannot fail with a valid algorithm; a failure would leave zeros, which
  // no real pin equals.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data());
  return out;
}

Result<void> FingerprintVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der,
                                                     std::string_view server_name) const {
  // The exemption needs an exact match with a name that does not parse as an IP address; any other
  // name, including an IP literal equal to the exempt name, goes through the digest comparison.
  if (exempt_name_ && server_name == *exempt_name_ && !is_ip_address(server_name)) return {};
  auto digest = certificate_fingerprint(end_entity_der);
  if (digest == pinned_fingerprint_) return {};
  return fail(FingerprintMismatch::from_digests(pinned_fingerprint_, digest).to_string());
}

std::string FingerprintVerifier::debug_text() const {
  // Shows only the first 4 bytes of the pin.
  return fmt::format("FingerprintVerifier({}{})", hex_lower(std::span(pinned_fingerprint_).first(4)), ellipsis);
}

Result<PeerEndpoint> peer_endpoint_pinned(const boost::asio::any_io_executor& executor,
                                          const boost::asio::ip::udp::endpoint& bind,
                                          const std::optional<Fingerprint>& fingerprint) {
  // Without a pin no endpoint is made at all; there is no unverified fallback.
  if (!fingerprint) {
    return fail(
        "peer_endpoint_pinned called without a relay fingerprint, and this build does not allow unpinned relay "
        "connections: the conductor must publish a tls_fingerprint for every relay (likely causes: the relay's "
        "status report has not filled the field yet, or the field was lost on its way from the relay's record to "
        "this call)");
  }
  // The verifier is shared and immutable, so every connection of the endpoint checks against the
  // same pin and exempt name.
  auto verifier = std::make_shared<const FingerprintVerifier>(std::string(exempt_server_name), *fingerprint);
  return make_peer_endpoint(executor, bind, std::move(verifier));
}

}  // namespace pv::transport
