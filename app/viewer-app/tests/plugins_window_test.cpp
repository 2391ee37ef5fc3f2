// The modules reached from a page of the application in the real window (GTK and WebKitGTK on a
// virtual display, through shell_run_desktop.sh): folders, text files, full screen and maximize on
// the real window, the application's names, and a refused call, each through the page's bridge.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/managed_state.h"
#include "pv/viewer_app/plugins/plugins.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/gtk_shell.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace pv::viewer_app::plugins {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pumps the default GLib main context on this thread until `done` returns true, so web view
// callbacks and signal hooks run while the test waits. `done` is checked before each iteration, so
// a condition that is already true returns at once. The test sleeps 1 ms only when an iteration
// dispatched nothing, which keeps an idle wait from spinning. It returns false once `limit` has
// passed with `done` still false.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test gets its own shell with every plugin from make_plugins, a real main window and a
// temporary directory. The fake dialogs and opener are shared with the plugins, so a test can read
// what they recorded.
class PluginsInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two test processes running at once in separate directories.
    dir_ = fs::temp_directory_path() / ("pv-plugins-window-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The context lives on the heap in a member, so its address stays fixed while the built shell
    // uses it.
    context_ = std::make_unique<shell::AppContext>(shell::build_app_context());
    shell::ShellBuilder builder;
    builder.web_extensions(PV_WEB_EXTENSIONS_DIR);
    PluginServices services;
    // Copies of the shared pointers go to the plugins; the fixture keeps its own to inspect the
    // fakes afterwards.
    services.dialogs = dialogs_;
    services.opener = opener_;
    for (auto& p : make_plugins(std::move(services))) builder.plugin(std::move(p));
    auto built = builder.build(*context_);
    // A fatal failure here stops SetUp, and gtest then skips the test body.
    ASSERT_TRUE(built) << built.error().to_string();
    shell_ = std::move(*built);
    // The router gets the managed state and the async runtime before the window exists, so they
    // are in place before the page can issue its first command.
    shell_->router().set_core(&managed_, &runtime_);
    shell_->set_frame_server_port(0);  // no frame server here
    ASSERT_TRUE(shell_->create_main_window());
    // js() returns compact JSON, so a string result compares as the quoted text. Until the page's
    // script has defined the bridge object, invoke would throw inside the page.
    ASSERT_TRUE(spin_until([&] { return js("return typeof window.__PV_INTERNALS__;") == R"("object")"; }));
  }
  void TearDown() override {
    // The runtime stops first and the shell and its window go next. The directory is removed last
    // through the error_code overload, so a failed removal does not throw out of teardown.
    runtime_.shutdown();
    shell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `body` as an async function in the page; the compact JSON of its result, or
  // "exception: <text>".
  std::string js(const std::string& body) {
    // Outcome is shared between this frame and the callback. If the wait times out and js returns,
    // the callback can still run later, and the heap copy of the shared pointer it owns keeps
    // Outcome alive until then.
    struct Outcome {
      bool done = false;
      std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    // The body runs as the body of an async function with no arguments, world, source URI or
    // cancellable. That allows `await`, and whatever it `return`s is the result.
    webkit_web_view_call_async_javascript_function(
        static_cast<WebKitWebView*>(shell_->web_view()), body.c_str(), static_cast<gssize>(body.size()), nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership of the heap-allocated shared pointer passed as user data, so it is
          // deleted on every path out of the callback.
          std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            // undefined has no JSON form, so it is spelled out. Any other value goes through
            // jsc_value_to_json with indent 0, giving compact text: the object {ok: null} becomes
            // {"ok":null}. A null result from the conversion is stored as "null".
            char* text = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            (*out)->text = text != nullptr ? text : "null";
            g_free(text);
            g_object_unref(value);
          } else {
            (*out)->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    // The default limit is 30 s. The callback may still arrive after this return, and the shared
    // Outcome covers that case.
    if (!spin_until([&] { return outcome->done; })) return "exception: timeout";
    return outcome->text;
  }

  // invoke(cmd, args) in the page: {"ok": value} or {"err": text}.
  std::string invoke(const std::string& cmd, const std::string& args_json = "{}") {
    // The command is JSON-encoded into a string literal, while args_json is inserted as it stands,
    // so it must be a valid JavaScript expression. A rejection is caught and turned into
    // String(e), so tests compare error text. For example, invoke("plugin:app|name") runs
    // invoke("plugin:app|name", {}) inside the try.
    return js("try { return {ok: await window.__PV_INTERNALS__.invoke(" + json::to_json(cmd) + ", " + args_json +
              ")}; } catch (e) { return {err: String(e)}; }");
  }

  fs::path dir_;
  std::unique_ptr<shell::AppContext> context_;
  // The fakes are built at construction, before SetUp hands them to the plugins.
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  bridge::ManagedState managed_;
  bridge::AsyncRuntime runtime_;
  std::unique_ptr<shell::GtkShell> shell_;
};

// Covers the application's version and name, path resolution, a round trip through the file
// module, the opener allowing one URL and refusing another, and a window call refused by the
// access list.
TEST_F(PluginsInWindow, PageReachesTheModules) {
  EXPECT_EQ(invoke("plugin:app|version"), R"({"ok":"0.7.1"})");
  EXPECT_EQ(invoke("plugin:app|name"), R"({"ok":"Pellwick Viewer"})");

  // The path check runs only when XDG_DATA_HOME is set to an absolute path, because the expected
  // answer is built from it: that directory, the application's directory and the file name joined
  // by slashes.
  const std::string data_home = std::getenv("XDG_DATA_HOME") != nullptr ? std::getenv("XDG_DATA_HOME") : "";
  if (!data_home.empty() && data_home.front() == '/') {
    EXPECT_EQ(invoke("plugin:path|resolve_directory", R"({"directory": 14, "path": "transfers.json"})"),
              R"({"ok":)" + json::to_json(data_home + "/com.pellwick.viewer/transfers.json") + "}");
  }
  const std::string file = (dir_ / ".manifest" / "transfers.json").string();
  // A recursive mkdir creates .manifest under the test directory. Successful file calls answer
  // null.
  EXPECT_EQ(invoke("plugin:fs|mkdir", R"({"path": )" + json::to_json((dir_ / ".manifest").string()) +
                                          R"(, "options": {"recursive": true}})"),
            R"({"ok":null})");
  // The data is JSON text escaped inside the JSON arguments, and the read returns exactly that
  // string.
  EXPECT_EQ(invoke("plugin:fs|write_text_file", R"({"path": )" + json::to_json(file) + R"(, "data": "{\"version\":1}"})"),
            R"({"ok":null})");
  EXPECT_EQ(invoke("plugin:fs|read_text_file", R"({"path": )" + json::to_json(file) + "}"),
            R"({"ok":"{\"version\":1}"})");
  EXPECT_EQ(invoke("plugin:fs|exists", R"({"path": )" + json::to_json(file) + "}"), R"({"ok":true})");

  // The file URL is refused with a message naming it. The https URL reaches the fake opener, whose
  // record holds only that one URL, which shows the refused call never got to it.
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url": "file:///etc/passwd"})"),
            R"({"err":"Not allowed to open url file:///etc/passwd"})");
  EXPECT_EQ(invoke("plugin:opener|open_url", R"({"url": "https://pellwick.example/terms"})"), R"({"ok":null})");
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://pellwick.example/terms"});
  // The refusal comes from the access list before the window module is reached.
  EXPECT_EQ(invoke("plugin:window|minimize", R"({"label": "main"})"),
            R"({"err":"Command plugin:window|minimize not allowed by ACL"})");
}

// Bytes between the page and the file module: a write of a typed array's view, reads of parts of
// it after a seek, and a whole-file read, through the web-process module's shared memory (each
// such call is one user message to the view), with the file's bytes checked on disk.
TEST_F(PluginsInWindow, BinaryCallsCarryBytesThroughSharedMemory) {
  // Counts the user messages named pv-binary-call received by any web view. The hook sees the view
  // in params[0] and the message in params[1], and returning TRUE keeps the hook installed for
  // later emissions.
  struct Counter {
    static gboolean count(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
      auto* self = static_cast<Counter*>(data);
      if (G_VALUE_HOLDS(&params[1], WEBKIT_TYPE_USER_MESSAGE)) {
        const char* name = webkit_user_message_get_name(WEBKIT_USER_MESSAGE(g_value_get_object(&params[1])));
        if (name != nullptr && std::string(name) == "pv-binary-call") ++self->calls;
      }
      return TRUE;
    }
    int calls = 0;
  } counter;
  const guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
  // The hook is added just before the script runs and removed just after, so only this script's
  // messages are counted.
  const gulong hook = g_signal_add_emission_hook(signal, 0, &Counter::count, &counter, nullptr);

  const std::string file = (dir_ / "bytes.bin").string();
  // The script writes bytes 1000..200999 of a patterned 300000-byte buffer, which is a 200000-byte
  // file. It seeks to 199990 and writes 12 bytes, growing the file to 200002. After a seek to
  // 199980, a 100-byte read returns only the 22 bytes to the end, and the next read returns 0. The
  // handle is then closed, the whole file is read, and a read on the closed handle is refused with
  // its id.
  const std::string out = js(R"(
    const I = window.__PV_INTERNALS__;
    const path = )" + json::to_json(file) + R"(;
    const all = new Uint8Array(300000);
    for (let i = 0; i < all.length; i++) all[i] = (i * 31 + 7) & 255;
    // Only the middle of the buffer is the file's content.
    const part = all.subarray(1000, 201000);
    await I.invoke('plugin:fs|write_file', part, {headers: {path}});
    const rid = await I.invoke('plugin:fs|open', {path, options: {read: true, write: true}});
    await I.invoke('plugin:fs|seek', {rid, offset: 199990, whence: 0});
    const wrote = await I.invoke('plugin:fs|write', new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]), {headers: {rid}});
    await I.invoke('plugin:fs|seek', {rid, offset: 199980, whence: 0});
    const tail = new Uint8Array(await I.invoke('plugin:fs|read', {rid, len: 100}));
    const end = new Uint8Array(await I.invoke('plugin:fs|read', {rid, len: 100}));
    await I.invoke('plugin:resources|close', {rid});
    const whole = new Uint8Array(await I.invoke('plugin:fs|read_file', {path}));
    let same = whole.length === 200002;
    for (let i = 0; same && i < 199990; i++) same = whole[i] === part[i];
    let refused;
    try { await I.invoke('plugin:fs|read', {rid, len: 1}); } catch (e) { refused = e; }
    // [count written, the bytes from 199980, the read at the end, whole file right, refusal right]
    return [wrote, Array.from(tail), end.length, same, refused === 'unknown file handle ' + rid];
  )");
  g_signal_remove_emission_hook(signal, hook);

  // The file: the middle of the page's buffer, with 12 bytes written over and past its end.
  std::vector<std::uint8_t> expected;
  // Byte i of the page's buffer is (i*31+7)&255, so the file's first byte is (1000*31+7)&255 = 31.
  for (int i = 1000; i < 201000; ++i) expected.push_back(static_cast<std::uint8_t>((i * 31 + 7) & 255));
  // Growing to 200002 adds two bytes, which the loop below overwrites: the 12 written bytes fill
  // 199990..200001, two of them past the old end.
  expected.resize(200002);
  for (int i = 0; i < 12; ++i) expected[199990 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  // Builds the compact JSON array of bytes 199980..200001 (22 values: ten from the pattern, then 1
  // to 12), the same form as Array.from(tail) in the page.
  std::string tail = "[";
  for (std::size_t i = 199980; i < expected.size(); ++i) tail += (tail.size() > 1 ? "," : "") + std::to_string(expected[i]);
  tail += "]";
  // [bytes written, the tail, length of the read at the end, whole-file match, refusal text
  // match].
  EXPECT_EQ(out, "[12," + tail + ",0,true,true]");
  std::ifstream in(file, std::ios::binary);
  // Reads the file back from disk, independent of the module.
  const std::vector<std::uint8_t> on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, expected);
  // write_file, write, both reads, read_file and the refused read took the binary path.
  EXPECT_EQ(counter.calls, 6);
}

// The window state itself changes only where a window manager carries the request out (the
// virtual display has none: see the test under a window manager below); here the calls reach the
// real window and answer.
TEST_F(PluginsInWindow, FullScreenAndMaximizeReachTheRealWindow) {
  // A fresh window is neither full screen nor maximized. Without a window manager, the set calls
  // below answer null while these answers stay as they were.
  EXPECT_EQ(invoke("plugin:window|is_fullscreen", R"({"label": "main"})"), R"({"ok":false})");
  EXPECT_EQ(invoke("plugin:window|is_maximized", R"({"label": "main"})"), R"({"ok":false})");
  EXPECT_EQ(invoke("plugin:window|set_fullscreen", R"({"label": "main", "value": true})"), R"({"ok":null})");
  EXPECT_EQ(invoke("plugin:window|set_fullscreen", R"({"label": "main", "value": false})"), R"({"ok":null})");
  EXPECT_EQ(invoke("plugin:window|maximize", R"({"label": "main"})"), R"({"ok":null})");
  // Leaving out `value` is an argument error naming the key, raised before the window is touched.
  EXPECT_EQ(invoke("plugin:window|set_fullscreen", R"({"label": "main"})"),
            R"({"err":"invalid args `value` for command `set_fullscreen`: command set_fullscreen missing required key value"})");
  EXPECT_EQ(invoke("plugin:window|title", R"({"label": "main"})"), R"({"ok":"Pellwick Viewer"})");
  // inner_size answers an object with width and height, and both must be positive.
  auto size = json::parse(invoke("plugin:window|inner_size", R"({"label": "main"})"));
  ASSERT_TRUE(size && size->find("ok") != nullptr) << "no size";
  EXPECT_GT(size->find("ok")->find("width")->as_u64(), 0U);
  EXPECT_GT(size->find("ok")->find("height")->as_u64(), 0U);
}

// The window manager's own record of the window's state (_NET_WM_STATE on the toplevel), read
// from the X server rather than from GTK.
std::vector<std::string> window_manager_states(GtkWidget* window) {
  std::vector<std::string> out;
  // A widget that is not realized has no GdkWindow, and an empty list is returned.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return out;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long rest = 0;
  unsigned char* data = nullptr;
  // Reads up to 64 items of the property without deleting it. The items are accepted only when the
  // call succeeds and the property's type is ATOM.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &rest, &data) == Success &&
      data != nullptr && type == XA_ATOM) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    // Converts each atom to its name, so callers compare names such as _NET_WM_STATE_FULLSCREEN.
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, atoms[i]);
      if (name != nullptr) out.emplace_back(name);
      XFree(name);
    }
  }
  // The property data is freed whether or not its type matched.
  if (data != nullptr) XFree(data);
  return out;
}

