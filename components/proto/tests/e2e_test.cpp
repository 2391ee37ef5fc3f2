/*
 * Tests the end-to-end encryption layer: HKDF helpers, X25519 key pairs, session and per-stream
 * key derivation, and frame sealing and opening under a per-key counter. Known-answer vectors pin
 * exact bytes, and round trips check that a sending key and its receiving twin stay in step. Keys
 * flow from generate_e2e_keypair into derive_session_keys, which consumes the secret and hashes
 * the version and both public keys into a transcript. derive_stream_key then turns them into
 * per-label keys for seal_frame and open_frame. The failure tests expect error paths to leave
 * counters alone and wiped keys to refuse all work.
 */
#include "pv/proto/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pv/proto/e2e_labels.h"

namespace pv::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two characters at a time, so an odd trailing character is dropped and an empty string
// gives no bytes; std::stoi throws on non-hex text. Example: "0b0c" becomes {0x0b, 0x0c}.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A length mismatch is recorded as a test failure, but at most N bytes are copied and the rest
// stay zero, so a bad vector gives a truncated or zero-padded array rather than writing past the
// end.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view h) {
  std::array<std::uint8_t, N> out{};
  const Bytes b = hex(h);
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Turns spans and std::arrays into vectors so EXPECT_EQ can compare them with hex() results.
Bytes to_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
// Raw characters with no terminator, used as frame plaintext.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Used to check that consumed secrets and wiped keys were zeroed; an empty span counts as all
// zero.
bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// Vectors computed with python3's `cryptography` (components/proto/tests/e2e_vectors.py):
// RFC 7748 section 6.1's Alice as the viewer and Bob as the host, protocol version 4, our labels.
constexpr std::string_view kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kV2h = "88520f674e19127beacd660e359e48f4969bc107ea0040a52cae2c562f40ec42";
constexpr std::string_view kH2v = "0e3d8c8129212ad151921003a18bc9ed8251f34c3248d96567d5de68e206322e";

// Random-source callback that writes the fixed Alice secret and reports success, which makes
// generate_e2e_keypair deterministic. It expects out to hold at least the 32 secret bytes.
bool fill_alice(std::span<std::uint8_t> out) {
  const auto b = hex(kAliceSecret);
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}
// Same as fill_alice, but writes Bob's secret.
bool fill_bob(std::span<std::uint8_t> out) {
  const auto b = hex(kBobSecret);
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}
// Reports failure without writing, so the death test can check that key generation aborts.
bool fill_fails(std::span<std::uint8_t>) { return false; }

