/*
 * Decodes Opus packets to interleaved 16-bit little-endian PCM, with one decoder for each session
 * id. The decoders live in a process-wide map guarded by a mutex. A decoder is created on its
 * session's first packet and lasts until release_opus_decoder drops it. A relaxed atomic switch
 * records whether native audio decoding is enabled. audio_pcm_event_payload packs the PCM, its
 * timestamp, rate and channels into a JSON object.
 */
#include "pv/viewer_app/media/native_audio.h"

#include <opus/opus.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "pv/base/log.h"
#include "pv/json/base64.h"
#include "pv/json/writer.h"

namespace pv::viewer_app {

// Owns one libopus decoder state and destroys it with itself. Copying is deleted, so the state is
// never destroyed twice.
struct OpusDecoderMap::Decoder {
  explicit Decoder(OpusDecoder* d) : state(d) {}
  ~Decoder() { opus_decoder_destroy(state); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  OpusDecoder* state;
};

OpusDecoderMap::OpusDecoderMap() = default;
OpusDecoderMap::~OpusDecoderMap() = default;

std::optional<std::vector<std::uint8_t>> OpusDecoderMap::decode(std::string_view session_id,
                                                                std::span<const std::uint8_t> packet) {
  // The whole decode runs under the map's lock, so packets from different sessions are decoded one
  // at a time.
  std::lock_guard lock(mu_);
  auto it = decoders_.find(session_id);
  if (it == decoders_.end()) {
    int error = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(kOpusRate, kOpusChannels, &error);
    if (!state || error != OPUS_OK) {
      if (state) opus_decoder_destroy(state);
      log::warn(log::target::app, "opus decoder init failed; audio stays silent",
                {log::field("error", opus_strerror(error))});
      return std::nullopt;  // nothing stored: the next packet tries again
    }
    it = decoders_.emplace(std::string(session_id), std::make_unique<Decoder>(state)).first;
  }

  // opus_decode takes the length as a 32-bit count, so larger packets are refused. The decoder
  // created above stays stored either way.
  if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    log::warn(log::target::app, "opus decode failed; dropping packet",
              {log::field("error", packet.empty() ? "empty packet" : "packet too large")});
    return std::nullopt;
  }
  // Room for the largest frame: kOpusMaxFrameSamples per channel, interleaved.
  std::vector<opus_int16> samples(static_cast<std::size_t>(kOpusMaxFrameSamples) * kOpusChannels, 0);
  // The trailing 0 turns off forward error correction. n counts samples per channel, so count
  // multiplies it by the channels.
  const int n = opus_decode(it->second->state, packet.data(), static_cast<opus_int32>(packet.size()), samples.data(),
                            kOpusMaxFrameSamples, 0);
  if (n < 0) {
    log::warn(log::target::app, "opus decode failed; dropping packet", {log::field("error", opus_strerror(n))});
    return std::nullopt;
  }
  const std::size_t count = static_cast<std::size_t>(n) * kOpusChannels;
  std::vector<std::uint8_t> pcm(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Each sample is written low byte first: -2 becomes 0xFFFE, giving the bytes 0xFE then 0xFF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return pcm;
}

bool OpusDecoderMap::release(std::string_view session_id) {
  // Declared before the lock, so the decoder is destroyed after the mutex has been released.
  std::unique_ptr<Decoder> released;
  std::lock_guard lock(mu_);
  auto it = decoders_.find(session_id);
  if (it == decoders_.end()) return false;
  released = std::move(it->second);
  decoders_.erase(it);
  return true;
}

std::size_t OpusDecoderMap::size() const {
  std::lock_guard lock(mu_);
  return decoders_.size();
}

OpusDecoderMap& opus_decoders() {
  // Built on first use; C++ makes the initialisation of a function-local static thread-safe.
  static OpusDecoderMap map;  // lives until the process ends
  return map;
}

std::optional<std::vector<std::uint8_t>> decode_opus_packet(std::string_view session_id,
                                                            std::span<const std::uint8_t> packet) {
  return opus_decoders().decode(session_id, packet);
}

void release_opus_decoder(std::string_view session_id) { opus_decoders().release(session_id); }

namespace {
// Written by the command on the main thread, read by the stream readers; a packet that races
// with the switch may go either way.
std::atomic<bool> g_native_audio_enabled{false};
}  // namespace

bool native_audio_enabled() { return g_native_audio_enabled.load(std::memory_order_relaxed); }

void multi_set_native_audio(bool enabled) {
  g_native_audio_enabled.store(enabled, std::memory_order_relaxed);
  log::info(log::target::app, "native audio decode fallback (webview lacks AudioDecoder)",
            {log::field("enabled", enabled)});
}

std::string audio_pcm_event_payload(std::uint64_t pts_us, std::span<const std::uint8_t> pcm,
                                    const std::optional<std::string>& session_id) {
  std::string out;
  // Reserves the base64 size plus room for the keys and numbers, so the output usually needs a
  // single allocation.
  out.reserve(base64::encoded_size(pcm.size()) + 96);
  json::Writer w(out);
  w.begin_object();
  w.key("data_b64");
  w.base64(pcm);
  w.key("pts_us");
  w.u64(pts_us);
  w.key("pcm");
  w.boolean(true);
  w.key("rate");
  w.u64(kOpusRate);
  w.key("channels");
  w.u64(kOpusChannels);
  if (session_id) {
    w.key("session_id");
    w.string(*session_id);
  }
  w.end_object();
  return out;
}

}  // namespace pv::viewer_app
