#pragma once
// Runs an operation's body on the endpoint's strand for a caller on another executor, with the
// caller's cancellation carried over safely.
//
// The obvious `co_await co_spawn(strand, body, use_awaitable)` is not safe to cancel in Boost
// 1.81: co_spawn's cancellation handler dispatches a lambda holding a raw pointer to its own
// signal to the strand, and when the body completes on the strand before that lambda runs, the
// signal is gone (a use-after-free; asio issues 1332 and 1400). Here the caller's cancellation is
// posted to the strand through shared state, and emitted there only while the body still runs;
// co_spawn's own handler then runs inline on the strand, so it never outlives its signal.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pv::transport::detail {

struct StrandCancelBridge {
  boost::asio::cancellation_signal signal;  // strand only
  bool done = false;                        // strand only: the body has returned
};

template <class T>
boost::asio::awaitable<std::optional<T>> run_marking_done(std::shared_ptr<StrandCancelBridge> bridge,
                                                          boost::asio::awaitable<T> body) {
  try {
    std::optional<T> out(co_await std::move(body));
    bridge->done = true;
    co_return out;
  } catch (...) {
    bridge->done = true;
    throw;
  }
}

template <class Strand, class T>
struct OnStrandInit {
  Strand strand;

  template <class Handler>
  void operator()(Handler&& handler, boost::asio::awaitable<T> body) const {
    namespace asio = boost::asio;
    auto bridge = std::make_shared<StrandCancelBridge>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([bridge, s = strand](asio::cancellation_type type) {
        asio::post(s, [bridge, type] {
          if (!bridge->done) bridge->signal.emit(type);
        });
      });
    }
    auto caller_ex = asio::get_associated_executor(handler);
    auto done = [bridge, caller_ex, h = std::forward<Handler>(handler)](std::exception_ptr e,
                                                                       std::optional<T> value) mutable {
      // On the strand; the caller resumes on its own executor.
      asio::dispatch(caller_ex, [h = std::move(h), e, v = std::move(value)]() mutable { std::move(h)(e, std::move(v)); });
    };
    asio::co_spawn(strand, run_marking_done<T>(bridge, std::move(body)),
                   asio::bind_cancellation_slot(bridge->signal.slot(), std::move(done)));
  }
};

// co_await on_strand(strand, body): the body's result, or operation_aborted when the caller was
// cancelled meanwhile (whatever the body made of the cancellation).
template <class Strand, class T>
boost::asio::awaitable<T> on_strand(Strand strand, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  // Named, not a temporary in the co_await expression: GCC 12 destroys such temporaries twice.
  OnStrandInit<Strand, T> init{std::move(strand)};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
      std::move(init), asio::use_awaitable, std::move(body));
  std::optional<T> r = co_await std::move(op);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*r);
}

}  // namespace pv::transport::detail