// Builds a FrameKey at counter 0 from a hex string of kE2eKeyLen bytes; the tests expect from_raw
// to accept every vector given here.
FrameKey key_from_hex(std::string_view h) {
  auto k = FrameKey::from_raw(hex_array<kE2eKeyLen>(h));
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// A sending key and its receiving twin, both at counter 0.
struct KeyTwins {
  // Both keys come from the same bytes, so sealing with send and opening with recv keep the two
  // counters in lockstep.
  FrameKey send = key_from_hex(kV2h);
  FrameKey recv = key_from_hex(kV2h);
};

// ---------------------------------------------------------------------------------------------
// HKDF building blocks

TEST(E2eHkdf, Rfc5869TestCase1) {
  // Checks extract and expand separately: 22 bytes of 0x0b give a 32-byte PRK, which is expanded
  // to 42 output bytes.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  std::array<std::uint8_t, 32> prk{};
  ASSERT_TRUE(hkdf_sha256_extract(salt, ikm, prk));
  EXPECT_EQ(to_bytes(prk), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha256_expand(prk, info, okm));
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(E2eHkdf, ExpandBeyondLimitFailsWithLibraryText) {
  std::array<std::uint8_t, 32> prk{};
  // 255 * 32 + 1 = 8161 bytes, one byte past the most HKDF-SHA256 can produce (255 blocks of 32).
  // The error must keep the library's detail text after the fixed prefix.
  Bytes okm(255 * 32 + 1);
  auto r = hkdf_sha256_expand(prk, {}, okm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeyDerivationError::Kind::HkdfExpand);
  EXPECT_TRUE(r.error().text().starts_with("HKDF expand failed: ")) << r.error().text();
  EXPECT_GT(r.error().detail.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Key pair and key schedule, known answers

TEST(E2eKeySchedule, KeyPairKeepsTheSecretAsDrawnAndMatchesRfc7748) {
  const E2eKeyPair alice = generate_e2e_keypair(&fill_alice);
  EXPECT_EQ(to_bytes(alice.secret.bytes()), hex(kAliceSecret));  // 0x77 would be 0x70 if clamped
  EXPECT_EQ(to_bytes(alice.public_key), hex(kAlicePublic));
  EXPECT_EQ(to_bytes(generate_e2e_keypair(&fill_bob).public_key), hex(kBobPublic));
}

TEST(E2eKeySchedule, ViewerAndHostDeriveTheKnownKeys) {
  E2eKeyPair alice = generate_e2e_keypair(&fill_alice);
  E2eKeyPair bob = generate_e2e_keypair(&fill_bob);

  // Both sides hash the transcript with the viewer's key first and the host's second. That shared
  // order is why they reach the same v2h and h2v keys.
  auto viewer = derive_session_keys(std::move(alice.secret), bob.public_key,
                                    transcript_hasher(kE2eProtocolVersion, alice.public_key, bob.public_key));
  auto host = derive_session_keys(std::move(bob.secret), alice.public_key,
                                  transcript_hasher(kE2eProtocolVersion, alice.public_key, bob.public_key));
  ASSERT_TRUE(viewer) << viewer.error().text();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(to_bytes(viewer->v2h.raw()), hex(kV2h));
  EXPECT_EQ(to_bytes(viewer->h2v.raw()), hex(kH2v));
  EXPECT_EQ(to_bytes(host->v2h.raw()), hex(kV2h));
  EXPECT_EQ(to_bytes(host->h2v.raw()), hex(kH2v));
  EXPECT_EQ(viewer->v2h.counter, 0u);
  EXPECT_EQ(viewer->h2v.counter, 0u);
  // The secrets were consumed.
  EXPECT_TRUE(all_zero(alice.secret.bytes()));
  EXPECT_TRUE(all_zero(bob.secret.bytes()));

  // Each stream key is derived from a direction key plus a label. The table pins every label to
  // its own bytes, and audio_direct is checked only on h2v.
  struct StreamCase {
    const FrameKey* parent;
    std::string_view label;
    std::string_view expected;
  };
  const StreamCase cases[] = {
      {&viewer->v2h, e2e_labels::primary, "41ca1e2aa39819b62d4f186ba77f4ea7e6a24a00f956d06197e51b26de70ceea"},
      {&viewer->h2v, e2e_labels::primary, "a218c8431e3efaef698ef5af1dd5706f3c3be16797a79c7769b0a9f91fc17c1b"},
      {&viewer->v2h, e2e_labels::fileop, "5f8ab5c5e278c999c29283fc7a0233b0811bfc289c361638020e6c2c7ac42bbc"},
      {&viewer->h2v, e2e_labels::fileop, "960f41e322395d4d552062ee8342cd8ba871f1c5536bf44fd2aa8002aab7cae1"},
      {&viewer->v2h, e2e_labels::audio, "ae2d7c353db33e6e472bded6c1bbdd0534fdcfe89d9090c6fa5772d10c9e307b"},
      {&viewer->h2v, e2e_labels::audio, "4c4a785a1773b1b2f42d59399ccfbf9afa0bca9d9e31a24ecbf73603650ce669"},
      {&viewer->h2v, e2e_labels::audio_direct, "93e1ed04160fad954b4ab5e9faa0c01af195d05b46339e53aa379cc8081f2db7"},
  };
  for (const auto& c : cases) {
    auto key = derive_stream_key(*c.parent, c.label);
    ASSERT_TRUE(key) << c.label;
    EXPECT_EQ(to_bytes(key->raw()), hex(c.expected)) << c.label;
    EXPECT_EQ(key->counter, 0u);
  }
}

TEST(E2eKeySchedule, TranscriptOrderAndVersionChangeEveryKey) {
  const E2eKeyPair alice = generate_e2e_keypair(&fill_alice);
  const E2eKeyPair bob = generate_e2e_keypair(&fill_bob);
  struct Case {
    std::uint32_t version;
    bool swapped;
    std::string_view v2h;
  };
  const Case cases[] = {
      {4, false, kV2h},
      {4, true, "4464d5619a0ba2abc1a089e1d873baaa263b7581e153adb39d1fbd2ad6dd7999"},
      {5, false, "b5b53e6e226e2f20bdbfdb824cd9b78d4a86c4ddb87906a274394d2a2aba3ccd"},
  };
  // Swapping the key order or changing the version must change v2h. The h2v check below expects
  // h2v to match kH2v exactly when v2h is the default, so the transcript feeds both keys.
  for (const auto& c : cases) {
    const auto& first = c.swapped ? bob.public_key : alice.public_key;
    const auto& second = c.swapped ? alice.public_key : bob.public_key;
    // A fresh E2eSecret is built on each pass because derive_session_keys consumes the one it is
    // given.
    auto keys = derive_session_keys(E2eSecret(hex_array<32>(kAliceSecret)), bob.public_key,
                                    transcript_hasher(c.version, first, second));
    ASSERT_TRUE(keys);
    EXPECT_EQ(to_bytes(keys->v2h.raw()), hex(c.v2h)) << c.version << c.swapped;
    EXPECT_EQ(to_bytes(keys->h2v.raw()) == hex(kH2v), c.v2h == kV2h) << c.version << c.swapped;
  }
}

TEST(E2eKeySchedule, FreshKeyPairsAgreeAndTalk) {
  E2eKeyPair viewer_pair = generate_e2e_keypair();
  E2eKeyPair host_pair = generate_e2e_keypair();
  // Two draws from the default random source must differ; the public keys are copied before the
  // pairs are moved from.
  EXPECT_NE(to_bytes(viewer_pair.public_key), to_bytes(host_pair.public_key));
  const auto viewer_pub = viewer_pair.public_key;
  const auto host_pub = host_pair.public_key;
  auto viewer =
      derive_session_keys(std::move(viewer_pair.secret), host_pub, transcript_hasher(4, viewer_pub, host_pub));
  auto host = derive_session_keys(std::move(host_pair.secret), viewer_pub, transcript_hasher(4, viewer_pub, host_pub));
  ASSERT_TRUE(viewer && host);
  auto up = derive_stream_key(viewer->v2h, e2e_labels::primary);
  // Both stream keys come from the v2h direction: up seals as the viewer and down opens as the
  // host.
  auto down = derive_stream_key(host->v2h, e2e_labels::primary);
  ASSERT_TRUE(up && down);
  auto frame = seal_frame(*up, text("mouse move"));
  ASSERT_TRUE(frame);
  auto plain = open_frame(*down, *frame);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, text("mouse move"));
}

TEST(E2eKeySchedule, SmallOrderPeerKeysAreRefused) {
  // u = 0 and u = 1 are points of small order: every scalar gives the all-zero shared secret.
  const std::string_view small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  // A new Alice pair is made on each pass because the secret is consumed even when agreement
  // fails, as the zero check at the end of the loop expects.
  for (const auto h : small_order) {
    E2eKeyPair alice = generate_e2e_keypair(&fill_alice);
    const auto peer = hex_array<32>(h);
    auto keys = derive_session_keys(std::move(alice.secret), peer, transcript_hasher(4, alice.public_key, peer));
    ASSERT_FALSE(keys) << h;
    EXPECT_EQ(keys.error().kind, KeyDerivationError::Kind::KeyAgreement);
    EXPECT_EQ(keys.error().text(), "X25519 key agreement failed: all-zero shared secret");
    EXPECT_TRUE(all_zero(alice.secret.bytes()));
  }
}

TEST(E2eKeyScheduleDeathTest, FailingRandomSourceAbortsInsteadOfMakingAKey) {
  // EXPECT_DEATH runs the call in a child process and matches the message against the abort
  // output.
  EXPECT_DEATH(generate_e2e_keypair(&fill_fails), "cannot make a secret");
}

TEST(E2eKeySchedule, ErrorTexts) {
  EXPECT_EQ(to_string(FrameCryptoError::SealFailed), "AEAD seal failed");
  EXPECT_EQ(to_string(FrameCryptoError::OpenFailed), "AEAD open failed (tampering, wrong key, or out-of-order frame)");
  EXPECT_EQ(to_string(FrameCryptoError::CounterExhausted),
            "nonce counter exhausted (2^64 frames in one session); rekey required");
  EXPECT_EQ(to_string(FrameCryptoError::TooShort), "ciphertext shorter than AEAD tag length");
  // text() joins the kind's fixed message and the detail with ": "; an empty detail gives the bare
  // message.
  EXPECT_EQ((KeyDerivationError{KeyDerivationError::Kind::HkdfExpand, "x"}.text()), "HKDF expand failed: x");
  EXPECT_EQ((KeyDerivationError{KeyDerivationError::Kind::AeadKey, {}}.text()), "AEAD key construction failed");
}

// ---------------------------------------------------------------------------------------------
// Frame keys and sealing

TEST(E2eFrameKey, WipeZeroesTheRawKeyAndDisablesIt) {
  FrameKey key = key_from_hex(kV2h);
  // Moving a FrameKey must leave the source zeroed and unusable, not a second live copy.
  FrameKey moved = std::move(key);
  EXPECT_TRUE(all_zero(key.raw()));  // NOLINT(bugprone-use-after-move): the moved-from key is wiped
  EXPECT_FALSE(key.usable());
  EXPECT_EQ(to_bytes(moved.raw()), hex(kV2h));

  wipe_frame_key(moved);
  EXPECT_TRUE(all_zero(moved.raw()));
  EXPECT_FALSE(moved.usable());
  // A wiped key gives SealFailed on seal and OpenFailed on a 20-byte frame, which is long enough
  // to pass the TooShort check, and neither call moves the counter.
  EXPECT_EQ(seal_frame(moved, text("x")).error(), FrameCryptoError::SealFailed);
  EXPECT_EQ(open_frame(moved, Bytes(20)).error(), FrameCryptoError::OpenFailed);
  EXPECT_EQ(moved.counter, 0u);
}

TEST(E2eSeal, KnownFrames) {
  struct Case {
    std::string_view key;
    std::uint64_t counter;
    std::string_view plaintext;
    std::string_view frame;
  };
  const Case cases[] = {
      {"41ca1e2aa39819b62d4f186ba77f4ea7e6a24a00f956d06197e51b26de70ceea", 0, "hello",
       "b0ac90590f448195d909715a9d95208caee5f9116f"},
      {"41ca1e2aa39819b62d4f186ba77f4ea7e6a24a00f956d06197e51b26de70ceea", 1, "hello",
       "1ce9f809a6f7bb7453a7188ded881ca6b634bb1cb7"},
      {"a218c8431e3efaef698ef5af1dd5706f3c3be16797a79c7769b0a9f91fc17c1b", 0, "", "1eff3ecdf92172dabc1517677087362e"},
  };
  for (const auto& c : cases) {
    FrameKey send = key_from_hex(c.key);
    FrameKey recv = key_from_hex(c.key);
    // Both counters are set to the case's counter so the nonce matches the vector. The same key
    // and "hello" at counters 0 and 1 give different frames.
    send.counter = recv.counter = c.counter;
    auto frame = seal_frame(send, text(c.plaintext));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, hex(c.frame)) << c.counter;
    EXPECT_EQ(send.counter, c.counter + 1);
    auto plain = open_frame(recv, hex(c.frame));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, text(c.plaintext));
    // A hex frame has two characters per byte. "hello" gives a 21-byte frame (5 plus a 16-byte
    // tag), and the result's capacity must be exactly that.
    EXPECT_EQ(plain->capacity(), c.frame.size() / 2);  // decrypted in the frame-sized buffer
    EXPECT_EQ(recv.counter, c.counter + 1);
  }
}

TEST(E2eSeal, RoundTripsAtEverySize) {
  KeyTwins k;
  // Sizes sit around the 16-byte tag boundary and reach 1 MiB. Eight sizes mean both counters end
  // at 8.
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 1400u, 65536u, 1u << 20}) {
    Bytes plaintext(size);
    // i * 7 truncated to a byte gives a varying pattern, so a misplaced byte would show up.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    auto frame = seal_frame(k.send, plaintext);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), size + kAeadTagLen);
    auto plain = open_frame(k.recv, *frame);
    ASSERT_TRUE(plain) << size;
    EXPECT_EQ(*plain, plaintext);
  }
  EXPECT_EQ(k.send.counter, 8u);
  EXPECT_EQ(k.recv.counter, 8u);
}

