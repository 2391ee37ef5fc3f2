/*
 * Tests the native audio path against libopus. OpusSource encodes a stereo tone into real packets,
 * and OpusDecoderMap decodes them into interleaved 16-bit PCM, keeping one decoder per session id
 * until it is released. The tests also cover the process-wide map, the fallback switch and its log
 * lines, and the JSON payload of a PCM event. An OpusSource keeps its sample counter across calls,
 * so successive packets continue one waveform and a decoder's state carries from one packet to the
 * next.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "media_test_support.h"
#include "pv/viewer_app/media/native_audio.h"

namespace pv::viewer_app {
namespace {

using test::LogCapture;

// Opus packets made with libopus' own encoder from a stereo tone.
class OpusSource {
 public:
  OpusSource() {
    int error = 0;
    // A failed create aborts the test binary, so encoder_ is never used while null.
    encoder_ = opus_encoder_create(kOpusRate, kOpusChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) std::abort();
  }
  ~OpusSource() { opus_encoder_destroy(encoder_); }
  // Copying is deleted so that two objects never destroy the same encoder.
  OpusSource(const OpusSource&) = delete;
  OpusSource& operator=(const OpusSource&) = delete;

  std::vector<std::uint8_t> packet(int samples_per_channel, double hz) {
    std::vector<opus_int16> pcm(static_cast<std::size_t>(samples_per_channel) * kOpusChannels);
    for (int i = 0; i < samples_per_channel; ++i, ++t_) {
      // t_ keeps counting across packets, so each packet picks up the tone where the last one
      // stopped. The amplitude of 8000 stays well inside the int16 range.
      const auto v = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * hz * t_ / kOpusRate));
      // Even indices hold the left sample and odd ones the right, which fits the two-channel
      // interleaving this loop writes.
      pcm[2 * static_cast<std::size_t>(i)] = v;
      pcm[2 * static_cast<std::size_t>(i) + 1] = static_cast<opus_int16>(-v);
    }
    // The 4000 bytes are the most opus_encode may write. It returns the packet length, or a
    // negative error code that aborts.
    std::vector<std::uint8_t> out(4000);
    const int n = opus_encode(encoder_, pcm.data(), samples_per_channel, out.data(), static_cast<int>(out.size()));
    if (n < 0) std::abort();
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  long t_ = 0;
};

TEST(NativeAudio, PacketsDecodeToFourBytesPerSampleOfEachDuration) {
  struct Case {
    int samples;  // per channel: 2.5, 10, 20, 60 and 120 ms
    std::size_t bytes;
  };
  // Each case expects samples × 2 channels × 2 bytes. For example, 960 samples per channel gives
  // 960 × 4 = 3840 bytes.
  const Case cases[] = {{120, 480}, {480, 1920}, {960, 3840}, {2880, 11520}, {5760, 23040}};
  OpusDecoderMap map;
  OpusSource source;
  for (const auto& c : cases) {
    auto pcm = map.decode("s1", source.packet(c.samples, 440));
    ASSERT_TRUE(pcm) << c.samples;
    EXPECT_EQ(pcm->size(), c.bytes) << c.samples;
  }
  // Every case decodes under "s1", so only one decoder entry is ever made.
  EXPECT_EQ(map.size(), 1u);
}

TEST(NativeAudio, SamplesAreInterleavedLittleEndianSixteenBit) {
  OpusDecoderMap map;
  OpusSource source;
  std::vector<std::uint8_t> pcm;
  // Only the fifth decode is kept; the earlier ones move the decoder past its start-up output.
  for (int i = 0; i < 5; ++i) pcm = *map.decode("s1", source.packet(960, 440));  // past the encoder's warm-up
  // The source is a tone on the left and its negation on the right.
  int opposite = 0;
  for (std::size_t i = 0; i + 3 < pcm.size(); i += 4) {
    // Builds each sample low byte first, and the int16 cast restores the sign.
    const auto left = static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8);
    const auto right = static_cast<std::int16_t>(pcm[i + 2] | pcm[i + 3] << 8);
    // The 1000 threshold skips samples near a zero crossing, where rounding can leave both
    // channels with the same sign.
    if (std::abs(left) > 1000 && (left > 0) != (right > 0)) ++opposite;
  }
  EXPECT_GT(opposite, 300);
}

TEST(NativeAudio, EmptyPacketIsDroppedWithAWarningAndTheNextDecodes) {
  // The first get() installs the capturing logger before any test code logs.
  LogCapture::get();
  OpusDecoderMap map;
  OpusSource source;
  const auto mark = LogCapture::get().mark();
  // An empty packet yields no PCM rather than an empty buffer.
  EXPECT_FALSE(map.decode("s1", {}));
  EXPECT_EQ(LogCapture::get().count("opus decode failed; dropping packet", mark), 1u);
  const std::vector<std::uint8_t> garbage(3, 0xff);
  EXPECT_FALSE(map.decode("s1", garbage));
  EXPECT_EQ(LogCapture::get().count("opus decode failed; dropping packet", mark), 2u);
  auto pcm = map.decode("s1", source.packet(960, 440));
  ASSERT_TRUE(pcm);
  // Two failed packets leave the decoder usable: a 960-sample packet still gives 3840 bytes.
  EXPECT_EQ(pcm->size(), 3840u);
}

TEST(NativeAudio, SessionsHaveSeparateDecodersAndCloseReleasesOne) {
  OpusSource a_source;
  std::vector<std::vector<std::uint8_t>> a_packets;
  for (int i = 0; i < 4; ++i) a_packets.push_back(a_source.packet(960, 440));
  OpusSource b_source;
  auto b_packet = b_source.packet(960, 1000);

  // Reference: session a alone.
  OpusDecoderMap alone;
  std::vector<std::vector<std::uint8_t>> expected;
  // The reference is decoded by a map that never sees another session.
  for (const auto& p : a_packets) expected.push_back(*alone.decode("a", p));

  // Interleaved with session b and with the empty session id: a's output is unchanged.
  OpusDecoderMap map;
  for (std::size_t i = 0; i < a_packets.size(); ++i) {
    ASSERT_TRUE(map.decode("b", b_packet));
    // The empty id is treated as one more session of its own.
    ASSERT_TRUE(map.decode("", b_packet));
    EXPECT_EQ(*map.decode("a", a_packets[i]), expected[i]) << i;
  }
  // The three entries are "a", "b" and "".
  EXPECT_EQ(map.size(), 3u);

  // Closing a session releases its decoder; the same id later starts from a fresh state.
  EXPECT_TRUE(map.release("a"));
  // The entry is already gone, so a second release reports false.
  EXPECT_FALSE(map.release("a"));
  EXPECT_EQ(map.size(), 2u);
  // A new decoder for "a" reproduces the first reference output exactly, which shows none of the
  // old state was kept.
  EXPECT_EQ(*map.decode("a", a_packets[0]), expected[0]);
}

TEST(NativeAudio, ProcessWideMapAndReleaseForTheClosePath) {
  OpusSource source;
  const std::string id = "process-wide-test-session";
  // The process-wide map can hold entries from other tests, so the sizes are compared against this
  // starting value.
  const auto before = opus_decoders().size();
  ASSERT_TRUE(decode_opus_packet(id, source.packet(960, 440)));
  EXPECT_EQ(opus_decoders().size(), before + 1);
  release_opus_decoder(id);
  EXPECT_EQ(opus_decoders().size(), before);
}

TEST(NativeAudio, SwitchIsStoredAndLoggedBothWays) {
  LogCapture::get();
  const auto mark = LogCapture::get().mark();
  // The switch is expected to be off when this test starts in the process.
  EXPECT_FALSE(native_audio_enabled());
  multi_set_native_audio(true);
  EXPECT_TRUE(native_audio_enabled());
  multi_set_native_audio(false);
  EXPECT_FALSE(native_audio_enabled());
  EXPECT_EQ(LogCapture::get().count("native audio decode fallback (webview lacks AudioDecoder) enabled=true", mark),
            1u);
  EXPECT_EQ(LogCapture::get().count("native audio decode fallback (webview lacks AudioDecoder) enabled=false", mark),
            1u);
}

TEST(AudioPcmEventPayload, WritesTheConstantsAndTheOptionalSessionId) {
  struct Case {
    std::vector<std::uint8_t> pcm;
    std::uint64_t pts;
    std::optional<std::string> session;
    const char* json;
  };
  // The first case checks that the largest uint64 pts is written in full and that the quote in the
  // id is escaped. The second shows that a missing session leaves out the session_id key.
  const Case cases[] = {
      {{1, 2, 3, 4},
       18446744073709551615ull,
       "s\"1",
       R"({"data_b64":"AQIDBA==","pts_us":18446744073709551615,"pcm":true,"rate":48000,"channels":2,"session_id":"s\"1"})"},
      {{}, 0, std::nullopt, R"({"data_b64":"","pts_us":0,"pcm":true,"rate":48000,"channels":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_pcm_event_payload(c.pts, c.pcm, c.session), c.json);
}

}  // namespace
}  // namespace pv::viewer_app
