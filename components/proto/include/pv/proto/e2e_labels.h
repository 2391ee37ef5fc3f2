#pragma once
// The fixed ASCII labels of the end-to-end key schedule. Viewer and host must use exactly these
// bytes, so this header has no dependencies and the test host includes it as it is.

#include <string_view>

namespace pv::proto::e2e_labels {

// Hashed first into the handshake transcript, followed by one 0x00 byte.
inline constexpr std::string_view transcript = "pv-e2e-handshake-transcript-1";
// HKDF info of the split into the two direction keys.
inline constexpr std::string_view session = "pv-e2e-session-key";
// HKDF info of the stream keys; both directions of a stream share one label.
inline constexpr std::string_view primary = "primary";
inline constexpr std::string_view fileop = "fileop";
inline constexpr std::string_view audio = "audio";
inline constexpr std::string_view audio_direct = "audio-direct";

static_assert(transcript.size() == 29);
static_assert(session.size() == 18);
static_assert(primary.size() == 7 && fileop.size() == 6 && audio.size() == 5 && audio_direct.size() == 12);

}  // namespace pv::proto::e2e_labels
