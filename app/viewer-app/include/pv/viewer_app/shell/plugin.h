#pragma once
// A module of the window shell: the page reaches it with invoke("plugin:<module>|<command>", args).
//
// Routing. The shell receives every page call on the GTK main thread. An id without the
// "plugin:" prefix goes to the command dispatcher (the application's own commands need no grant).
// A "plugin:<module>|<command>" id is first checked against the grant table (grants.h): refused
// with "Command {id} not allowed by ACL" when no grant entry matches the calling window; then it
// goes to the Plugin registered under <module>. When no plugin has that name, or handle() returns
// false, the shell rejects the call with "Command {id} not found".
//
// The event module: the shell itself answers "plugin:event|listen" and "plugin:event|unlisten" (the
// listener registry is part of the bridge: it decides which page callbacks an emitted event runs).
// "plugin:event|emit" and "plugin:event|emit_to" belong to the event Plugin, which forwards to
// PluginContext::events.
//
// Arguments and answers.
// - invocation.body is the JSON value the page passed (an object with camelCase keys, as the
//   front end's src/lib/shell/ modules send them), or RawBody when the page passed an ArrayBuffer
//   or a typed array (binary writes): the bytes arrive unconverted, and the call's other values
//   come in PluginContext::headers (a JSON object; empty when the page gave none).
// - A per-call data channel argument (the page's Channel, serialised as "__CHANNEL__:<id>") is
//   turned into a bridge::DataChannel by invocation.channels(value); messages sent on it reach the
//   page's channel handler in order; send() fails once that page has reloaded or closed.
// - Answer exactly once through invocation.reply: resolve(json text) makes the page's promise
//   resolve with the parsed value ("null" for none); reject(text) makes it reject with that text as
//   a plain string. resolve_bytes() below answers with an ArrayBuffer instead of JSON.
// - handle() may answer before it returns, or keep the Reply (move it out of the invocation) and
//   answer later from any thread. A Reply dropped unanswered rejects with a cancellation text.
//
// Threads. handle() runs on the GTK main thread and must not block: file work, network work and
// anything slow goes to the blocking pool (bridge::run_blocking on context.runtime, or a task
// spawned on context.runtime.executor()) and answers from there. WindowControl and Desktop may be
// used only on the main thread. PluginContext itself lives for the handle() call only: a task that
// outlives it copies what it needs (the references it holds - runtime, events, resources, managed
// state - stay valid until the shell has shut the runtime down).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pv/base/error.h"
#include "pv/json/value.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/invocation.h"
#include "pv/viewer_app/bridge/managed_state.h"

namespace pv::viewer_app::shell {

// ---- Windows -------------------------------------------------------------------------------

// Physical pixels (logical size times the scale factor).
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  std::optional<std::string> name;  // the output's model or connector name, when the system gives one
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
  PhysicalSize work_area_size;  // the area not taken by panels
  PhysicalPosition work_area_position;
};

enum class Theme : std::uint8_t { light, dark };

// What a window reports about itself that does not change often.
struct WindowTraits {
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
};

// One window of the shell. Main thread only. Each operation fails (with a short text) when the
// window system refuses or the window is gone.
class WindowControl {
 public:
  virtual ~WindowControl() = default;

  [[nodiscard]] virtual std::string label() const = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<WindowTraits> traits() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<Theme> theme() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;  // the web view's area
  virtual Result<PhysicalSize> outer_size() = 0;  // with the frame
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  // The monitor the window is mostly on; none when the system cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Opens or closes the web inspector (a no-op where developer tools are off).
  virtual Result<void> toggle_devtools() = 0;
  // Asks the window to close, as the user's close button does: the window-event handler decides
  // (the main window only hides).
  virtual Result<void> close() = 0;
};

// The shell as a whole: its windows, the screen and the application's end. Main thread only.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window with this label, or null. The pointer is valid until control returns to the loop.
  virtual WindowControl* find_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;
  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<Monitor> monitor_from_point(double x, double y) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;
  // Ends the event loop; the process then exits with `code`. Nothing is prevented.
  virtual void request_exit(int code) = 0;
};

