#include "pv/runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace pv::rt {

std::string JoinError::to_string() const {
  if (kind == Kind::kAborted) return "task was aborted";
  return "task failed: " + what;
}

namespace detail {

void TaskControl::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  // The signal and the cancellation handlers it reaches belong to the task's strand; emitting from here could race
  // with the task starting or finishing an operation on another thread.
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

JoinError TaskControl::error_from(const std::exception_ptr& e, bool aborted) {
  if (aborted) return JoinError{JoinError::Kind::kAborted, {}};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return JoinError{JoinError::Kind::kFailed, ex.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::kFailed, "unknown exception"};
  }
}

Executor task_strand(const Executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<Executor>>()) {
    return boost::asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return boost::asio::make_strand(s->get_inner_executor());
  }
  return boost::asio::make_strand(ex);
}

}  // namespace detail
}  // namespace pv::rt
