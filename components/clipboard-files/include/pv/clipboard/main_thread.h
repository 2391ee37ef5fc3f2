#pragma once
// The thread that owns GTK: every GTK call of the clipboard runs there. In the application that is
// the thread running the GTK main loop on GLib's default main context; viewer-harness and the tests
// run such a loop on a thread of their own (GtkLoopThread below).

#include <functional>
#include <memory>

#include "pv/base/error.h"

namespace pv::clipboard {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `job` to run on the main thread; returns at once. A job that never runs (the loop has
  // ended) is destroyed unrun.
  virtual void post(std::function<void()> job) = 0;
  // True on the main thread itself, where a caller must not wait for a posted job.
  [[nodiscard]] virtual bool is_current() const = 0;
};

// Jobs go to GLib's default main context as idle sources (never run inline, whatever thread
// posts); is_current() is "owns the default context". What the application's GTK loop uses.
std::shared_ptr<MainThread> default_context_main_thread();

// A GTK main loop on a thread of its own, over GLib's default main context, for processes whose
// main thread is busy elsewhere (viewer-harness reads its input there) and for tests. Initialises
// GTK on that thread; at most one per process, and never beside another loop on the default
// context.
class GtkLoopThread {
 public:
  // Starts the thread and waits until GTK is up. Errors: "cannot open the display" (GTK could not
  // initialise: no DISPLAY or WAYLAND_DISPLAY, or the server refused).
  static Result<std::unique_ptr<GtkLoopThread>> start();
  // Quits the loop and joins the thread.
  ~GtkLoopThread();
  GtkLoopThread(const GtkLoopThread&) = delete;
  GtkLoopThread& operator=(const GtkLoopThread&) = delete;

  [[nodiscard]] std::shared_ptr<MainThread> main_thread() const { return main_thread_; }

 private:
  GtkLoopThread() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<MainThread> main_thread_;
};

}  // namespace pv::clipboard
