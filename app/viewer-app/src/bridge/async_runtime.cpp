#include "pv/viewer_app/bridge/async_runtime.h"

#include <algorithm>

namespace pv::viewer_app::bridge {

namespace {
unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}
}  // namespace

AsyncRuntime::AsyncRuntime(RuntimeOptions options)
    : work_(boost::asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)) {
  const unsigned n = worker_count(options.worker_threads);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  if (shut_down_.exchange(true)) return;
  stop_.request_stop();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  // A blocking job under way sees the stop and ends soon; queued jobs are dropped.
  blocking_.stop();
  blocking_.join();
}

}  // namespace pv::viewer_app::bridge
