#include "pv/viewer_core/video_reader.h"

#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "pv/base/log.h"
#include "pv/transport/encrypted.h"
#include "pv/viewer_core/host_frame.h"

namespace pv::viewer_core {

namespace asio = boost::asio;

asio::awaitable<Result<void>> video_reader_task(VideoSinkPtr video_sink, EventSinkPtr event_sink, proto::FrameKey key,
                                                std::unique_ptr<transport::RecvStream> relay_recv,
                                                DirectRecvHandoffReceiver direct_handoff) {
  // All reader state below belongs to this task alone.
  std::unique_ptr<transport::RecvStream> current = std::move(relay_recv);
  std::unique_ptr<transport::RecvStream> relay_standby;  // the relay stream while the direct one is read
  std::optional<DirectRecvHandoffReceiver> handoff(std::move(direct_handoff));  // empty once consumed
  bool on_direct = false;

  for (;;) {
    auto frame = co_await transport::encrypted::recv_encrypted_frame(*current, key,
                                                                     transport::encrypted::kPrimaryPlaintextLimit);
    if (!frame) {
      if (!on_direct) {
        // One text, the transport's inside it: the runner reports an error's innermost cause,
        // and that must still say it was the video stream that broke.
        co_return fail(fmt::format("video encrypted recv: {}", frame.error().to_string()));
      }
      log::warn(log::target::core, "direct video recv failed; falling back to relay",
                {log::field("error", frame.error().to_string())});
      current = std::move(relay_standby);
      on_direct = false;
      event_sink->on_event(SessionEvent::PathChanged{false});
      continue;
    }

    auto action = decode_host_frame(*frame);
    frame->clear();
    frame->shrink_to_fit();  // one frame in hand at a time: release it before the sink runs

    if (auto* video = std::get_if<HostVideoFrame>(&action)) {
      video_sink->on_video_frame(std::move(video->payload), video->pts_us, video->keyframe);
    } else if (auto* event = std::get_if<SessionEvent>(&action)) {
      event_sink->on_event(std::move(*event));
    } else if (std::holds_alternative<HostFrameSwapMarker>(action)) {
      if (on_direct) continue;  // the host repeats its marker on the new path: nothing to do
      if (!handoff) {
        log::warn(log::target::core, "viewer: duplicate video SWAP_MARKER on relay \u2014 ignoring");
        continue;
      }
      // Nothing is read until the main loop hands the direct stream over or gives up on it.
      std::optional<DirectRecvStream> direct = co_await handoff->recv();
      handoff.reset();
      if (!direct || !*direct) {
        co_return fail("viewer: host migrated but our probe failed; session asymmetric");
      }
      log::info(log::target::core, "viewer: video SWAP_MARKER; migrating video recv to direct");
      relay_standby = std::move(current);
      current = std::move(*direct);
      on_direct = true;
      event_sink->on_event(SessionEvent::PathChanged{true});
    }
  }
}

}  // namespace pv::viewer_core
