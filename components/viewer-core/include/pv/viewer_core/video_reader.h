#pragma once
// The primary-stream reader of one connection attempt: reads the host's sealed frames, turns each
// into one video sink call or one session event, and follows the host to the direct stream when
// it announces the switch (and back to the relay when the direct stream fails, once).
//
//   auto [handoff_tx, handoff_rx] = make_direct_recv_handoff();
//   auto video = pv::rt::spawn(ex, video_reader_task(video_sink, event_sink, std::move(primary_h2v),
//                                                    std::move(relay_recv), std::move(handoff_rx)));

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/proto/e2e.h"
#include "pv/runtime/oneshot.h"
#include "pv/transport/stream.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

// The one-shot hand-off of the direct receive stream from the attempt's main loop to the reader.
// Released without a value, it tells the reader there will be no direct stream.
using DirectRecvStream = std::unique_ptr<transport::RecvStream>;
using DirectRecvHandoffSender = rt::OneshotSender<DirectRecvStream>;
using DirectRecvHandoffReceiver = rt::OneshotReceiver<DirectRecvStream>;

inline std::pair<DirectRecvHandoffSender, DirectRecvHandoffReceiver> make_direct_recv_handoff() {
  return rt::oneshot_channel<DirectRecvStream>();
}

// Runs until a receive fails where no fallback is left, and returns that error (there is no
// successful end): "video encrypted recv: <transport error>", or "viewer: host migrated but our
// probe failed; session asymmetric" when the host switches and the hand-off closes empty.
//
// Everything it is given is its own (owned by this task alone): `key` (the primary host-to-viewer
// key, whose counter runs on across every switch), the relay stream, the hand-off receiver and its
// references to the two sinks; all are released, the key wiped, when it ends or is aborted.
boost::asio::awaitable<Result<void>> video_reader_task(VideoSinkPtr video_sink, EventSinkPtr event_sink,
                                                       proto::FrameKey key,
                                                       std::unique_ptr<transport::RecvStream> relay_recv,
                                                       DirectRecvHandoffReceiver direct_handoff);

}  // namespace pv::viewer_core
