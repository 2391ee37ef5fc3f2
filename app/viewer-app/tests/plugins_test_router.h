#pragma once
// Drives the plugins as the shell does: the grant check of the application's table first, then the
// plugin of the id's module, with a fake desktop (one window "main"), recorded events and
// channels, and a real runtime for the blocking work. Each call waits for its answer (bounded).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/plugins/plugins.h"
#include "pv/viewer_app/shell/bridge_router.h"
#include "pv/viewer_app/shell/grants.h"

namespace pv::viewer_app::plugins::testing {

class FakeWindow final : public shell::WindowControl {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<bool> is_visible() override { return visible; }
  Result<void> show() override { return visible = true, Result<void>(); }
  Result<void> hide() override { return visible = false, Result<void>(); }
  Result<void> set_focus() override { return {}; }
  Result<bool> is_focused() override { return true; }
  Result<void> unminimize() override { return {}; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_fullscreen() override { return fullscreen; }
  Result<void> set_fullscreen(bool f) override {
    calls.push_back(f ? "set_fullscreen(true)" : "set_fullscreen(false)");
    fullscreen = f;
    return {};
  }
  Result<bool> is_maximized() override { return maximized; }
  Result<void> maximize() override {
    calls.push_back("maximize");
    maximized = true;
    return {};
  }
  Result<void> unmaximize() override {
    calls.push_back("unmaximize");
    maximized = false;
    return {};
  }
  Result<shell::WindowTraits> traits() override { return shell::WindowTraits{}; }
  Result<std::string> title() override { return std::string("Pellwick Viewer"); }
  Result<shell::Theme> theme() override { return shell::Theme::dark; }
  Result<shell::PhysicalSize> inner_size() override { return shell::PhysicalSize{2560, 1600}; }
  Result<shell::PhysicalSize> outer_size() override { return shell::PhysicalSize{2560, 1660}; }
  Result<shell::PhysicalPosition> inner_position() override { return shell::PhysicalPosition{10, 60}; }
  Result<shell::PhysicalPosition> outer_position() override { return shell::PhysicalPosition{10, 0}; }
  Result<double> scale_factor() override { return 2.0; }
  Result<std::optional<shell::Monitor>> current_monitor() override { return std::optional<shell::Monitor>(monitor()); }
  Result<void> toggle_devtools() override { return {}; }
  Result<void> close() override { return fail("close is not for tests"); }

  static shell::Monitor monitor() {
    shell::Monitor m;
    m.name = "DP-1";
    m.size = {3840, 2160};
    m.scale_factor = 2.0;
    m.work_area_size = {3840, 2100};
    m.work_area_position = {0, 60};
    return m;
  }

  bool visible = true;
  bool fullscreen = false;
  bool maximized = false;
  std::vector<std::string> calls;

 private:
  std::string label_;
};

class FakeDesktop final : public shell::Desktop {
 public:
  shell::WindowControl* find_window(std::string_view label) override { return label == "main" ? &main : nullptr; }
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::vector<shell::Monitor> available_monitors() override { return {FakeWindow::monitor()}; }
  std::optional<shell::Monitor> primary_monitor() override { return FakeWindow::monitor(); }
  std::optional<shell::Monitor> monitor_from_point(double x, double y) override {
    if (x < 0 || y < 0 || x >= 3840 || y >= 2160) return std::nullopt;
    return FakeWindow::monitor();
  }
  Result<shell::PhysicalPosition> cursor_position() override { return shell::PhysicalPosition{5, 6}; }
  void request_exit(int code) override { exit_codes.push_back(code); }

  FakeWindow main{"main"};
  std::vector<int> exit_codes;
};

struct CallResult {
  bool ok = false;
  std::string value;  // the JSON text, or the error text
};

// The shell's own router (grant check, plugin routing, the page's delivery queue) with the
// application's plugins, driven from the test's thread as the main thread: each call waits until
// its answer comes out of the queue (bounded), and channel messages met on the way are recorded.
class PluginRouter {
 public:
  explicit PluginRouter(PluginServices services) : grants_(shell::GrantTable::application()) {
    settings_["fs"] = json::Value(json::Object{{"requireLiteralLeadingDot", false}});
    plugins_ = make_plugins(std::move(services));
    rebuild();
  }
  ~PluginRouter() {
    runtime.shutdown();
    if (router_) router_->close();
  }

