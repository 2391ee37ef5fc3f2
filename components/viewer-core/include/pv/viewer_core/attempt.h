#pragma once
// One connection attempt of one session: dial the relay, join and pair with the host, derive the
// end-to-end keys, open the streams, run the session until something ends it, tear it down.
//
//   auto r = co_await run_viewer_session(events, video, input_rx, file_rx, std::move(join),
//                                        relay_addr, fingerprint);
//
// The attempt never retries anything; its caller (the session runner) decides on reconnection by
// the result. The caller may cancel the awaiting task at any suspension point: the attempt then
// releases everything it holds (its tasks are aborted, its connections closed) without the
// orderly end sequence.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pv/base/error.h"
#include "pv/conductor/connect_args.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
#include "pv/runtime/channel.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

using SessionInputReceiver = rt::Receiver<proto::InputEvent>;
using SessionFileReceiver = rt::Receiver<proto::FileStreamClient>;
using RelayFingerprint = std::array<std::uint8_t, 32>;

// Knobs that only tests change.
struct AttemptTiming {
  std::chrono::milliseconds stats_period{1000};
  std::chrono::milliseconds end_grace{100};           // after the orderly close, before releasing the rest
  std::chrono::milliseconds file_channel_closed_wait{60'000};
  std::chrono::milliseconds direct_stream_accept_limit{5000};
  std::chrono::milliseconds probe_side_limit{5000};
};

// Runs one attempt on the calling task. The input and file receivers are borrowed for the
// attempt's duration (the runner keeps them across attempts); everything else is the attempt's.
// Success when the input channel closed or the primary-stream reader ended cleanly; otherwise an
// error whose outer text names the failed step.
boost::asio::awaitable<Result<void>> run_viewer_session(EventSinkPtr event_sink, VideoSinkPtr video_sink,
                                                        SessionInputReceiver& input, SessionFileReceiver& files,
                                                        conductor::JoinData join,
                                                        boost::asio::ip::udp::endpoint relay_addr,
                                                        std::optional<RelayFingerprint> fingerprint,
                                                        AttemptTiming timing = {});

}  // namespace pv::viewer_core
