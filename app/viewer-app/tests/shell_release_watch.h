#pragma once
// Which thread releases the script engine's objects and WebKit's replies in the test process. The
// window shell may get an answer on any thread, but JavaScriptCore's contexts and values and
// WebKit's replies belong to the GTK main thread: released anywhere else, they are torn down there
// while the main thread may be using them (the race behind a crash inside JavaScriptCore).
//
// shell_release_watch.cpp defines g_object_unref and webkit_script_message_reply_unref for the
// whole test process; each counts, then hands over to the library's own.

namespace pv::viewer_app::shell::testing {

// Counts from now on, the calling thread being the main thread.
void watch_releases();
// Script contexts, script values, script machines, WebKit user messages and script message
// replies released on another thread since watch_releases().
int releases_off_main();

}  // namespace pv::viewer_app::shell::testing