  // Settings and scopes apply from the next call on (the router is made anew).
  void set_settings(const std::string& module, json::Value v) {
    settings_[module] = std::move(v);
    rebuild();
  }
  void set_scope(const std::string& module, shell::Scope s) {
    grants_.set_global_scope(module, std::move(s));
    rebuild();
  }

  // One call from the page of `window`: `args` is JSON text, or bytes with `headers`.
  CallResult call(const std::string& id, const std::string& args = "{}", std::string_view window = "main") {
    return call_body(id, args, "{}", window);
  }
  CallResult call_bytes(const std::string& id, std::vector<std::uint8_t> bytes, const std::string& headers) {
    return call_body(id, bridge::RawBody{std::move(bytes)}, headers, "main");
  }
  // What was delivered so far to the page callback `callback`: for a channel (the page passes it
  // as "__CHANNEL__:<callback>") the `message` of each delivery; for an event listener the
  // `payload`.
  std::vector<json::Value> delivered(std::uint32_t callback, std::string_view field) const {
    std::vector<json::Value> out;
    if (auto it = deliveries_.find(callback); it != deliveries_.end()) {
      for (const auto& d : it->second) {
        if (const json::Value* v = d.find(field)) out.push_back(*v);
      }
    }
    return out;
  }
  [[nodiscard]] shell::ResourceTable& resources() { return router_->resources(); }

  FakeDesktop desktop;
  bridge::ManagedState managed;
  bridge::AsyncRuntime runtime;
  shell::AppInfo app{"Pellwick Viewer", "0.7.1", "com.pellwick.viewer", "2.50.4"};

 private:
  void rebuild() {
    if (router_) router_->close();
    shell::BridgeRouter::Options o;
    o.grants = &grants_;
    o.app = app;
    for (const auto& [k, v] : settings_) o.plugin_settings[k] = v;
    o.desktop = &desktop;
    o.wake = [] {};
    router_ = std::make_shared<shell::BridgeRouter>(std::move(o));
    router_->set_core(&managed, &runtime);
    for (const auto& p : plugins_) router_->add_plugin(p);
  }

  CallResult call_body(const std::string& id, std::variant<std::string, bridge::RawBody> body, std::string headers,
                       std::string_view window) {
    std::optional<bridge::Answer> answer;
    shell::PageCall call;
    call.command = id;
    std::visit([&call](auto&& b) { call.body = std::move(b); }, std::move(body));
    call.headers_json = std::move(headers);
    call.origin = shell::CallOrigin{window, window, true};
    call.answer = [&answer](bridge::Answer a) { answer = std::move(a); };
    router_->handle_call(std::move(call));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer && std::chrono::steady_clock::now() < deadline) {
      auto batch = router_->queue().take(1 << 20);
      if (!batch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (batch->action) {
        batch->action();
      } else {
        record(batch->script);
      }
    }
    if (!answer) {
      ADD_FAILURE() << id << " did not answer within 20 s";
      return {false, "timeout"};
    }
    if (*answer) return {true, **answer};
    return {false, answer->error()};
  }

  // Reads the runCallback(id, data) deliveries out of a queued script.
  void record(const std::string& script) {
    static constexpr std::string_view open = "try{r(";
    static constexpr std::string_view close = ")}catch(e){console.error(e)}";
    std::size_t pos = 0;
    while ((pos = script.find(open, pos)) != std::string::npos) {
      pos += open.size();
      const std::size_t comma = script.find(',', pos);
      const std::size_t end = script.find(close, comma);
      const auto callback = static_cast<std::uint32_t>(std::stoul(script.substr(pos, comma - pos)));
      auto data = json::parse(script.substr(comma + 1, end - comma - 1), json::DuplicateKeys::last_wins);
      ASSERT_TRUE(data) << script.substr(comma + 1, end - comma - 1);
      deliveries_[callback].push_back(std::move(*data));
      pos = end + close.size();
    }
  }

  shell::GrantTable grants_;
  std::map<std::string, json::Value> settings_;
  std::vector<std::shared_ptr<shell::Plugin>> plugins_;
  std::shared_ptr<shell::BridgeRouter> router_;
  std::map<std::uint32_t, std::vector<json::Value>> deliveries_;  // by page callback
};

}  // namespace pv::viewer_app::plugins::testing
