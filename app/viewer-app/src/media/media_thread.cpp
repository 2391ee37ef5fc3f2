/*
 * Runs a body on a pthread with media_thread_stack_bytes of stack and a thread name. A MediaThread
 * that still holds a thread must be joined before it is destroyed or assigned over, or the process
 * ends through std::terminate. join on an empty one throws invalid_argument.
 */
#include "pv/viewer_app/media/media_thread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace pv::viewer_app {

void MediaThread::start(std::string name, std::unique_ptr<BodyBase> body) {
  struct Start {
    std::string name;
    std::unique_ptr<BodyBase> body;
  };
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  // The lambda captures nothing, so the unary + turns it into a plain function pointer for
  // pthread_create. It takes ownership of Start, so the name and body are freed when run returns.
  auto* thread_main = +[](void* arg) -> void* {
    std::unique_ptr<Start> owned(static_cast<Start*>(arg));
    // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut.
    pthread_setname_np(pthread_self(), owned->name.substr(0, 15).c_str());
    owned->body->run();
    return nullptr;
  };
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
  int rc = pthread_attr_setstacksize(&attr, media_thread_stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "create a media thread");
  // Released only after pthread_create has succeeded. On failure, start still owns the data and
  // frees it as the exception propagates.
  start.release();  // the thread owns it now
  thread_ = thread;
}

MediaThread::MediaThread(MediaThread&& other) noexcept : thread_(std::exchange(other.thread_, std::nullopt)) {}

MediaThread& MediaThread::operator=(MediaThread&& other) noexcept {
  if (this != &other) {
    if (thread_) std::terminate();
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

MediaThread::~MediaThread() {
  if (thread_) std::terminate();
}

void MediaThread::join() {
  if (!thread_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join a media thread");
  pthread_join(*thread_, nullptr);
  thread_.reset();
}

}  // namespace pv::viewer_app
