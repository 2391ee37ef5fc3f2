#pragma once
// What the attempt keeps for its move to the direct path, as one object: the sending end of the
// hand-off to the primary-stream reader and the audio-direct key. Owned by the attempt's main
// loop alone.
//
// The reader blocks on the hand-off as soon as the host announces its switch, so the hand-off must
// end one way or the other: every failed move releases it (the reader then ends the attempt with
// "viewer: host migrated but our probe failed; session asymmetric" rather than wait forever), and
// the wait for the host's direct stream is bounded.
//
//   auto [kit, handoff_rx] = make_direct_handoff(std::move(audio_direct_h2v));
//   ... spawn video_reader_task(..., std::move(handoff_rx))
//   // the probe found `direct`:
//   auto send = co_await accept_direct_primary(direct, kit);
//   if (send) { write the SwapMarker on the relay, switch, spawn direct_audio_accept_task(direct,
//   *kit.take_audio_direct_key(), ...) }

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/proto/e2e.h"
#include "pv/transport/quic.h"
#include "pv/viewer_core/video_reader.h"

namespace pv::viewer_core {

// How long the host gets to open its primary stream on a new direct connection.
inline constexpr std::chrono::milliseconds kDirectStreamAcceptLimit{5000};

class DirectHandoffKit {
 public:
  DirectHandoffKit(DirectRecvHandoffSender handoff, proto::FrameKey audio_direct_key)
      : handoff_(std::move(handoff)), audio_direct_key_(std::move(audio_direct_key)) {}
  DirectHandoffKit(DirectHandoffKit&&) noexcept = default;
  DirectHandoffKit& operator=(DirectHandoffKit&&) noexcept = default;

  // Whether the hand-off can still carry a stream (neither used nor released).
  [[nodiscard]] bool handoff_open() const { return handoff_.has_value(); }
  // Hands the direct receive stream to the reader; spends the hand-off. Fails when it was spent
  // or released before, or when the reader is gone ("channel closed").
  Result<void> hand_over(DirectRecvStream recv);
  // Closes the hand-off without a stream (the probe found nothing, or the move failed).
  void release_handoff() { handoff_.reset(); }
  // The audio-direct key, once, for the direct-audio accept task. Released with the kit otherwise.
  std::optional<proto::FrameKey> take_audio_direct_key() { return std::exchange(audio_direct_key_, std::nullopt); }

 private:
  std::optional<DirectRecvHandoffSender> handoff_;
  std::optional<proto::FrameKey> audio_direct_key_;
};

inline std::pair<DirectHandoffKit, DirectRecvHandoffReceiver> make_direct_handoff(proto::FrameKey audio_direct_key) {
  auto [tx, rx] = make_direct_recv_handoff();
  return {DirectHandoffKit(std::move(tx), std::move(audio_direct_key)), std::move(rx)};
}

// The first steps of the move to a direct connection the probe found: waits at most
// `accept_limit` for the host's bidirectional stream, hands its receive half to the reader and
// yields its send half (the caller then writes the path-switch marker on the relay and switches).
// On any failure the direct connection is closed with code 0 ("accept_bi failed" or "video task
// gone"), the hand-off is released and the error comes back; the attempt stays on the relay.
boost::asio::awaitable<Result<transport::QuicSendStream>> accept_direct_primary(
    transport::QuicConnection& direct, DirectHandoffKit& kit,
    std::chrono::milliseconds accept_limit = kDirectStreamAcceptLimit);

}  // namespace pv::viewer_core
