#pragma once
// Native Opus decoding for a web view that cannot decode audio: one libopus decoder per session id
// (48 kHz, stereo), each packet decoded to interleaved little-endian 16-bit PCM, and the payload of
// the PCM form of the audio event.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv::viewer_app {

inline constexpr int kOpusRate = 48000;
inline constexpr int kOpusChannels = 2;
// The longest packet Opus allows: 120 ms at 48 kHz.
inline constexpr int kOpusMaxFrameSamples = 5760;

// A map from session id to its decoder. Thread-safe: the mutex is held for a whole call, decoding
// included, so each decoder is used by one call at a time.
class OpusDecoderMap {
 public:
  OpusDecoderMap();
  ~OpusDecoderMap();
  OpusDecoderMap(const OpusDecoderMap&) = delete;
  OpusDecoderMap& operator=(const OpusDecoderMap&) = delete;

  // The PCM of one packet (4 bytes per sample per channel pair), or nothing when the decoder could
  // not be made or the packet did not decode (each logged as a warning).
  std::optional<std::vector<std::uint8_t>> decode(std::string_view session_id, std::span<const std::uint8_t> packet);
  // Releases the session's decoder; true when there was one.
  bool release(std::string_view session_id);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Decoder;
  mutable std::mutex mu_;  // guards decoders_; taken by the stream readers of every session
  std::map<std::string, std::unique_ptr<Decoder>, std::less<>> decoders_;
};

// The process-wide map, created on first use.
OpusDecoderMap& opus_decoders();

// Called by the event dispatcher for every audio packet while native audio is on; the session id is
// the sink's, or the empty text when it has none.
std::optional<std::vector<std::uint8_t>> decode_opus_packet(std::string_view session_id,
                                                            std::span<const std::uint8_t> packet);
// Called when a session closes, so a closed session's decoder does not stay for the life of the
// process. A session reopened under the same id starts with a fresh decoder.
void release_opus_decoder(std::string_view session_id);

// The process-wide switch of native audio decoding: false at start, written by the command
// `multi_set_native_audio`, read by the event dispatcher for every packet.
bool native_audio_enabled();
// The command's body: stores the switch and logs "native audio decode fallback (webview lacks
// AudioDecoder)" with the field `enabled`.
void multi_set_native_audio(bool enabled);

// The payload of the PCM audio event:
// {"data_b64":"...","pts_us":n,"pcm":true,"rate":48000,"channels":2[,"session_id":"..."]}
std::string audio_pcm_event_payload(std::uint64_t pts_us, std::span<const std::uint8_t> pcm,
                                    const std::optional<std::string>& session_id);

}  // namespace pv::viewer_app
