#pragma once
// The media pipeline's threads ("native-decode", "native-encode"): named, joinable, and on stacks
// of 2 MiB. Decoding and encoding keep their buffers on the heap, and every session with native
// decoding holds two of these threads, so the default 8 MiB would only reserve address space.

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pv::viewer_app {

inline constexpr std::size_t media_thread_stack_bytes = 2u * 1024 * 1024;

class MediaThread {
 public:
  MediaThread() = default;
  // Starts `body` (moved in; it may own what cannot be copied) on a new thread named `name` (the
  // system keeps 15 characters). Throws std::system_error when the thread cannot be created, as
  // std::thread does; `body` is then destroyed unrun.
  template <class F>
  MediaThread(std::string name, F body) {
    start(std::move(name), std::make_unique<Body<F>>(std::move(body)));
  }
  MediaThread(MediaThread&& other) noexcept;
  MediaThread& operator=(MediaThread&& other) noexcept;
  MediaThread(const MediaThread&) = delete;
  MediaThread& operator=(const MediaThread&) = delete;
  // A thread nobody joined ends the process, as with std::thread.
  ~MediaThread();

  [[nodiscard]] bool joinable() const { return thread_.has_value(); }
  void join();

 private:
  struct BodyBase {
    virtual ~BodyBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : BodyBase {
    explicit Body(F f) : body(std::move(f)) {}
    void run() override { body(); }
    F body;
  };
  void start(std::string name, std::unique_ptr<BodyBase> body);

  std::optional<pthread_t> thread_;
};

}  // namespace pv::viewer_app