// ---- Events --------------------------------------------------------------------------------

// Who an event is for, as the page writes it: {"kind":"Any"}, {"kind":"AnyLabel","label":"main"},
// {"kind":"App"}, {"kind":"Window","label":..}, {"kind":"Webview","label":..},
// {"kind":"WebviewWindow","label":..}.
struct EventTarget {
  enum class Kind : std::uint8_t { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;  // for the kinds with a label
  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};
// Reads a target value; the error names what was wrong.
Result<EventTarget> read_event_target(const json::Value& v);

// "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`." when `name` is
// empty or holds another character.
Result<void> check_event_name(std::string_view name);

// Events into the pages. May be called from any thread; never waits for a page: the event is
// queued and runs in the page on the main thread, after every event queued before it.
class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // To every listener of `event` in every page. `payload_json` is one compact JSON value.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // To the listeners whose target matches `target` (a listener for Any hears everything).
  virtual Result<void> emit_to(const EventTarget& target, std::string_view event, std::string payload_json) = 0;
};

// ---- Resources (handles the page holds by number) -----------------------------------------

using ResourceId = std::uint32_t;

// Something the page refers to by its id (an open file). close() releases what it holds; it is
// called once, when the page closes the id, when the page reloads, or when the shell ends.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() {}
};

// The page's open handles. Any thread.
class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource, or null when the id is unknown (never issued, or closed).
  [[nodiscard]] std::shared_ptr<Resource> get(ResourceId id) const;
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }
  // Removes the id and closes its resource; false when the id is unknown.
  bool close(ResourceId id);
  // Closes every resource (the page has gone).
  void close_all();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards next_ and entries_
  ResourceId next_ = 1;
  std::unordered_map<ResourceId, std::shared_ptr<Resource>> entries_;
};

// ---- The call's context ---------------------------------------------------------------------

// A module's global scope from the grant table: JSON objects the plugin checks arguments against
// (fs: {"path": glob}; opener: {"url": glob}). A value matches when it matches an allow entry and
// no deny entry.
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// The application's names (Part of the application context).
struct AppInfo {
  std::string name;        // "Pellwick Viewer"
  std::string version;     // "0.7.1"
  std::string identifier;  // "com.pellwick.viewer"
  std::string shell_version;  // the window shell's own version (WebKitGTK's)
};

struct PluginContext {
  std::string_view window_label;   // the calling window ("main")
  std::string_view webview_label;  // the calling web view ("main")
  const Scope& scope;              // this module's global scope (empty lists when it has none)
  const json::Value& plugin_settings;  // this module's settings object (fs, updater), else null
  const json::Value& headers;      // the call's extra values (an object; empty when none)
  const AppInfo& app;
  bridge::ManagedState& managed;
  bridge::AsyncRuntime& runtime;
  EventBroadcaster& events;
  Desktop& desktop;
  ResourceTable& resources;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The module name as the page writes it in the id ("fs", "window", "path", ...).
  [[nodiscard]] virtual std::string_view name() const = 0;
  // A granted call of `command` (the part after "|"). False when the command is unknown: the
  // reply must then be left in the invocation unanswered.
  virtual bool handle(std::string_view command, bridge::Invocation& invocation, PluginContext& context) = 0;
  // The page has reloaded or closed (its callbacks and handles are gone). Main thread.
  virtual void page_gone() {}
};

// Answers with bytes: the page's promise resolves with an ArrayBuffer holding them.
void resolve_bytes(bridge::Reply& reply, std::span<const std::uint8_t> bytes);

// The answer text resolve_bytes() carries through the reply: a marker no JSON text starts with
// (it begins with a NUL), then the bytes as they are, so that a transport that can carry bytes
// hands them on without converting them. The readers give the bytes of such an answer (a view
// into the text, or a copy), or nothing for any other answer text.
std::string bytes_answer(std::span<const std::uint8_t> bytes);
std::optional<std::span<const std::uint8_t>> bytes_of_answer(std::string_view answer);
std::optional<std::vector<std::uint8_t>> read_bytes_answer(std::string_view answer);

}  // namespace pv::viewer_app::shell
