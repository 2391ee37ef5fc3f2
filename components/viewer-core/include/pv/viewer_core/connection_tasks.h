#pragma once
// The two small tasks of an attempt that wait on a QUIC connection rather than on a stream.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pv/proto/e2e.h"
#include "pv/transport/quic.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

// Waits until the relay connection has closed, whatever the cause, and logs "relay QUIC connection
// closed (viewer side)" with the reason in its debug form. Runs detached, outliving its attempt if
// need be; it tells nobody anything else. Holds its own handle of the connection, so the attempt
// must close the connection itself when it ends rather than rely on releasing its handles.
boost::asio::awaitable<void> relay_close_watcher(transport::QuicConnection relay);

// Takes the second bidirectional stream the host opens on the direct connection (the first is the
// primary stream, accepted by the main loop before this task starts) and runs the audio reader on
// it, leg "direct", while holding the stream's unused send half. When the connection ends first it
// logs "viewer: accept_bi for direct audio failed; staying on relay audio" and ends; the relay
// audio reader goes on either way. Owns (this task alone) its connection handle, the audio-direct
// key and its reference to the sink.
boost::asio::awaitable<void> direct_audio_accept_task(transport::QuicConnection direct, proto::FrameKey key,
                                                      EventSinkPtr event_sink);

// `ApplicationClosed { code: 7, reason: "bye" }`: the kind and details of a close, for log fields.
std::string close_reason_debug(const transport::CloseReason& reason);

}  // namespace pv::viewer_core
