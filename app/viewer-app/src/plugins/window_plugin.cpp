// The window and webview modules: the granted queries of the calling window and its web view,
// full screen and maximizing. Window commands that change anything else are refused by the grant
// check before they get here.

#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "plugin_support.h"
#include "plugins_internal.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

// Writes the size as an object of two unsigned numbers, so 1920 by 1080 becomes
// {"width":1920,"height":1080}.
void write_size(json::Writer& w, const shell::PhysicalSize& s) {
  w.begin_object();
  w.key("width");
  w.u64(s.width);
  w.key("height");
  w.u64(s.height);
  w.end_object();
}
// Coordinates are written as signed numbers, so a place left of or above the origin, such as x =
// -1280, keeps its sign.
void write_position(json::Writer& w, const shell::PhysicalPosition& p) {
  w.begin_object();
  w.key("x");
  w.i64(p.x);
  w.key("y");
  w.i64(p.y);
  w.end_object();
}
// An absent monitor is written as JSON null. Otherwise the object holds name (null when the
// monitor has none), size, position, scaleFactor and a nested workArea with its own size and
// position.
void write_monitor(json::Writer& w, const std::optional<shell::Monitor>& m) {
  if (!m) return w.null();
  w.begin_object();
  w.key("name");
  if (m->name) {
    w.string(*m->name);
  } else {
    w.null();
  }
  w.key("size");
  write_size(w, m->size);
  w.key("position");
  write_position(w, m->position);
  w.key("scaleFactor");
  w.f64(m->scale_factor);
  w.key("workArea");
  w.begin_object();
  w.key("size");
  write_size(w, m->work_area_size);
  w.key("position");
  write_position(w, m->work_area_position);
  w.end_object();
  w.end_object();
}

