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
#include <vector>

#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/plugins/plugins.h"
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

class RecordingEvents final : public shell::EventBroadcaster {
 public:
  struct Sent {
    std::optional<shell::EventTarget> target;
    std::string event;
    std::string payload;
  };
  Result<void> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::nullopt, std::string(event), std::move(payload)});
    return {};
  }
  Result<void> emit_to(const shell::EventTarget& t, std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({t, std::string(event), std::move(payload)});
    return {};
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A channel that records its messages; thread-safe.
class RecordingChannel final : public bridge::DataChannel {
 public:
  Result<void> send(std::string json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(json));
    return {};
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

struct CallResult {
  bool ok = false;
  std::string value;  // the JSON text, or the error text
};

class PluginRouter {
 public:
  explicit PluginRouter(PluginServices services) {
    for (auto& p : make_plugins(std::move(services))) plugins_[std::string(p->name())] = p;
    settings_["fs"] = json::Value(json::Object{{"requireLiteralLeadingDot", false}});
  }
  ~PluginRouter() {
    runtime.shutdown();
    resources.close_all();
  }

  void set_settings(const std::string& module, json::Value v) { settings_[module] = std::move(v); }
  void set_scope(const std::string& module, shell::Scope s) { scopes_[module] = std::move(s); }

  // One call from the page of `window`: `args` is JSON text, or bytes with `headers`.
  CallResult call(const std::string& id, const std::string& args = "{}", std::string_view window = "main") {
    return call_body(id, bridge::CommandBody(*json::parse(args, json::DuplicateKeys::last_wins)), "{}", window);
  }
  CallResult call_bytes(const std::string& id, std::vector<std::uint8_t> bytes, const std::string& headers) {
    return call_body(id, bridge::CommandBody(bridge::RawBody{std::move(bytes)}), headers, "main");
  }
  // The recording channel named `name` in an argument "__CHANNEL__:<name>".
  std::shared_ptr<RecordingChannel> channel(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& c = channels_[name];
    if (!c) c = std::make_shared<RecordingChannel>();
    return c;
  }

  FakeDesktop desktop;
  RecordingEvents events;
  shell::ResourceTable resources;
  bridge::ManagedState managed;
  bridge::AsyncRuntime runtime;
  shell::AppInfo app{"Pellwick Viewer", "0.7.1", "com.pellwick.viewer", "2.50.4"};

 private:
  CallResult call_body(const std::string& id, bridge::CommandBody body, const std::string& headers_text,
                       std::string_view window) {
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto done = promise->get_future();
    bridge::Invocation inv;
    inv.command = id;
    inv.body = std::move(body);
    inv.channels = [this](const json::Value& v) -> Result<std::shared_ptr<bridge::DataChannel>> {
      if (!v.is_string() || !v.as_string().starts_with("__CHANNEL__:")) return fail("expected a channel");
      return std::shared_ptr<bridge::DataChannel>(channel(v.as_string().substr(12)));
    };
    inv.reply = bridge::Reply([promise](bridge::Answer a) { promise->set_value(std::move(a)); });
    const shell::CallOrigin origin{window, window, true};
    const auto decision = shell::check_command(shell::GrantTable::application(), id, origin);
    if (decision.kind == shell::GrantDecision::Kind::refused) {
      inv.reply.reject(shell::not_allowed_text(id));
    } else if (decision.kind == shell::GrantDecision::Kind::own_command) {
      inv.reply.reject("own commands are not routed here");
    } else {
      const auto split = shell::split_plugin_id(id);
      auto it = plugins_.find(std::string(split->module));
      const std::string module(split->module);
      const json::Value headers = *json::parse(headers_text, json::DuplicateKeys::last_wins);
      const json::Value null_settings;
      const shell::Scope& scope = scope_for(module);
      auto s = settings_.find(module);
      shell::PluginContext ctx{window,   window,           scope,   s != settings_.end() ? s->second : null_settings,
                               headers,  app,              managed, runtime,
                               events,   desktop,          resources};
      if (it == plugins_.end() || !it->second->handle(split->command, inv, ctx)) {
        EXPECT_FALSE(inv.reply.answered()) << "a plugin that does not know a command leaves its reply alone";
        inv.reply.reject(bridge::command_not_found_text(id));
      }
    }
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << id << " did not answer within 20 s";
      return {false, "timeout"};
    }
    auto answer = done.get();
    if (answer) return {true, *answer};
    return {false, answer.error()};
  }

  const shell::Scope& scope_for(const std::string& module) {
    if (auto it = scopes_.find(module); it != scopes_.end()) return it->second;
    return shell::GrantTable::application().global_scope(module);
  }

  std::map<std::string, std::shared_ptr<shell::Plugin>> plugins_;
  std::map<std::string, json::Value> settings_;
  std::map<std::string, shell::Scope> scopes_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
};

}  // namespace pv::viewer_app::plugins::testing
