/*
 * Checks the pinned-certificate rules of the transport layer. parse_tls_fingerprint turns 64 hex
 * characters into a 32-byte Fingerprint: it checks the byte length first, then each digit.
 * hex_lower and FingerprintMismatch render digests as text. FingerprintVerifier accepts one exact
 * DNS name without looking at the certificate, and for every other server name it compares the
 * certificate digest with the pin. peer_endpoint_pinned refuses to build an endpoint without a
 * fingerprint, and with one it builds a fresh self-signed ECDSA P-256 certificate for the name
 * "peer", which the tests inspect with GnuTLS.
 */
#include <gtest/gtest.h>

#include <gnutls/x509.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pv/transport/pinning.h"

namespace pv::transport {
namespace {

// Sixty-four digits that decode to 32 bytes: a lower-case half block, the same digits in upper
// case, then a mixed-case run, so one string covers all three spellings.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF00112233445566778899aAbBcCdDeEfF";

TEST(QuicPinning, ParseFingerprintTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Each variant keeps the length at 64, so the length check passes and only the per-digit check
  // can reject it.
  std::string with_g = kDigits;
  with_g[10] = 'g';
  std::string with_tab = kDigits;
  with_tab[3] = '\t';
  std::string with_nul = kDigits;
  with_nul[0] = '\0';
  // Length is counted in bytes, not characters, and is checked before any digit: 63 digits plus
  // "é" is 63 + 2 = 65 bytes, so the length error wins. In digit errors, control characters are
  // shown escaped, such as '\t' and '\0'.
  const Case cases[] = {
      {kDigits, ""},
      {kDigits.substr(0, 63), "fingerprint must be 64 hex chars; got 63"},
      {kDigits + "0", "fingerprint must be 64 hex chars; got 65"},
      {kDigits.substr(0, 63) + "\u00e9", "fingerprint must be 64 hex chars; got 65"},  // 63 digits + 2 bytes
      {kDigits.substr(0, 63) + "\n", ""},  // 64 bytes: parsed, the line feed is a bad digit (below)
      {kDigits + "\n", "fingerprint must be 64 hex chars; got 65"},
      {"", "fingerprint must be 64 hex chars; got 0"},
      {with_g, "invalid hex char: 'g'"},
      {with_tab, "invalid hex char: '\\t'"},
      {with_nul, "invalid hex char: '\\0'"},
      {"0x" + kDigits.substr(2), "invalid hex char: 'x'"},
  };
  for (const auto& c : cases) {
    auto r = parse_tls_fingerprint(c.text);
    // The table lists this case with an empty error, but it is handled here instead: 63 digits
    // plus a line feed passes the 64-byte length check, and the line feed is then rejected as a
    // digit, written as '\n' in the message.
    if (c.text == kDigits.substr(0, 63) + "\n") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "invalid hex char: '\\n'");
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // Two characters make each byte: byte 7 comes from characters 14–15 ("ef"), byte 8 from 16–17
  // ("01" in the upper-case half), and byte 31 from 62–63 ("fF"), which gives 0xff.
  auto fp = parse_tls_fingerprint(kDigits);
  ASSERT_TRUE(fp);
  EXPECT_EQ((*fp)[0], 0x01);
  EXPECT_EQ((*fp)[7], 0xef);
  EXPECT_EQ((*fp)[8], 0x01);  // upper-case digits give the same bytes
  EXPECT_EQ((*fp)[15], 0xef);
  EXPECT_EQ((*fp)[31], 0xff);  // mixed case too
  // The output is all lower case whatever case the input used, so the upper-case half comes back
  // as "…abcdef".
  EXPECT_EQ(hex_lower(*fp), "0123456789abcdef0123456789abcdef00112233445566778899aabbccddeeff");
}

TEST(QuicPinning, HexLowerWritesTwoDigitsPerByte) {
  // Every byte gives exactly two digits with a leading zero, so 0x0a becomes "0a" and 0x00 becomes
  // "00". An empty input gives an empty string.
  const std::vector<std::uint8_t> bytes = {0x0a, 0x00, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "0a00ff10");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(QuicPinning, MismatchTextShowsTheFirstEightBytesOfEachDigest) {
  // The ninth initializers (0x99 and 0x77) are past the eight bytes shown, so they must not appear
  // in either text below; the "…" marks the cut.
  Fingerprint pinned{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x99};
  Fingerprint presented{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x77};
  auto m = FingerprintMismatch::from_digests(pinned, presented);
  EXPECT_EQ(m.to_string(),
            "relay cert fingerprint mismatch (expected 0123456789abcdef\u2026, got fedcba9876543210\u2026)");
  EXPECT_EQ(m.debug_text(), "FingerprintMismatch { expected: \"0123456789abcdef\", actual: \"fedcba9876543210\" }");
  FingerprintVerifier v(std::string("peer"), pinned);
  // The verifier's debug text is shorter still: only the first four pinned bytes.
  EXPECT_EQ(v.debug_text(), "FingerprintVerifier(01234567\u2026)");
}

TEST(QuicPinning, VerifierExemptsOnlyTheExactDnsNamePeer) {
  // The digest of these bytes is the only input the pin check uses; other differs from it only in
  // the lowest bit of the last byte.
  const std::vector<std::uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x01};  // any bytes: only the digest matters
  const auto digest = certificate_fingerprint(cert);
  Fingerprint other = digest;
  other[31] ^= 1;
  FingerprintVerifier pinned_other(std::string("peer"), other);
  FingerprintVerifier pinned_right(std::string("peer"), digest);
  // With nullopt there is no exempt name, so even "peer" must match the pin.
  FingerprintVerifier no_exemption(std::nullopt, other);

  struct Case {
    const FingerprintVerifier* v;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {&pinned_other, "peer", true},   // exempt: the certificate is not looked at
      {&pinned_other, "PEER", false},  // case-sensitive
      {&pinned_other, "peer.", false},     {&pinned_other, "localhost", false},  // the relay goes through the pin
      {&pinned_other, "127.0.0.1", false},  // an IP-address name goes through the pin
      {&pinned_right, "localhost", true},   // the pin matches
      {&pinned_right, "127.0.0.1", true},  {&no_exemption, "peer", false},
  };
  for (const auto& c : cases) {
    // Every rejection must carry the same mismatch text as one built from the verifier's pin and
    // the certificate's digest.
    auto r = c.v->verify_server_cert(cert, c.name);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                FingerprintMismatch::from_digests(c.v->pinned_fingerprint(), digest).to_string());
    }
  }
}