// Runs one writer callback against a fresh string and returns the text, so each handler can build
// its single JSON value inline.
template <class F>
std::string json_of(F write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

// An error passes through unchanged; a value becomes the bare JSON text true or false.
Result<std::string> bool_json(Result<bool> r) {
  if (!r) return fail(std::move(r.error()));
  return std::string(*r ? "true" : "false");
}
// A change that succeeds resolves as JSON null, and its error is passed on unchanged.
Result<std::string> done_json(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return detail::null_json();
}

// The window the call names (its `label`), else the calling window.
Result<shell::WindowControl*> target_window(const Args& args, PluginContext& ctx) {
  // A label of the wrong type rejects the call here instead of falling back. An absent label means
  // the calling window.
  auto label = args.optional<std::string>("label");
  if (!label) return fail(std::move(label.error()));
  const std::string name = label->value_or(std::string(ctx.window_label));
  shell::WindowControl* window = ctx.desktop.find_window(name);
  // An unknown label is an error naming it, for example "window not found: main".
  if (window == nullptr) return fail("window not found: " + name);
  return window;
}

// Picks one bool member out of the traits through a member pointer, so a single template serves
// every is_* trait command in the table.
Result<std::string> trait(Result<shell::WindowTraits> t, bool shell::WindowTraits::*field) {
  if (!t) return fail(std::move(t.error()));
  return std::string((*t).*field ? "true" : "false");
}

// Both WindowArgs and FullscreenArgs fill their window through this, so every window command finds
// its target the same way.
Result<shell::WindowControl*> read_target(const Args& args, PluginContext& ctx) { return target_window(args, ctx); }

using detail::Call;
using detail::NoArgs;
using shell::WindowControl;

// The pointer comes from desktop.find_window; the argument struct does not own the window.
struct WindowArgs {
  WindowControl* window = nullptr;
  static constexpr auto keys = std::tuple{detail::read_arg(&WindowArgs::window, &read_target)};
};
// The target window plus the requested full-screen state read from the "value" key.
struct FullscreenArgs {
  WindowControl* window = nullptr;
  bool value = false;
  static constexpr auto keys = std::tuple{detail::read_arg(&FullscreenArgs::window, &read_target),
                                          detail::key_arg("value", &FullscreenArgs::value)};
};
// Screen coordinates handed as they are to desktop.monitor_from_point.
struct PointArgs {
  double x = 0;
  double y = 0;
  static constexpr auto keys = std::tuple{detail::key_arg("x", &PointArgs::x), detail::key_arg("y", &PointArgs::y)};
};

// Window commands run through the commands table below; each row binds a command name to a
// handler, and several handlers are templates instantiated once per query.
class WindowPlugin final : public detail::TablePlugin<WindowPlugin> {
 public:
  std::string_view name() const override { return "window"; }

 private:
  using T = shell::WindowTraits;

  // Commands about the screen rather than a window.
  void available_monitors(NoArgs /*none*/, Call& call) {
    // Resolves with an array holding one write_monitor object per monitor; with no monitors it
    // resolves with [].
    const auto monitors = call.ctx.desktop.available_monitors();
    call.inv.reply.resolve(json_of([&](json::Writer& w) {
      w.begin_array();
      for (const auto& m : monitors) write_monitor(w, m);
      w.end_array();
    }));
  }
  // Resolves with null when there is no primary monitor; this command is never rejected.
  void primary_monitor(NoArgs /*none*/, Call& call) {
    const auto m = call.ctx.desktop.primary_monitor();
    call.inv.reply.resolve(json_of([&](json::Writer& w) { write_monitor(w, m); }));
  }
  void monitor_from_point(PointArgs a, Call& call) {
    // A point that lies on no monitor resolves as null through write_monitor.
    const auto m = call.ctx.desktop.monitor_from_point(a.x, a.y);
    call.inv.reply.resolve(json_of([&](json::Writer& w) { write_monitor(w, m); }));
  }
  void cursor_position(NoArgs /*none*/, Call& call) {
    auto p = call.ctx.desktop.cursor_position();
    // A failed cursor query rejects with its own error instead of resolving.
    detail::answer(call.inv.reply, p ? Result<std::string>(json_of([&](json::Writer& w) { write_position(w, *p); }))
                                     : fail(std::move(p.error())));
  }
  void get_all_windows(NoArgs /*none*/, Call& call) {
    // Resolves with the labels of all windows as JSON text.
    call.inv.reply.resolve(detail::to_json_text(call.ctx.desktop.window_labels()));
  }

  // The window the call names: a state, a trait, or a change.
  template <Result<bool> (WindowControl::*Query)()>
  void state(WindowArgs a, Call& call) {
    // One handler per bool query of the window, chosen by the member pointer in its table row, for
    // example is_focused or is_visible.
    detail::answer(call.inv.reply, bool_json((a.window->*Query)()));
  }
  template <bool T::*Field>
  void trait_of(WindowArgs a, Call& call) {
    // Reads the whole traits record on each call and reports only the chosen field.
    detail::answer(call.inv.reply, trait(a.window->traits(), Field));
  }
  void set_fullscreen(FullscreenArgs a, Call& call) {
    detail::answer(call.inv.reply, done_json(a.window->set_fullscreen(a.value)));
  }
  // Resolves null once the window is maximized, or rejects with the window's error.
  void maximize(WindowArgs a, Call& call) { detail::answer(call.inv.reply, done_json(a.window->maximize())); }
  void toggle_maximize(WindowArgs a, Call& call) { detail::answer(call.inv.reply, toggled(*a.window)); }
  // Traits are checked first. A window that is not both resizable and maximizable resolves null
  // and stays as it is, and its maximized state is never queried.
  static Result<std::string> toggled(WindowControl& w) {
    auto traits = w.traits();
    if (!traits) return fail(std::move(traits.error()));
    if (!traits->resizable || !traits->maximizable) return detail::null_json();
    auto maximized = w.is_maximized();
    if (!maximized) return fail(std::move(maximized.error()));
    // A maximized window is unmaximized; any other window is maximized.
    return done_json(*maximized ? w.unmaximize() : w.maximize());
  }
  void title(WindowArgs a, Call& call) {
    auto t = a.window->title();
    detail::answer(call.inv.reply, t ? Result<std::string>(detail::to_json_text(*t)) : fail(std::move(t.error())));
  }
  // Every theme other than dark is reported as "light".
  void theme(WindowArgs a, Call& call) {
    auto t = a.window->theme();
    detail::answer(
        call.inv.reply,
        t ? Result<std::string>(detail::to_json_text(std::string(*t == shell::Theme::dark ? "dark" : "light")))
          : fail(std::move(t.error())));
  }
  // The factor is written as a floating-point number, for example 1.5.
  void scale_factor(WindowArgs a, Call& call) {
    auto f = a.window->scale_factor();
    detail::answer(call.inv.reply, f ? Result<std::string>(json_of([&](json::Writer& jw) { jw.f64(*f); }))
                                     : fail(std::move(f.error())));
  }
  // Shared by inner_size and outer_size; the table row picks which window query runs.
  template <Result<shell::PhysicalSize> (WindowControl::*Size)()>
  void size(WindowArgs a, Call& call) {
    auto s = (a.window->*Size)();
    detail::answer(call.inv.reply, s ? Result<std::string>(json_of([&](json::Writer& jw) { write_size(jw, *s); }))
                                     : fail(std::move(s.error())));
  }
  // Shared by inner_position and outer_position in the same way as size.
  template <Result<shell::PhysicalPosition> (WindowControl::*Position)()>
  void position(WindowArgs a, Call& call) {
    auto p = (a.window->*Position)();
    detail::answer(call.inv.reply, p ? Result<std::string>(json_of([&](json::Writer& jw) { write_position(jw, *p); }))
                                     : fail(std::move(p.error())));
  }
  // A window that is on no monitor resolves as null; only a failed query rejects.
  void current_monitor(WindowArgs a, Call& call) {
    auto m = a.window->current_monitor();
    detail::answer(call.inv.reply, m ? Result<std::string>(json_of([&](json::Writer& jw) { write_monitor(jw, *m); }))
                                     : fail(std::move(m.error())));
  }

 public:
  // The module's commands, after the handlers they name.
  using P = WindowPlugin;
  using W = WindowControl;
  // Names are what the page sends. internal_toggle_maximize goes to toggle_maximize, and each
  // templated row fixes the query its handler runs.
  static constexpr Row commands[] = {
      detail::row<&P::available_monitors>("available_monitors"),
      detail::row<&P::primary_monitor>("primary_monitor"),
      detail::row<&P::monitor_from_point>("monitor_from_point"),
      detail::row<&P::cursor_position>("cursor_position"),
      detail::row<&P::get_all_windows>("get_all_windows"),
      detail::row<&P::position<&W::inner_position>>("inner_position"),
      detail::row<&P::size<&W::inner_size>>("inner_size"),
      detail::row<&P::toggle_maximize>("internal_toggle_maximize"),
      detail::row<&P::trait_of<&T::always_on_top>>("is_always_on_top"),
      detail::row<&P::trait_of<&T::closable>>("is_closable"),
      detail::row<&P::trait_of<&T::decorated>>("is_decorated"),
      detail::row<&P::trait_of<&T::enabled>>("is_enabled"),
      detail::row<&P::state<&W::is_focused>>("is_focused"),
      detail::row<&P::state<&W::is_fullscreen>>("is_fullscreen"),
      detail::row<&P::trait_of<&T::maximizable>>("is_maximizable"),
      detail::row<&P::state<&W::is_maximized>>("is_maximized"),
      detail::row<&P::trait_of<&T::minimizable>>("is_minimizable"),
      detail::row<&P::state<&W::is_minimized>>("is_minimized"),
      detail::row<&P::trait_of<&T::resizable>>("is_resizable"),
      detail::row<&P::state<&W::is_visible>>("is_visible"),
      detail::row<&P::maximize>("maximize"),
      detail::row<&P::position<&W::outer_position>>("outer_position"),
      detail::row<&P::size<&W::outer_size>>("outer_size"),
      detail::row<&P::scale_factor>("scale_factor"),
      detail::row<&P::set_fullscreen>("set_fullscreen"),
      detail::row<&P::theme>("theme"),
      detail::row<&P::title>("title"),
      detail::row<&P::current_monitor>("current_monitor"),
  };
};

// Each window holds one web view of the same label, filling its inner area.
class WebviewPlugin final : public detail::TablePlugin<WebviewPlugin> {
 public:
  // The web view commands reuse the window lookup, because a web view is found by its window's
  // label.
  std::string_view name() const override { return "webview"; }

 private:
  // Builds one entry per window, so a window labelled main yields
  // {"windowLabel":"main","label":"main"}.
  void get_all_webviews(NoArgs /*none*/, Call& call) {
    const auto labels = call.ctx.desktop.window_labels();
    call.inv.reply.resolve(json_of([&](json::Writer& w) {
      w.begin_array();
      for (const auto& l : labels) {
        w.begin_object();
        w.key("windowLabel");
        w.string(l);
        w.key("label");
        w.string(l);
        w.end_object();
      }
      w.end_array();
    }));
  }
  void webview_position(WindowArgs /*window*/, Call& call) {
    // Always resolves with {"x":0,"y":0}, whatever window is named.
    call.inv.reply.resolve(json_of([&](json::Writer& w) { write_position(w, shell::PhysicalPosition{0, 0}); }));
  }
  void webview_size(WindowArgs a, Call& call) {
    // The web view's size is the window's inner size; a failed query rejects.
    auto s = a.window->inner_size();
    detail::answer(call.inv.reply, s ? Result<std::string>(json_of([&](json::Writer& w) { write_size(w, *s); }))
                                     : fail(std::move(s.error())));
  }
  void toggle_devtools(WindowArgs a, Call& call) {
    // Resolves null after toggling, or rejects with the window's error.
    detail::answer(call.inv.reply, done_json(a.window->toggle_devtools()));
  }

 public:
  // The module's commands, after the handlers they name.
  using P = WebviewPlugin;
  // internal_toggle_devtools is the only name here that differs from its handler's name.
  static constexpr Row commands[] = {
      detail::row<&P::get_all_webviews>("get_all_webviews"),
      detail::row<&P::webview_position>("webview_position"),
      detail::row<&P::webview_size>("webview_size"),
      detail::row<&P::toggle_devtools>("internal_toggle_devtools"),
  };
};

}  // namespace

// Each call returns a new plugin instance; make_webview_plugin below does the same.
std::shared_ptr<shell::Plugin> make_window_plugin() { return std::make_shared<WindowPlugin>(); }
std::shared_ptr<shell::Plugin> make_webview_plugin() { return std::make_shared<WebviewPlugin>(); }

}  // namespace pv::viewer_app::plugins