bool has_state(const std::vector<std::string>& states, const std::string& state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Under a window manager (shell_run_desktop.sh --wm) the requests are carried out: the window
// manager reports the new state, and the window module's queries follow it.
TEST_F(PluginsInWindow, FullScreenAndMaximizeChangeTheWindowStateUnderAWindowManager) {
  // Only X11 has _NET_WM_STATE. The test waits up to 10 s for the fullscreen hint to be
  // advertised, which only a running window manager does.
  GdkScreen* screen = gdk_screen_get_default();
  ASSERT_TRUE(GDK_IS_X11_SCREEN(screen));
  ASSERT_TRUE(spin_until([&] { return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")); }, 10s))
      << "no window manager on this display (run under shell_run_desktop.sh --wm)";
  auto* window = static_cast<GtkWidget*>(shell_->gtk_window());
  // The window manager acts on a mapped window, so the steps wait for the window to be mapped.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window) != FALSE; }));

  // Each step: the call, then the window manager's state and the module's answer, until they agree.
  struct Step {
    const char* command;
    const char* args;
    // States that must appear in _NET_WM_STATE after the step.
    std::vector<std::string> present;
    // States that must be gone after the step.
    std::vector<std::string> absent;
    // The exact answers expected from the two queries once the state has settled.
    const char* is_fullscreen;
    const char* is_maximized;
  };
  // Each step starts from the state the one before left: full screen on, then off, then maximize,
  // then a toggle that unmaximizes and a second toggle that maximizes again.
  const Step steps[] = {
      {"plugin:window|set_fullscreen", R"({"label": "main", "value": true})", {"_NET_WM_STATE_FULLSCREEN"}, {},
       R"({"ok":true})", R"({"ok":false})"},
      {"plugin:window|set_fullscreen", R"({"label": "main", "value": false})", {}, {"_NET_WM_STATE_FULLSCREEN"},
       R"({"ok":false})", R"({"ok":false})"},
      {"plugin:window|maximize", R"({"label": "main"})",
       {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, {}, R"({"ok":false})", R"({"ok":true})"},
      {"plugin:window|internal_toggle_maximize", R"({"label": "main"})", {},
       {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, R"({"ok":false})", R"({"ok":false})"},
      {"plugin:window|internal_toggle_maximize", R"({"label": "main"})",
       {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, {}, R"({"ok":false})", R"({"ok":true})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " " + step.args);
    // The call answers null at once. The state change arrives later, from the window manager.
    ASSERT_EQ(invoke(step.command, step.args), R"({"ok":null})");
    // Polls for up to 15 s until the window manager's record and both module queries agree. Each
    // invoke pumps the main loop itself, so the state updates while polling.
    const bool agreed = spin_until(
        [&] {
          const auto states = window_manager_states(window);
          for (const auto& p : step.present) {
            if (!has_state(states, p)) return false;
          }
          for (const auto& a : step.absent) {
            if (has_state(states, a)) return false;
          }
          return invoke("plugin:window|is_fullscreen", R"({"label": "main"})") == step.is_fullscreen &&
                 invoke("plugin:window|is_maximized", R"({"label": "main"})") == step.is_maximized;
        },
        15s);
    // On a miss, the message shows the current window manager states and both answers, taken
    // afresh.
    std::string seen;
    for (const auto& state : window_manager_states(window)) seen += state + " ";
    EXPECT_TRUE(agreed) << "window manager states: " << seen
                        << "; is_fullscreen: " << invoke("plugin:window|is_fullscreen", R"({"label": "main"})")
                        << "; is_maximized: " << invoke("plugin:window|is_maximized", R"({"label": "main"})");
  }
}

}  // namespace
}  // namespace pv::viewer_app::plugins
