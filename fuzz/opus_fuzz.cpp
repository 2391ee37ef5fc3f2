// Opus audio from the host, through the native audio fallback: packets decoded by a session's
// libopus decoder (48 kHz, stereo) and handed to the page as the PCM form of the audio event.
// The input is a run of packets, each a two-byte big-endian length and then its bytes.
// Properties:
//   - a packet that decodes gives whole stereo 16-bit samples, at most 120 ms of them;
//   - the event built from it is JSON whose data reads back as exactly those samples, with its
//     time, rate, channel count and session;
//   - a packet that does not decode is dropped and the decoder goes on with the next;
//   - nothing crashes, hangs or allocates without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "pv/json/base64.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/media/native_audio.h"

namespace {

using namespace pv;
using namespace pv::viewer_app;

using pv::fuzzing::check;

void check_event(const std::vector<std::uint8_t>& pcm, std::uint64_t pts_us,
                 const std::optional<std::string>& session) {
  const std::string payload = audio_pcm_event_payload(pts_us, pcm, session);
  auto value = json::parse(payload);
  check(value.has_value() && value->is_object(), "the event is a JSON object");
  const json::Value* b64 = value->find("data_b64");
  const json::Value* pts = value->find("pts_us");
  const json::Value* rate = value->find("rate");
  const json::Value* channels = value->find("channels");
  const json::Value* session_id = value->find("session_id");
  check(b64 != nullptr && b64->is_string(), "the event carries its samples");
  auto samples = base64::decode(b64->as_string());
  check(samples.has_value() && *samples == pcm, "the event's data reads back as the samples");
  check(pts != nullptr && pts->as_u64() == pts_us, "the event carries the packet's time");
  check(rate != nullptr && rate->as_u64() == static_cast<std::uint64_t>(kOpusRate) && channels != nullptr &&
            channels->as_u64() == static_cast<std::uint64_t>(kOpusChannels),
        "the event says 48 kHz stereo");
  check(
      (session_id != nullptr) == session.has_value() && (session_id == nullptr || session_id->as_string() == *session),
      "the event names its session");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OpusDecoderMap decoders;
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  std::uint64_t pts_us = 0;
  while (at + 2 <= input.size()) {
    const std::size_t len = std::size_t{input[at]} << 8 | input[at + 1];
    at += 2;
    const auto packet = input.subspan(at, std::min(len, input.size() - at));
    at += packet.size();
    auto pcm = decoders.decode("s1", packet);
    pts_us += 20'000;
    if (!pcm) continue;
    check(pcm->size() % (2 * kOpusChannels) == 0, "the samples are whole stereo 16-bit pairs");
    check(pcm->size() <= static_cast<std::size_t>(kOpusMaxFrameSamples) * 2 * kOpusChannels,
          "a packet gives at most 120 ms");
    check_event(*pcm, pts_us, pts_us % 40'000 == 0 ? std::optional<std::string>("s1") : std::nullopt);
  }
  const bool had = decoders.size() == 1;
  check(decoders.release("s1") == had && decoders.size() == 0, "a session's decoder is released with it");
  return 0;
}
