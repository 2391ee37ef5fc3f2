#pragma once
// Spawned tasks with join and abort handles.
//
//   pv::rt::Task<Result<void>> video = pv::rt::spawn(ex, video_reader_task(...));
//   guard.push_back(pv::rt::AbortOnDrop(video.abort_handle()));
//   pv::rt::JoinResult<Result<void>> r = co_await video.join();
//
// Each task runs on its own strand of the given executor, so tasks run in parallel on the io_context's threads
// while one task's code never runs on two threads at once. abort() may be called from any thread: it cancels the
// operation the task is suspended on (or, if the task is running, the next one it starts), which throws
// operation_aborted inside the task; the task then unwinds, releasing what its frame holds. A task aborted before its
// first turn on the strand never runs its body. Aborting is cooperative: a task that swallows the exception keeps
// running. Releasing a Task does not stop it; releasing an AbortOnDrop does.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include "pv/runtime/detail/event.h"
#include "pv/runtime/select.h"

namespace pv::rt {

// Why a joined task yields no result.
struct JoinError {
  enum class Kind {
    kAborted,  // abort() was requested and the task ended by unwinding
    kFailed,   // the task ended by an exception of its own, or its result was already taken
  };
  Kind kind;
  std::string what;  // the exception's text for kFailed

  [[nodiscard]] bool aborted() const { return kind == Kind::kAborted; }
  // "task was aborted" or "task failed: <what>".
  [[nodiscard]] std::string to_string() const;
};

template <class T>
using JoinResult = tl::expected<T, JoinError>;

namespace detail {

// The part of a task's state that does not depend on its result type.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(Executor strand) : strand_(std::move(strand)) {}

  void abort();  // any thread
  [[nodiscard]] bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  [[nodiscard]] bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Bound to the task's coroutine at spawn; the signal is only emitted on the task's strand.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const Executor& strand() const { return strand_; }

 protected:
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  static JoinError error_from(const std::exception_ptr& e, bool aborted);

 private:
  const Executor strand_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  boost::asio::cancellation_signal signal_;  // task's strand only
};

template <class T>
class TaskState final : public TaskControl {
 public:
  using TaskControl::TaskControl;

  // Runs on the task's strand, once.
  void finish(JoinResult<T> r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    mark_finished();
    watchers.notify_all();
  }
  void finish_by_exception(const std::exception_ptr& e) { finish(tl::unexpected(error_from(e, abort_requested()))); }

  std::mutex mu;
  std::optional<JoinResult<T>> result;  // guarded by mu; set by the task, moved out by the joiner
  bool taken = false;                   // guarded by mu
  WatchList watchers;                   // guarded by mu; joiners and selects waiting for the end
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> work) {
  // Start on a later turn of the task's strand, never inline inside spawn(): the spawner goes on undisturbed, and
  // a task aborted before that turn never runs its body.
  co_await boost::asio::post(boost::asio::use_awaitable);
  if (state->abort_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    state->finish(JoinResult<void>());
  } else {
    state->finish(JoinResult<T>(tl::in_place, co_await std::move(work)));
  }
}

// Keeps a callable (and so a lambda's captures) alive while the coroutine it returns runs.
template <class F>
auto invoke_and_await(F f) -> decltype(f()) {
  if constexpr (std::is_void_v<typename decltype(f())::value_type>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

// A new strand on the executor underneath `ex`, so that a task spawned from inside another task is not serialised
// with its parent.
Executor task_strand(const Executor& ex);

}  // namespace detail

// Requests the abort of a task. Copyable; usable from any thread; aborting a finished task does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  void abort() const {
    if (control_) control_->abort();
  }
  [[nodiscard]] bool is_finished() const { return !control_ || control_->finished(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// Aborts its task when released. Move-only.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(AbortHandle handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept : handle_(std::exchange(other.handle_, AbortHandle())) {}
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::exchange(other.handle_, AbortHandle());
    }
    return *this;
  }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { handle_.abort(); }

 private:
  AbortHandle handle_;
};

// The join handle of a spawned task. Move-only; join it (or select on it) from one task at a time. The result can
// be taken once; a second join reports kFailed.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Suspends until the task has ended and yields its result, or why there is none.
  boost::asio::awaitable<JoinResult<T>> join() { co_return std::get<0>(co_await select(*this)); }

  void abort() const { state_->abort(); }
  [[nodiscard]] AbortHandle abort_handle() const { return AbortHandle(state_); }
  [[nodiscard]] bool is_finished() const { return state_->finished(); }

  // Select protocol.
  std::optional<JoinResult<T>> try_take() {
    std::lock_guard lock(state_->mu);
    if (state_->taken) return JoinResult<T>(tl::unexpect, JoinError{JoinError::Kind::kFailed, "already joined"});
    if (!state_->result) return std::nullopt;
    state_->taken = true;
    return std::exchange(state_->result, std::nullopt);
  }
  detail::Watch watch(const std::shared_ptr<detail::Event>& ev) {
    return detail::watch_state(state_, &detail::TaskState<T>::watchers, ev);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` as a task on a new strand of `ex`.
template <class T>
Task<T> spawn(const Executor& ex, boost::asio::awaitable<T> work) {
  auto strand = detail::task_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  boost::asio::co_spawn(strand, detail::run_task<T>(state, std::move(work)),
                        boost::asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr e) {
                          // Runs on the task's strand; a normal end was recorded by run_task itself.
                          if (e) state->finish_by_exception(e);
                        }));
  return Task<T>(std::move(state));
}

// Starts `f()` as a task, keeping `f` (for a lambda, its captures) alive until the task ends.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(const Executor& ex, F f) { return spawn(ex, detail::invoke_and_await(std::move(f))); }

}  // namespace pv::rt
