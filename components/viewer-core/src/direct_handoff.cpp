/*
 * Hands the direct connection's primary receive stream to the video reader at most once, and
 * accepts that stream within a time limit. On any failure accept_direct_primary closes the
 * connection and releases the hand-off, so the reader stops waiting. On success it returns the
 * stream's send half for the caller's input path.
 */
#include "pv/viewer_core/direct_handoff.h"

#include <memory>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/base/log.h"

namespace pv::viewer_core {

namespace asio = boost::asio;

Result<void> DirectHandoffKit::hand_over(DirectRecvStream recv) {
  // The sender is moved out and reset before sending, so a second call fails here even if this
  // send fails.
  if (!handoff_) return fail("direct hand-off already spent");
  auto sender = std::move(*handoff_);
  handoff_.reset();
  // An error here is what accept_direct_primary reports as the video task being gone.
  return std::move(sender).send(std::move(recv));
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The host's first stream on `direct`, or an error when the connection ends or `limit` passes.
// A stream that would arrive after the limit is of no use: the caller closes the connection.
asio::awaitable<Result<transport::BiStream>> accept_within(transport::QuicConnection& direct,
                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both operations and cancels whichever finishes second. Index 0 means
  // accept_bi finished first, with either its stream or its error.
  auto r = co_await (direct.accept_bi() || sleep_for(limit));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return fail(fmt::format("no stream from the host within {} ms", limit.count()));
}

}  // namespace

asio::awaitable<Result<transport::QuicSendStream>> accept_direct_primary(transport::QuicConnection& direct,
                                                                         DirectHandoffKit& kit,
                                                                         std::chrono::milliseconds accept_limit) {
  auto bi = co_await accept_within(direct, accept_limit);
  if (!bi) {
    const auto closed = direct.close_reason();
    // A peer-side application close is logged at info; any other failure is logged as a warning.
    if (closed && closed->kind == transport::CloseReason::Kind::application_closed) {
      log::info(log::target::core, "accept_bi on direct conn closed by peer (likely hole-punch race); staying on relay",
                {log::field("error", bi.error().to_string())});
    } else {
      log::warn(log::target::core, "accept_bi on direct conn failed; staying on relay",
                {log::field("error", bi.error().to_string())});
    }
    // Closing here and releasing the hand-off means no waiter is left behind when the caller stays
    // on the relay.
    direct.close(0, "accept_bi failed");
    kit.release_handoff();
    co_return fail(std::move(bi.error()).context("accept_bi on direct conn"));
  }
  log::info(log::target::core, "viewer: direct bidi accepted; migrating");
  auto handed = kit.hand_over(std::make_unique<transport::QuicRecvStream>(std::move(bi->recv)));
  if (!handed) {
    log::warn(log::target::core, "viewer: video task gone before we could hand off direct_recv");
    direct.close(0, "video task gone");
    co_return fail(std::move(handed.error()).context("hand off direct_recv"));
  }
  co_return std::move(bi->send);
}

}  // namespace pv::viewer_core
