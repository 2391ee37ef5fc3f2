/*
 * Small connection-level tasks for an attempt: a formatter for a QUIC close reason, a watcher that
 * logs when the relay connection ends, and the task that takes the host's next stream on a direct
 * connection and reads direct audio from it.
 */
#include "pv/viewer_core/connection_tasks.h"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pv/base/log.h"
#include "pv/viewer_core/audio_reader.h"

namespace pv::viewer_core {

namespace asio = boost::asio;

// Gives debug-style text such as TimedOut { code: 0, reason: "…" }; the doubled braces in the
// format string print literal braces.
std::string close_reason_debug(const transport::CloseReason& reason) {
  using Kind = transport::CloseReason::Kind;
  std::string_view kind = "LocallyClosed";
  switch (reason.kind) {
    case Kind::application_closed:
      kind = "ApplicationClosed";
      break;
    case Kind::connection_closed:
      kind = "ConnectionClosed";
      break;
    case Kind::locally_closed:
      kind = "LocallyClosed";
      break;
    case Kind::timed_out:
      kind = "TimedOut";
      break;
    case Kind::transport_error:
      kind = "TransportError";
      break;
    case Kind::reset:
      kind = "Reset";
      break;
  }
  return fmt::format("{} {{ code: {}, reason: {} }}", kind, reason.code, log::debug_quote(reason.reason));
}

// Holds its own connection value and waits only for closed(), so it lasts until the relay
// connection ends.
asio::awaitable<void> relay_close_watcher(transport::QuicConnection relay) {
  const transport::CloseReason reason = co_await relay.closed();
  log::info(log::target::core, "relay QUIC connection closed (viewer side)",
            {log::field("reason", close_reason_debug(reason))});
}

asio::awaitable<void> direct_audio_accept_task(transport::QuicConnection direct, proto::FrameKey key,
                                               EventSinkPtr event_sink) {
  // move_to_direct spawns this after the primary stream was accepted, so this takes the host's
  // next bidirectional stream.
  auto bi = co_await direct.accept_bi();
  if (!bi) {
    log::warn(log::target::core, "viewer: accept_bi for direct audio failed; staying on relay audio",
              {log::field("error", bi.error().to_string())});
    co_return;
  }
  log::info(log::target::core, "viewer: direct audio stream accepted; reading audio on direct");
  // The send half is never written; holding it keeps the host's stream from being stopped.
  transport::QuicSendStream unused_send = std::move(bi->send);
  co_await audio_reader_task(std::move(event_sink), "direct", std::move(key),
                             std::make_unique<transport::QuicRecvStream>(std::move(bi->recv)));
}

}  // namespace pv::viewer_core
