#pragma once
// An in-memory Desktop with one window, for tests of what acts on windows (the tray and window
// routines, the window plugin). Every operation is recorded by name; a failing operation can be
// chosen.

#include <set>
#include <string>
#include <vector>

#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::shell {

class FakeWindow final : public WindowControl {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  [[nodiscard]] std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<bool> is_focused() override;
  Result<void> unminimize() override;
  Result<bool> is_minimized() override;
  Result<bool> is_fullscreen() override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<bool> is_maximized() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<WindowTraits> traits() override;
  Result<std::string> title() override;
  Result<Theme> theme() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<void> toggle_devtools() override;
  Result<void> close() override;

  // State, set freely by tests.
  bool visible = true;
  bool focused = true;
  bool minimized = false;
  bool fullscreen = false;
  bool maximized = false;
  bool devtools_open = false;
  bool close_requested = false;
  std::string window_title = "Pellwick Viewer";
  Theme window_theme = Theme::light;
  PhysicalSize size{1280, 800};
  PhysicalPosition position{0, 0};
  double scale = 1.0;
  WindowTraits window_traits;
  // Operations (by name: "show", "hide", "is_visible", ...) that fail with "<name> failed".
  std::set<std::string> failing;
  // Every operation in call order.
  std::vector<std::string> calls;

 private:
  Result<void> record(const char* name);
  std::string label_;
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop() : main("main") {}

  WindowControl* find_window(std::string_view label) override;
  [[nodiscard]] std::vector<std::string> window_labels() override;
  std::vector<Monitor> available_monitors() override { return monitors; }
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  Result<PhysicalPosition> cursor_position() override { return cursor; }
  void request_exit(int code) override { exit_codes.push_back(code); }

  FakeWindow main;
  bool has_main = true;  // false: no window labelled "main"
  std::vector<Monitor> monitors{Monitor{"Fake-1", {1920, 1080}, {0, 0}, 1.0, {1920, 1040}, {0, 40}}};
  PhysicalPosition cursor{10, 20};
  std::vector<int> exit_codes;  // every exit requested
};

}  // namespace pv::viewer_app::shell