TEST(E2eSeal, SamePlaintextTwiceGivesDifferentFrames) {
  KeyTwins k;
  auto a = seal_frame(k.send, text("same"));
  auto b = seal_frame(k.send, text("same"));
  ASSERT_TRUE(a && b);
  // The counter moves after each seal, so the nonce differs and the frames differ even though key
  // and plaintext are the same.
  EXPECT_NE(*a, *b);
}

TEST(E2eOpen, ShortFramesAreTooShortAndKeepTheCounter) {
  KeyTwins k;
  // Frames under 16 bytes are rejected as TooShort before any decryption, and the counter stays at
  // 0.
  for (const std::size_t size : {0u, 1u, 15u}) {
    EXPECT_EQ(open_frame(k.recv, Bytes(size)).error(), FrameCryptoError::TooShort) << size;
    EXPECT_EQ(k.recv.counter, 0u);
  }
}

TEST(E2eOpen, AnyChangedByteFailsWithoutMovingTheCounter) {
  KeyTwins k;
  const auto frame = seal_frame(k.send, text("hello"));
  ASSERT_TRUE(frame);
  // Flips the low bit of each byte in turn, tag included; every change must fail authentication
  // without advancing recv.
  for (std::size_t i = 0; i < frame->size(); ++i) {
    Bytes tampered = *frame;
    tampered[i] ^= 0x01;
    EXPECT_EQ(open_frame(k.recv, tampered).error(), FrameCryptoError::OpenFailed) << "byte " << i;
    EXPECT_EQ(k.recv.counter, 0u);
  }
  // An extra byte is long enough to pass the length check, so it fails as OpenFailed rather than
  // TooShort.
  Bytes longer = *frame;
  longer.push_back(0);
  EXPECT_EQ(open_frame(k.recv, longer).error(), FrameCryptoError::OpenFailed);
  // The genuine frame still opens under the unchanged counter.
  auto plain = open_frame(k.recv, *frame);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, text("hello"));
}

