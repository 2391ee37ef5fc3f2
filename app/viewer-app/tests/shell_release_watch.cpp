/*
 * Stands in for two release functions for the whole test process. Each counts a release made on a
 * thread other than the one that called watch_releases(), but only for script contexts, values,
 * machines, WebKit user messages and script message replies, then hands the object to the next
 * definition, found with dlsym(RTLD_NEXT). watch_releases() writes the main thread id and resets
 * the count before it sets the flag with release order, so a thread that reads the flag set with
 * acquire also sees that id.
 */
#include "shell_release_watch.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

namespace {

std::thread::id main_thread;
std::atomic<bool> watching{false};
std::atomic<int> off_main{0};

bool off_main_now() { return watching.load(std::memory_order_acquire) && std::this_thread::get_id() != main_thread; }

// The library's own definition of what this file defines again.
template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace pv::viewer_app::shell::testing {

void watch_releases() {
  main_thread = std::this_thread::get_id();
  off_main = 0;
  watching.store(true, std::memory_order_release);
}

int releases_off_main() { return off_main.load(); }

}  // namespace pv::viewer_app::shell::testing

extern "C" void g_object_unref(gpointer object) {
  // Looked up once, on the first call; every call then forwards, whether or not it was counted.
  static const auto next = next_definition<void (*)(gpointer)>("g_object_unref");
  if (object != nullptr && off_main_now() &&
      (JSC_IS_CONTEXT(object) || JSC_IS_VALUE(object) || JSC_IS_VIRTUAL_MACHINE(object) ||
       WEBKIT_IS_USER_MESSAGE(object))) {
    ++off_main;
  }
  next(object);
}

extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  static const auto next = next_definition<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref");
  if (reply != nullptr && off_main_now()) ++off_main;
  next(reply);
}
