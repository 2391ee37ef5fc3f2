/*
 * Reads sealed audio frames from one receive stream, strips the host header and passes the rest to
 * the event sink as an AudioPacket with the header's pts. It logs and ends quietly on the first
 * receive error.
 */
#include "pv/viewer_core/audio_reader.h"

#include <utility>
#include <vector>

#include "pv/base/log.h"
#include "pv/transport/encrypted.h"
#include "pv/viewer_core/host_frame.h"

namespace pv::viewer_core {

boost::asio::awaitable<void> audio_reader_task(EventSinkPtr event_sink, std::string leg, proto::FrameKey key,
                                               std::unique_ptr<transport::RecvStream> recv) {
  for (;;) {
    auto frame =
        co_await transport::encrypted::recv_encrypted_frame(*recv, key, transport::encrypted::kAudioPlaintextLimit);
    if (!frame) {
      log::warn(log::target::core, "viewer audio reader: recv ended",
                {log::field("error", frame.error().to_string()), log::field("leg", leg)});
      co_return;
    }
    // Frames no longer than the header carry no audio payload and are skipped.
    if (frame->size() <= kHostFrameHeaderLen) continue;
    const auto header = HostFrameHeader::parse(*frame);
    std::vector<std::uint8_t> packet(frame->begin() + kHostFrameHeaderLen, frame->end());
    // The packet is a separate copy, so the decrypted frame's buffer is freed before the sink
    // call.
    frame->clear();
    frame->shrink_to_fit();
    event_sink->on_event(SessionEvent::AudioPacket{std::move(packet), header->pts_us});
  }
}

}  // namespace pv::viewer_core
