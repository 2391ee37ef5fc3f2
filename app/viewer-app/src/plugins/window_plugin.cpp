// The window and webview modules: the granted queries of the calling window and its web view,
// full screen and maximizing. Window commands that change anything else are refused by the grant
// check before they get here.

#include <algorithm>
#include <memory>

#include "plugin_support.h"
#include "plugins_internal.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

void write_size(json::Writer& w, const shell::PhysicalSize& s) {
  w.begin_object();
  w.key("width");
  w.u64(s.width);
  w.key("height");
  w.u64(s.height);
  w.end_object();
}
void write_position(json::Writer& w, const shell::PhysicalPosition& p) {
  w.begin_object();
  w.key("x");
  w.i64(p.x);
  w.key("y");
  w.i64(p.y);
  w.end_object();
}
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

template <class F>
std::string json_of(F write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

Result<std::string> bool_json(Result<bool> r) {
  if (!r) return fail(std::move(r.error()));
  return std::string(*r ? "true" : "false");
}
Result<std::string> done_json(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return detail::null_json();
}

// The window the call names (its `label`), else the calling window.
Result<shell::WindowControl*> target_window(const Args& args, PluginContext& ctx) {
  auto label = args.optional<std::string>("label");
  if (!label) return fail(std::move(label.error()));
  const std::string name = label->value_or(std::string(ctx.window_label));
  shell::WindowControl* window = ctx.desktop.find_window(name);
  if (window == nullptr) return fail("window not found: " + name);
  return window;
}

Result<std::string> trait(Result<shell::WindowTraits> t, bool shell::WindowTraits::*field) {
  if (!t) return fail(std::move(t.error()));
  return std::string((*t).*field ? "true" : "false");
}

class WindowPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    const Args args(command, inv, ctx);
    // Commands about the screen rather than a window.
    if (command == "available_monitors") {
      const auto monitors = ctx.desktop.available_monitors();
      inv.reply.resolve(json_of([&](json::Writer& w) {
        w.begin_array();
        for (const auto& m : monitors) write_monitor(w, m);
        w.end_array();
      }));
      return true;
    }
    if (command == "primary_monitor") {
      const auto m = ctx.desktop.primary_monitor();
      inv.reply.resolve(json_of([&](json::Writer& w) { write_monitor(w, m); }));
      return true;
    }
    if (command == "monitor_from_point") {
      auto x = args.required<double>("x");
      auto y = args.required<double>("y");
      if (detail::reject_bad_args(inv, x, y)) return true;
      const auto m = ctx.desktop.monitor_from_point(*x, *y);
      inv.reply.resolve(json_of([&](json::Writer& w) { write_monitor(w, m); }));
      return true;
    }
    if (command == "cursor_position") {
      auto p = ctx.desktop.cursor_position();
      detail::answer(inv.reply, p ? Result<std::string>(json_of([&](json::Writer& w) { write_position(w, *p); }))
                                  : fail(std::move(p.error())));
      return true;
    }
    if (command == "get_all_windows") {
      inv.reply.resolve(detail::to_json_text(ctx.desktop.window_labels()));
      return true;
    }
    if (!known(command)) return false;
    auto window = target_window(args, ctx);
    if (!window) {
      inv.reply.reject(window.error().to_string());
      return true;
    }
    detail::answer(inv.reply, run(command, args, **window));
    return true;
  }

 private:
  static bool known(std::string_view c) {
    static constexpr std::string_view names[] = {
        "inner_position", "inner_size",    "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated",   "is_enabled",    "is_focused",               "is_fullscreen",    "is_maximizable",
        "is_maximized",   "is_minimizable", "is_minimized",            "is_resizable",     "is_visible",
        "maximize",       "outer_position", "outer_size",              "scale_factor",     "set_fullscreen",
        "theme",          "title",         "current_monitor"};
    return std::find(std::begin(names), std::end(names), c) != std::end(names);
  }

  static Result<std::string> run(std::string_view c, const Args& args, shell::WindowControl& w) {
    using T = shell::WindowTraits;
    if (c == "is_fullscreen") return bool_json(w.is_fullscreen());
    if (c == "is_maximized") return bool_json(w.is_maximized());
    if (c == "is_minimized") return bool_json(w.is_minimized());
    if (c == "is_visible") return bool_json(w.is_visible());
    if (c == "is_focused") return bool_json(w.is_focused());
    if (c == "is_always_on_top") return trait(w.traits(), &T::always_on_top);
    if (c == "is_closable") return trait(w.traits(), &T::closable);
    if (c == "is_decorated") return trait(w.traits(), &T::decorated);
    if (c == "is_enabled") return trait(w.traits(), &T::enabled);
    if (c == "is_maximizable") return trait(w.traits(), &T::maximizable);
    if (c == "is_minimizable") return trait(w.traits(), &T::minimizable);
    if (c == "is_resizable") return trait(w.traits(), &T::resizable);
    if (c == "set_fullscreen") {
      auto value = args.required<bool>("value");
      if (!value) return fail(std::move(value.error()));
      return done_json(w.set_fullscreen(*value));
    }
    if (c == "maximize") return done_json(w.maximize());
    if (c == "internal_toggle_maximize") {
      auto traits = w.traits();
      if (!traits) return fail(std::move(traits.error()));
      if (!traits->resizable || !traits->maximizable) return detail::null_json();
      auto maximized = w.is_maximized();
      if (!maximized) return fail(std::move(maximized.error()));
      return done_json(*maximized ? w.unmaximize() : w.maximize());
    }
    if (c == "title") {
      auto t = w.title();
      if (!t) return fail(std::move(t.error()));
      return detail::to_json_text(*t);
    }
    if (c == "theme") {
      auto t = w.theme();
      if (!t) return fail(std::move(t.error()));
      return detail::to_json_text(std::string(*t == shell::Theme::dark ? "dark" : "light"));
    }
    if (c == "scale_factor") {
      auto s = w.scale_factor();
      if (!s) return fail(std::move(s.error()));
      return json_of([&](json::Writer& jw) { jw.f64(*s); });
    }
    if (c == "inner_size" || c == "outer_size") {
      auto s = c == "inner_size" ? w.inner_size() : w.outer_size();
      if (!s) return fail(std::move(s.error()));
      return json_of([&](json::Writer& jw) { write_size(jw, *s); });
    }
    if (c == "inner_position" || c == "outer_position") {
      auto p = c == "inner_position" ? w.inner_position() : w.outer_position();
      if (!p) return fail(std::move(p.error()));
      return json_of([&](json::Writer& jw) { write_position(jw, *p); });
    }
    if (c == "current_monitor") {
      auto m = w.current_monitor();
      if (!m) return fail(std::move(m.error()));
      return json_of([&](json::Writer& jw) { write_monitor(jw, *m); });
    }
    return fail("unknown");
  }
};

// Each window holds one web view of the same label, filling its inner area.
class WebviewPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "webview"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    const Args args(command, inv, ctx);
    if (command == "get_all_webviews") {
      const auto labels = ctx.desktop.window_labels();
      inv.reply.resolve(json_of([&](json::Writer& w) {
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
      return true;
    }
    if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools") {
      return false;
    }
    auto window = target_window(args, ctx);
    if (!window) {
      inv.reply.reject(window.error().to_string());
      return true;
    }
    if (command == "webview_position") {
      inv.reply.resolve(json_of([&](json::Writer& w) { write_position(w, shell::PhysicalPosition{0, 0}); }));
    } else if (command == "webview_size") {
      auto s = (*window)->inner_size();
      detail::answer(inv.reply, s ? Result<std::string>(json_of([&](json::Writer& w) { write_size(w, *s); }))
                                  : fail(std::move(s.error())));
    } else {
      detail::answer(inv.reply, done_json((*window)->toggle_devtools()));
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<shell::Plugin> make_window_plugin() { return std::make_shared<WindowPlugin>(); }
std::shared_ptr<shell::Plugin> make_webview_plugin() { return std::make_shared<WebviewPlugin>(); }

}  // namespace pv::viewer_app::plugins
