#include "pv/viewer_app/bridge/invocation.h"

namespace pv::viewer_app::bridge {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The reply being replaced still owes its page an answer.
    if (sink_) sink_(tl::unexpected(std::string(cancelled_text)));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_(tl::unexpected(std::string(cancelled_text)));
}

void Reply::answer(Answer a) {
  if (!sink_) return;
  // Cleared before the call, so a sink that throws or re-enters cannot answer twice.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(a));
}

}  // namespace pv::viewer_app::bridge
