/*
 * Runs jobs on GLib's default main context and owns a thread that drives that context with a GTK
 * main loop. post queues a heap-held std::function as a one-shot idle source: run_job calls it
 * once, and free_job deletes it when the source is destroyed. GtkLoopThread::start initialises GTK
 * on a new thread and blocks until that thread reports whether it succeeded. The destructor quits
 * the loop from inside and joins the thread.
 */
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pv/clipboard/main_thread.h"

namespace pv::clipboard {

namespace {

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class DefaultContextMainThread final : public MainThread {
 public:
  void post(std::function<void()> job) override {
    GSource* source = g_idle_source_new();
    // Ahead of redraws and other idle work: a clipboard caller is waiting with a deadline.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new std::function<void()>(std::move(job)), free_job);
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference after attach, so this one is dropped.
    g_source_unref(source);
  }
  // True only on the thread that owns the default context, which is the loop thread while
  // g_main_loop_run runs.
  [[nodiscard]] bool is_current() const override { return g_main_context_is_owner(g_main_context_default()) != 0; }
};

}  // namespace

std::shared_ptr<MainThread> default_context_main_thread() { return std::make_shared<DefaultContextMainThread>(); }

struct GtkLoopThread::State {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // guarded by mu
  bool ok = false;       // guarded by mu
  // Written by the loop thread before it publishes started under mu, and read elsewhere only after
  // started is seen.
  GMainLoop* loop = nullptr;
  std::thread thread;
};

Result<std::unique_ptr<GtkLoopThread>> GtkLoopThread::start() {
  auto state = std::make_shared<State>();
  state->thread = std::thread([state] {
    const bool ok = gtk_init_check(nullptr, nullptr) != 0;
    if (ok) state->loop = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard lock(state->mu);
      state->started = true;
      state->ok = ok;
    }
    state->cv.notify_all();
    if (!ok) return;
    g_main_loop_run(state->loop);
    g_main_loop_unref(state->loop);
  });
  bool ok = false;
  {
    std::unique_lock lock(state->mu);
    // Waits only until gtk_init_check has been tried; the loop itself may not be running yet.
    state->cv.wait(lock, [&] { return state->started; });
    ok = state->ok;
  }
  if (!ok) {
    // On failure the thread has already returned, so the join does not block.
    state->thread.join();
    return fail("cannot open the display");
  }
  std::unique_ptr<GtkLoopThread> out(new GtkLoopThread());
  out->state_ = std::move(state);
  out->main_thread_ = default_context_main_thread();
  return out;
}

GtkLoopThread::~GtkLoopThread() {
  // Quit from inside the loop: a quit issued before the loop had started running would be lost.
  main_thread_->post([loop = state_->loop] { g_main_loop_quit(loop); });
  state_->thread.join();
}

}  // namespace pv::clipboard
