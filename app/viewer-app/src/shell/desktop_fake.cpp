/*
 * A test double for window control and desktop queries: FakeWindow answers from plain fields, and
 * FakeDesktop answers from its monitor list and has_main flag. Every FakeWindow call first records
 * its name in calls. Any name placed in failing makes that call return an error without changing
 * state, so tests can check both the call order and the error paths.
 */
#include "pv/viewer_app/shell/desktop_fake.h"

namespace pv::viewer_app::shell {

// The name is recorded before failing is checked, so a failed call still appears in calls.
Result<void> FakeWindow::record(const char* name) {
  calls.emplace_back(name);
  if (failing.contains(name)) return fail(std::string(name) + " failed");
  return {};
}

// Each method records its name first and passes on a recorded failure as its error; otherwise it
// returns expr, and the setters use a comma expression so the field changes only after record
// succeeds.
#define PV_FAKE_QUERY(name, expr)       \
  if (auto r = record(name); !r) {      \
    return tl::unexpected(r.error());   \
  }                                     \
  return expr

Result<bool> FakeWindow::is_visible() { PV_FAKE_QUERY("is_visible", visible); }
Result<void> FakeWindow::show() {
  PV_FAKE_QUERY("show", (visible = true, Result<void>{}));
}
Result<void> FakeWindow::hide() {
  PV_FAKE_QUERY("hide", (visible = false, Result<void>{}));
}
Result<void> FakeWindow::set_focus() {
  PV_FAKE_QUERY("set_focus", (focused = true, Result<void>{}));
}
Result<bool> FakeWindow::is_focused() { PV_FAKE_QUERY("is_focused", focused); }
Result<void> FakeWindow::unminimize() {
  PV_FAKE_QUERY("unminimize", (minimized = false, Result<void>{}));
}
Result<bool> FakeWindow::is_minimized() { PV_FAKE_QUERY("is_minimized", minimized); }
Result<bool> FakeWindow::is_fullscreen() { PV_FAKE_QUERY("is_fullscreen", fullscreen); }
Result<void> FakeWindow::set_fullscreen(bool on) {
  PV_FAKE_QUERY("set_fullscreen", (fullscreen = on, Result<void>{}));
}
Result<bool> FakeWindow::is_maximized() { PV_FAKE_QUERY("is_maximized", maximized); }
Result<void> FakeWindow::maximize() {
  PV_FAKE_QUERY("maximize", (maximized = true, Result<void>{}));
}
Result<void> FakeWindow::unmaximize() {
  PV_FAKE_QUERY("unmaximize", (maximized = false, Result<void>{}));
}
Result<WindowTraits> FakeWindow::traits() { PV_FAKE_QUERY("traits", window_traits); }
Result<std::string> FakeWindow::title() { PV_FAKE_QUERY("title", window_title); }
Result<Theme> FakeWindow::theme() { PV_FAKE_QUERY("theme", window_theme); }
Result<PhysicalSize> FakeWindow::inner_size() { PV_FAKE_QUERY("inner_size", size); }
// Inner and outer size read the same field, as do inner and outer position, so the fake shows no
// difference between them.
Result<PhysicalSize> FakeWindow::outer_size() { PV_FAKE_QUERY("outer_size", size); }
Result<PhysicalPosition> FakeWindow::inner_position() { PV_FAKE_QUERY("inner_position", position); }
Result<PhysicalPosition> FakeWindow::outer_position() { PV_FAKE_QUERY("outer_position", position); }
Result<double> FakeWindow::scale_factor() { PV_FAKE_QUERY("scale_factor", scale); }
Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  // Always reports no current monitor, whatever monitors holds.
  PV_FAKE_QUERY("current_monitor", std::optional<Monitor>{});
}
Result<void> FakeWindow::toggle_devtools() {
  PV_FAKE_QUERY("toggle_devtools", (devtools_open = !devtools_open, Result<void>{}));
}
Result<void> FakeWindow::close() {
  PV_FAKE_QUERY("close", (close_requested = true, Result<void>{}));
}

#undef PV_FAKE_QUERY

// Only the label "main" resolves, and only while has_main is set.
WindowControl* FakeDesktop::find_window(std::string_view label) {
  return has_main && label == "main" ? &main : nullptr;
}

std::vector<std::string> FakeDesktop::window_labels() {
  if (has_main) return {"main"};
  return {};
}

std::optional<Monitor> FakeDesktop::primary_monitor() {
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

// Returns the first monitor whose half-open rectangle holds the point: a monitor at (0,0) sized
// 1920x1080 holds x 1919 but not x 1920, which falls to the next monitor or to nullopt.
std::optional<Monitor> FakeDesktop::monitor_from_point(double x, double y) {
  for (const auto& m : monitors) {
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height)) {
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace pv::viewer_app::shell
