#pragma once
// The one waiting primitive the runtime kit is built on.
//
// Every waitable (channel receiver, bounded sender, one-shot receiver, task, interval) keeps its state under its own
// mutex and a list of Events to set whenever that state changes. A waiting task subscribes one Event to everything it
// waits on, re-checks, and then suspends on the Event. Because nothing is consumed until the task has woken and
// chosen what to take, a cancelled or losing wait never swallows an item.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace pv::rt {

// The executor every task and waitable of the kit runs on: the shared io_context (or a strand of it).
using Executor = boost::asio::any_io_executor;

namespace detail {

// A suspended waiter with its handler type erased. Owned by the Event it waits on.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Resumes the waiter through its own executor (never inline, so callers may hold locks).
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class PendingWaitImpl final : public PendingWait {
 public:
  PendingWaitImpl(Handler handler, const Executor& fallback)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler_, work_);
    boost::asio::post(ex, boost::asio::append(std::move(handler_), ec));
  }

 private:
  Handler handler_;
  // Keeps the context's run() going while a task sleeps here, as a pending socket operation would.
  Executor work_;
};

class EventService;

// A wake-up flag for one waiting task. set() may be called from any thread; async_wait() is called by the owning
// task only, one wait at a time. Auto-reset: a wait consumes a set flag, and a set() with nobody waiting is kept for
// the next wait. A wait supports per-operation cancellation of every type (it consumes nothing).
class Event : public std::enable_shared_from_this<Event> {
  struct Private {};

 public:
  static std::shared_ptr<Event> create(const Executor& ex);

  Event(Private, const Executor& ex, EventService& service);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();

  // Completes with success once set, or with operation_aborted when cancelled through the handler's slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          // Installed before the waiter becomes visible to set(): once stored, another thread may resume the
          // waiter, whose resumption clears the slot.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<Canceller>(std::weak_ptr<Event>(self));
          self->store(std::make_unique<PendingWaitImpl<Handler>>(std::move(handler), self->executor_));
        },
        token);
  }

 private:
  friend class EventService;

  struct Canceller {
    // Spelled out: clang before 16 has no parenthesised aggregate initialisation, which emplace uses.
    explicit Canceller(std::weak_ptr<Event> e) : event(std::move(e)) {}
    std::weak_ptr<Event> event;
    void operator()(boost::asio::cancellation_type_t) const {
      if (auto e = event.lock()) e->cancel();
    }
  };

  void store(std::unique_ptr<PendingWait> waiter);
  void cancel();
  // Called at context shutdown: hands over the waiter, to be destroyed rather than resumed.
  std::unique_ptr<PendingWait> abandon();

  const Executor executor_;
  EventService& service_;
  std::mutex mu_;
  bool set_ = false;                     // guarded by mu_
  std::unique_ptr<PendingWait> waiter_;  // guarded by mu_
};

// Per execution context registry of live Events. At context shutdown it destroys the waiters still suspended on
// them: a waiter owns its coroutine frame, which owns the Event, so without this the frames would leak.
class EventService final : public boost::asio::execution_context::service {
 public:
  using key_type = EventService;
  static inline boost::asio::execution_context::id id;

  explicit EventService(boost::asio::execution_context& ctx);

  void add(Event* e, std::weak_ptr<Event> weak);
  void remove(Event* e);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_map<Event*, std::weak_ptr<Event>> events_;  // guarded by mu_
};

// The subscribers of one waitable. Not locked itself: guarded by the waitable's own mutex.
class WatchList {
 public:
  void add(std::shared_ptr<Event> e) { events_.push_back(std::move(e)); }
  void remove(const Event* e);
  void notify_all() const {
    for (const auto& e : events_) e->set();
  }

 private:
  std::vector<std::shared_ptr<Event>> events_;
};

// A subscription that ends when this object is destroyed. Move-only.
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::function<void()> undo) : undo_(std::move(undo)) {}
  Watch(Watch&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      reset();
      undo_ = std::exchange(other.undo_, nullptr);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { reset(); }

 private:
  void reset() {
    if (undo_) std::exchange(undo_, nullptr)();
  }
  std::function<void()> undo_;
};

// Subscribes `ev` to the list `member` of a shared waitable state that has a `mu` mutex.
template <class State>
Watch watch_state(const std::shared_ptr<State>& state, WatchList State::*member, const std::shared_ptr<Event>& ev) {
  {
    std::lock_guard lock(state->mu);
    (state.get()->*member).add(ev);
  }
  return Watch([state, member, raw = ev.get()] {
    std::lock_guard lock(state->mu);
    (state.get()->*member).remove(raw);
  });
}

}  // namespace detail
}  // namespace pv::rt