TEST(QuicPinning, NoFingerprintBuildsNoEndpoint) {
  boost::asio::io_context io;
  // Building stops before any socket is opened, and the error text names the function, the missing
  // field and "conductor".
  auto ep = peer_endpoint_pinned(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, std::nullopt);
  ASSERT_FALSE(ep);
  const auto text = ep.error().to_string();
  EXPECT_NE(text.find("peer_endpoint_pinned"), std::string::npos);
  EXPECT_NE(text.find("tls_fingerprint"), std::string::npos);
  EXPECT_NE(text.find("conductor"), std::string::npos);
  // poll runs only handlers that are ready; a result of 0 means nothing was queued on the context.
  EXPECT_TRUE(io.stopped() || io.poll() == 0);  // nothing was opened on the runtime
}

TEST(QuicPinning, EndpointCertificateIsSelfSignedEcdsaP256ForPeer) {
  boost::asio::io_context io;
  auto ep = peer_endpoint_pinned(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, Fingerprint{});
  ASSERT_TRUE(ep) << ep.error().to_string();
  const auto& der = ep->certificate_der();
  ASSERT_FALSE(der.empty());

  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // gnutls_datum_t holds a non-const pointer, hence the cast on the vector's data.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // gnutls_x509_crt_get_pk_ecc_raw allocates the coordinate buffers, and the caller frees them.
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);    // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);  // 4096-01-01
  char san[64] = {};
  size_t san_len = sizeof(san);
  unsigned critical = 0;
  // san_len goes in as the buffer size and comes back as the name length, so it is reset before
  // the second query.
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "peer");
  san_len = sizeof(san);
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_len, &critical), 0);  // exactly one name
  EXPECT_EQ(gnutls_x509_crt_check_issuer(crt, crt), 1);                                  // self-issued
  gnutls_x509_crt_deinit(crt);

  // A fresh certificate per endpoint.
  auto second = peer_endpoint_pinned(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, Fingerprint{});
  ASSERT_TRUE(second);
  // Each endpoint gets a new key and certificate, so two endpoints built from the same arguments
  // have different digests.
  EXPECT_NE(certificate_fingerprint(second->certificate_der()), certificate_fingerprint(der));
}

}  // namespace
}  // namespace pv::transport