TEST(E2eOpen, ReplayReorderAndWrongKeyFail) {
  KeyTwins k;
  auto first = seal_frame(k.send, text("first"));
  auto second = seal_frame(k.send, text("second"));
  ASSERT_TRUE(first && second);

  // second was sealed at counter 1 while recv still expects 0, so it fails and recv stays put.
  EXPECT_EQ(open_frame(k.recv, *second).error(), FrameCryptoError::OpenFailed);  // reordered
  EXPECT_EQ(k.recv.counter, 0u);
  FrameKey other = key_from_hex(kH2v);
  EXPECT_EQ(open_frame(other, *first).error(), FrameCryptoError::OpenFailed);  // wrong key

  ASSERT_TRUE(open_frame(k.recv, *first));
  // After first opens, recv is at 1, so first no longer authenticates; the failure keeps the
  // counter at 1, and second then opens.
  EXPECT_EQ(open_frame(k.recv, *first).error(), FrameCryptoError::OpenFailed);  // replayed
  EXPECT_EQ(k.recv.counter, 1u);
  auto plain = open_frame(k.recv, *second);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, text("second"));
}

TEST(E2eSeal, ExhaustedCounterSealsAndOpensNothing) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Sealed under counter 2^64-1 with the fileop v2h key by the independent tool.
  FrameKey send = key_from_hex("5f8ab5c5e278c999c29283fc7a0233b0811bfc289c361638020e6c2c7ac42bbc");
  FrameKey recv = key_from_hex("5f8ab5c5e278c999c29283fc7a0233b0811bfc289c361638020e6c2c7ac42bbc");
  send.counter = recv.counter = kLast;
  // At the maximum counter, seal refuses with CounterExhausted and leaves the counter as it was.
  EXPECT_EQ(seal_frame(send, text("x")).error(), FrameCryptoError::CounterExhausted);
  EXPECT_EQ(send.counter, kLast);

  const Bytes genuine = hex("b1aa96bab9e424b205b154c869e186ff7f");
  // The two expected errors show that open_frame authenticates before checking exhaustion: the
  // genuine frame gives CounterExhausted and the tampered one gives OpenFailed. Neither moves the
  // counter.
  EXPECT_EQ(open_frame(recv, genuine).error(), FrameCryptoError::CounterExhausted);
  EXPECT_EQ(recv.counter, kLast);
  Bytes tampered = genuine;
  tampered.back() ^= 1;
  EXPECT_EQ(open_frame(recv, tampered).error(), FrameCryptoError::OpenFailed);

  // One below the end still works, once.
  send.counter = recv.counter = kLast - 1;
  auto frame = seal_frame(send, text("y"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(send.counter, kLast);
  ASSERT_TRUE(open_frame(recv, *frame));
  EXPECT_EQ(recv.counter, kLast);
}

}  // namespace
}  // namespace pv::proto
