#pragma once
// Biased select: wait on several waitables and resume with the first ready one in argument order.
//
//   auto r = co_await pv::rt::select(file_rx, input_rx, video_task, probe /* std::optional<Task<..>> */, stats);
//   switch (r.index()) { case 0: { std::optional<FileMsg>& m = std::get<0>(r); ... } ... }
//
// Each branch is a waitable taken by reference (it must outlive the wait), a pointer (nullptr disables the branch),
// or a std::optional of a waitable (disabled while empty); pv::rt::when(flag, w) disables by a flag. The result is a
// std::variant with one alternative per branch, in order, so use index() and std::get<I> (two branches may share a
// type). When several branches are ready, the earliest wins. Only the chosen branch consumes anything: an item that
// is ready on a losing branch, or arrives while the select is cancelled, stays where it is for the next wait.
// With every branch disabled the select waits until it is cancelled. A select that finds a branch ready returns
// without suspending; a loop that always finds work does not yield its thread.
//
// Use select (with an Interval or a one-shot as the timeout branch) rather than asio's `||` to race a receive:
// `||` may pick the other operation after the receive has already taken its item, and that item is then lost.
//
// A waitable W provides the select protocol, called only by the task that waits:
//   std::optional<Outcome> try_take();           // non-blocking; consumes only when it returns a value
//   detail::Watch watch(const std::shared_ptr<detail::Event>&);  // sets the event whenever W may be ready

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/detail/event.h"

namespace pv::rt {

template <class W>
concept Selectable = requires(W& w, const std::shared_ptr<detail::Event>& ev) {
  { w.try_take().has_value() } -> std::convertible_to<bool>;
  { w.watch(ev) } -> std::same_as<detail::Watch>;
};

// What a branch on W yields when chosen.
template <Selectable W>
using SelectOutcome = typename std::remove_cvref_t<decltype(std::declval<W&>().try_take())>::value_type;

// A branch that takes part only while `enabled` holds.
template <Selectable W>
W* when(bool enabled, W& w) {
  return enabled ? &w : nullptr;
}

namespace detail {

template <Selectable W>
W* as_branch(W& w) {
  return &w;
}
template <Selectable W>
W* as_branch(W* w) {
  return w;
}
template <Selectable W>
W* as_branch(std::optional<W>& w) {
  return w ? &*w : nullptr;
}

template <class Arg>
using BranchOf = std::remove_pointer_t<decltype(as_branch(std::declval<Arg&>()))>;

template <std::size_t I, class Out, class W>
bool try_branch(std::optional<Out>& out, W* w) {
  if (w == nullptr) return false;
  auto taken = w->try_take();
  if (!taken) return false;
  out.emplace(std::in_place_index<I>, std::move(*taken));
  return true;
}

// Polls the branches in order and stops at the first that yields.
template <class Out, class... Ws, std::size_t... I>
std::optional<Out> poll_in_order(std::index_sequence<I...>, Ws*... ws) {
  std::optional<Out> out;
  (void)(try_branch<I>(out, ws) || ...);
  return out;
}

template <class W>
Watch watch_branch(W* w, const std::shared_ptr<Event>& ev) {
  return w ? w->watch(ev) : Watch();
}

template <class... Ws>
boost::asio::awaitable<std::variant<SelectOutcome<Ws>...>> select_impl(Ws*... ws) {
  using Out = std::variant<SelectOutcome<Ws>...>;
  constexpr auto order = std::index_sequence_for<Ws...>{};
  // Fast path: something is already ready, no subscription needed.
  if (auto out = poll_in_order<Out>(order, ws...)) co_return std::move(*out);

  auto ex = co_await boost::asio::this_coro::executor;
  auto event = Event::create(ex);
  // Subscribe before polling again, so that a branch turning ready in between still sets the event.
  Watch watches[] = {watch_branch(ws, event)...};
  (void)watches;
  for (;;) {
    if (auto out = poll_in_order<Out>(order, ws...)) co_return std::move(*out);
    co_await event->async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace detail

template <class... Args>
requires(sizeof...(Args) >
         0) boost::asio::awaitable<std::variant<SelectOutcome<detail::BranchOf<Args>>...>> select(Args&&... args) {
  // A temporary waitable would die before the wait ends.
  static_assert(((std::is_lvalue_reference_v<Args> || std::is_pointer_v<std::remove_cvref_t<Args>>)&&...),
                "select branches must be lvalues, pointers or optionals that outlive the wait");
  return detail::select_impl(detail::as_branch(args)...);
}

}  // namespace pv::rt
