/*
 * Implements a one-waiter latch. set() either resumes the stored waiter or records that a set
 * happened, and store() either parks a waiter or consumes that record and completes the waiter at
 * once. Each Event registers a weak reference with a per-context EventService so that shutdown can
 * reach waiters still parked.
 */
#include "pv/runtime/detail/event.h"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace pv::rt::detail {

std::shared_ptr<Event> Event::create(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  auto& service = boost::asio::use_service<EventService>(ctx);
  auto event = std::make_shared<Event>(Private{}, ex, service);
  // Keyed by raw pointer but held weakly; the destructor removes the same key, so the service
  // never keeps an Event alive.
  service.add(event.get(), event);
  return event;
}

Event::Event(Private, const Executor& ex, EventService& service) : executor_(ex), service_(service) {}

Event::~Event() { service_.remove(this); }

void Event::set() {
  std::unique_ptr<PendingWait> waiter;
  {
    std::lock_guard lock(mu_);
    // Several sets with no waiter collapse into one latched flag, so at most one later wait is
    // woken by them.
    if (waiter_) {
      waiter = std::move(waiter_);
    } else {
      set_ = true;
    }
  }
  // Completed after mu_ is released, so whatever the completion runs does not run under this
  // event's lock.
  if (waiter) waiter->complete({});
}

void Event::store(std::unique_ptr<PendingWait> waiter) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      waiter_ = std::move(waiter);
      return;
    }
    // This wait consumes the latched set; the next store parks unless another set arrives first.
    set_ = false;
  }
  waiter->complete({});
}

void Event::cancel() {
  std::unique_ptr<PendingWait> waiter;
  {
    std::lock_guard lock(mu_);
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(boost::asio::error::operation_aborted);
}

// Hands the parked waiter out without completing it; the caller decides when it is destroyed.
std::unique_ptr<PendingWait> Event::abandon() {
  std::lock_guard lock(mu_);
  return std::move(waiter_);
}

EventService::EventService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

void EventService::add(Event* e, std::weak_ptr<Event> weak) {
  std::lock_guard lock(mu_);
  events_.emplace(e, std::move(weak));
}

void EventService::remove(Event* e) {
  std::lock_guard lock(mu_);
  events_.erase(e);
}

void EventService::shutdown() {
  std::vector<std::shared_ptr<Event>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : events_) {
      // An Event that is mid-destruction fails to lock here and is skipped.
      if (auto e = weak.lock()) live.push_back(std::move(e));
    }
  }
  // Take every waiter first and destroy them after: a frame's destructors may set other Events, which then find
  // no waiter to resume. (Nothing runs handlers after shutdown, so no new wait can start.)
  std::vector<std::unique_ptr<PendingWait>> waiters;
  for (auto& e : live) {
    if (auto w = e->abandon()) waiters.push_back(std::move(w));
  }
  waiters.clear();
  live.clear();
}

void WatchList::remove(const Event* e) {
  // Only the first entry for e is erased.
  auto it = std::find_if(events_.begin(), events_.end(), [e](const auto& p) { return p.get() == e; });
  if (it != events_.end()) events_.erase(it);
}

}  // namespace pv::rt::detail
