#pragma once
// What the window shell's own files share: the shell's GTK and WebKit objects (gtk_shell.cpp), the
// window "main" (main_window.cpp), and the state of the bridge's road to and from the page
// (script_messages.cpp).
//
// Everything here is used on the GTK main thread, except `alive` and `drain_scheduled`, which the
// router's wake and the page's answers read from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "main_window.h"
#include "pv/base/unique_fd.h"
#include "pv/viewer_app/shell/gtk_shell.h"
#include "pv/viewer_app/shell/status_notifier_tray.h"

namespace pv::viewer_app::shell {

struct GtkShell::Impl {
  // Callbacks that may arrive after the shell has gone (GTK idle sources, finished evaluations)
  // find it through this and do nothing once it is null.
  struct Alive {
    GtkShell* shell;                    // main thread
    const std::thread::id main_thread;  // the thread that runs the GTK loop
  };
  std::shared_ptr<Alive> alive;
  std::atomic<bool> drain_scheduled{false};
  int in_flight = 0;                    // evaluate_javascript calls under way, of the ordered lane
  int bulk_in_flight = 0;               // of the bulk lane
  bool bulk_road_refused = false;       // no web-process module heard a bulk message
  std::vector<UniqueFd> bulk_memories;  // shared memory kept for the next bulk messages
  gint64 big_bytes_at = 0;              // when a call last brought a file's bytes (monotonic µs)
  bool trim_armed = false;              // a trim waits for those calls to stop

  // The calls the page is still owed an answer, by number, each with what sends it: WebKit's
  // objects for the reply live here, on the main thread, whatever thread the answer comes from
  // (ScriptMessages::owe).
  std::uint64_t next_owed = 1;
  std::unordered_map<std::uint64_t, std::function<void(const bridge::Answer&)>> owed;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<MainWindow> main_window;
  std::unique_ptr<StatusNotifierTray> tray;
  bool loop_running = false;
  // The pages' Content-Security-Policy header, once the frame server's port is known (empty: no
  // policy); until then HTML pages wait in `held_pages` (each holds a reference).
  std::optional<std::string> page_policy;
  std::vector<WebKitURISchemeRequest*> held_pages;
};

// The road between the page and the router: the page's script messages (with their replies) and
// the web-process module's binary calls come in, and the router's queue goes out to the page by
// evaluate_javascript.
struct GtkShell::ScriptMessages {
  // The router's wake: from any thread, schedules one drain of its queue on the main thread.
  static std::function<void()> wake(Impl& impl);
  // The content manager that injects the page-side bridge script into the application's pages and
  // hears its messages.
  static Result<WebKitUserContentManager*> create_content(GtkShell& shell);
  // The binary calls that reach `view` from the web-process module.
  static void connect_binary_calls(GtkShell& shell, WebKitWebView* view);
  // Keeps `send`, which holds WebKit's objects for one reply, on the main thread, and gives the
  // call an answer that may be given, copied and dropped on any thread: it carries the call's
  // number alone, and sends on the main thread.
  static std::function<void(bridge::Answer)> owe(Impl& impl, std::function<void(const bridge::Answer&)> send);
  // Answers what the page is still owed, as the shell goes.
  static void settle_owed(Impl& impl);
  // Sends the answer owed under `number` (on the main thread: from any other, by way of it).
  static void answer_owed(const std::weak_ptr<Impl::Alive>& alive, std::uint64_t number, bridge::Answer answer);

  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  // A call brought a file's bytes: once such calls have stopped for a while, the allocator gives
  // back what the transfer's buffers left in its arenas.
  static void note_big_bytes(Impl& impl);
  static gboolean trim_when_quiet(gpointer data);
};

// A string GLib allocated, as a std::string (empty for null), freed.
std::string take_string(char* s);
// A monitor in physical pixels.
Monitor to_monitor(GdkMonitor* m);

}  // namespace pv::viewer_app::shell
