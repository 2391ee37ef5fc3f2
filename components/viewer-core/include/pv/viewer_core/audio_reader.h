#pragma once
// The audio reader: every frame of an audio stream (relay or direct) becomes one
// SessionEvent::AudioPacket. It never switches streams and its end never ends the attempt.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pv/proto/e2e.h"
#include "pv/transport/stream.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

// Runs until its stream fails, then logs "viewer audio reader: recv ended" with `error` and `leg`
// ("relay" or "direct") and ends. Owns (this task alone) the key, which is wiped when released,
// the stream and its reference to the sink. Every frame is audio whatever its flags say; frames of
// 16 bytes or fewer carry no packet and are skipped.
boost::asio::awaitable<void> audio_reader_task(EventSinkPtr event_sink, std::string leg, proto::FrameKey key,
                                               std::unique_ptr<transport::RecvStream> recv);

}  // namespace pv::viewer_core
