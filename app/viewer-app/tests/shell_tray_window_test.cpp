// The tray and the main window: close hides, the tray brings the window back, Quit ends with 0;
// and the tray as setup installs it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/viewer_app/shell/desktop_fake.h"
#include "pv/viewer_app/shell/tray_window.h"

namespace pv::viewer_app::shell {
namespace {

using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;
using State = TrayIconEvent::State;
// A left button released after a click: the only tray icon event that toggles the window (see the
// test at 467).
constexpr TrayIconEvent kLeftUp{Kind::click, Button::left, State::released};

// Only these three flags are compared. The defaulted == serves EXPECT_EQ, and the << below prints
// a state in failure messages.
struct WindowState {
  bool visible;
  bool minimized;
  bool focused;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

std::ostream& operator<<(std::ostream& os, const WindowState& s) {
  return os << (s.visible ? "shown" : "hidden") << (s.minimized ? ", minimised" : "") << (s.focused ? ", focused" : "");
}

WindowState state_of(const FakeWindow& w) { return {w.visible, w.minimized, w.focused}; }

// From the table: a left click hides a visible window (a minimised one counts as visible), and
// shows, focuses and unminimises a hidden one. "show" always ends shown, unminimised and focused.
// "hide" and a close clear only visibility and leave minimised as it was. A close with the tray is
// answered with cancel.
TEST(TrayAndWindow, EachInputActsOnTheMainWindowAsTheStateTableSays) {
  enum class Input { left_click, show, hide, close };
  struct Case {
    WindowState before;
    Input input;
    WindowState after;
  };
  const WindowState shown{true, false, false};
  const WindowState shown_min{true, true, false};
  const WindowState hidden{false, false, false};
  const WindowState hidden_min{false, true, false};
  const Case cases[] = {
      {shown, Input::left_click, {false, false, false}},
      {shown, Input::show, {true, false, true}},
      {shown, Input::hide, {false, false, false}},
      {shown, Input::close, {false, false, false}},
      {shown_min, Input::left_click, {false, true, false}},  // a minimised window counts as visible
      {shown_min, Input::show, {true, false, true}},
      {shown_min, Input::hide, {false, true, false}},
      {shown_min, Input::close, {false, true, false}},
      {hidden, Input::left_click, {true, false, true}},
      {hidden, Input::show, {true, false, true}},
      {hidden, Input::hide, {false, false, false}},
      {hidden, Input::close, {false, false, false}},
      {hidden_min, Input::left_click, {true, false, true}},
      {hidden_min, Input::show, {true, false, true}},
  };
  for (const auto& c : cases) {
    // A fresh desktop for each case, so that window calls and exit codes cannot carry over from
    // the case before.
    FakeDesktop desktop;
    desktop.main.visible = c.before.visible;
    desktop.main.minimized = c.before.minimized;
    desktop.main.focused = c.before.focused;
    switch (c.input) {
      case Input::left_click:
        handle_tray_icon_event(desktop, kLeftUp);
        break;
      case Input::show:
        handle_tray_menu_event(desktop, "show");
        break;
      case Input::hide:
        handle_tray_menu_event(desktop, "hide");
        break;
      case Input::close:
        EXPECT_EQ(handle_window_event(desktop, WindowEvent::close_requested, true), CloseOutcome::cancel);
        break;
    }
    EXPECT_EQ(state_of(desktop.main), c.after) << "from " << c.before << ", input " << static_cast<int>(c.input);
    // None of these inputs may end the application.
    EXPECT_TRUE(desktop.exit_codes.empty());
  }
}

TEST(TrayAndWindow, OnlyALeftButtonReleaseTogglesTheWindow) {
  // Presses, other buttons, double clicks and pointer movement must cause no call on the main
  // window at all, not even a visibility query.
  const TrayIconEvent ignored[] = {
      {Kind::click, Button::left, State::pressed},    {Kind::click, Button::right, State::released},
      {Kind::click, Button::right, State::pressed},   {Kind::click, Button::middle, State::released},
      {Kind::double_click, Button::left, State::released}, {Kind::enter, Button::left, State::released},
      {Kind::move, Button::left, State::released},    {Kind::leave, Button::left, State::released},
  };
  for (const auto& e : ignored) {
    FakeDesktop desktop;
    handle_tray_icon_event(desktop, e);
    EXPECT_TRUE(desktop.main.calls.empty()) << static_cast<int>(e.kind) << "/" << static_cast<int>(e.button);
  }
}

// Show goes on past failed steps: all three calls are made in this order even though the first two
// fail, and unminimize still clears minimised.
TEST(TrayAndWindow, ShowTriesEveryStepAndAFailedVisibilityQuestionShows) {
  FakeDesktop desktop;
  desktop.main.visible = false;
  desktop.main.minimized = true;
  desktop.main.failing = {"show", "set_focus"};
  handle_tray_menu_event(desktop, "show");
  EXPECT_EQ(desktop.main.calls, (std::vector<std::string>{"show", "set_focus", "unminimize"}));
  EXPECT_FALSE(desktop.main.minimized);

  // When asking whether the window is visible fails, a left click treats it as hidden and runs the
  // full show sequence.
  FakeDesktop unsure;
  unsure.main.failing = {"is_visible"};
  handle_tray_icon_event(unsure, kLeftUp);
  EXPECT_EQ(unsure.main.calls, (std::vector<std::string>{"is_visible", "show", "set_focus", "unminimize"}));
}

TEST(TrayAndWindow, QuitEndsWithZeroAndOtherIdsDoNothing) {
  FakeDesktop desktop;
  handle_tray_menu_event(desktop, "quit");
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
  FakeDesktop other;
  // Menu ids match exactly: a different case, a trailing space or another word neither quits nor
  // touches the window.
  for (const char* id : {"Quit", "QUIT", "", "show ", "exit"}) handle_tray_menu_event(other, id);
  EXPECT_TRUE(other.exit_codes.empty());
  EXPECT_TRUE(other.main.calls.empty());
}

// With no main window the tray inputs do nothing. A close request, or any other window event, is
// answered with proceed and no exit is asked for.
TEST(TrayAndWindow, WithoutAMainWindowNothingHappensAndTheCloseGoesAhead) {
  FakeDesktop desktop;
  desktop.has_main = false;
  handle_tray_menu_event(desktop, "show");
  handle_tray_menu_event(desktop, "hide");
  handle_tray_icon_event(desktop, kLeftUp);
  EXPECT_EQ(handle_window_event(desktop, WindowEvent::close_requested, true), CloseOutcome::proceed);
  EXPECT_TRUE(desktop.exit_codes.empty());
  EXPECT_EQ(handle_window_event(desktop, WindowEvent::other, true), CloseOutcome::proceed);
}

TEST(TrayAndWindow, WithoutATrayClosingTheWindowQuits) {
  FakeDesktop desktop;
  // The third argument false means no tray: the close goes ahead, exit code 0 is asked for and the
  // window is never hidden.
  EXPECT_EQ(handle_window_event(desktop, WindowEvent::close_requested, false), CloseOutcome::proceed);
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
  EXPECT_TRUE(desktop.main.visible);
  FakeDesktop failing_hide;
  failing_hide.main.failing = {"hide"};
  // With the tray, a failed hide still cancels the close rather than quitting.
  EXPECT_EQ(handle_window_event(failing_hide, WindowEvent::close_requested, true), CloseOutcome::cancel);
}

class RecordingTray final : public TrayHost {
 public:
  // The spec is kept even when the install is refused, so tests can inspect it; a non-empty refuse
  // text makes the install fail with exactly that text.
  Result<void> install(TraySpec s) override {
    spec = std::move(s);
    if (!refuse.empty()) return fail(refuse);
    return {};
  }
  TraySpec spec;
  std::string refuse;
};

// A successful install logs nothing. Because the menu does not open on a left click, that click
// reaches on_icon. The callbacks act on the desktop handed in: hide hides, a left release shows
// the window again, quit asks for exit 0.
TEST(TrayInstall, MakesTheMenuAndIconSetupAsks) {
  FakeDesktop desktop;
  AppContext context;
  context.default_window_icon = &default_window_icon();
  RecordingTray tray;
  log::CapturedLog log;
  ASSERT_TRUE(install_tray(tray, context, desktop));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(tray.spec.id, "viewer-app-tray");
  EXPECT_EQ(tray.spec.tooltip, "Pellwick Viewer");
  EXPECT_FALSE(tray.spec.menu_on_left_click);
  EXPECT_EQ(tray.spec.icon, &default_window_icon());
  std::vector<std::string> items;
  for (const auto& i : tray.spec.menu) items.push_back(i.id + "=" + i.text + (i.enabled ? "" : " (disabled)"));
  EXPECT_EQ(items, (std::vector<std::string>{"show=Show", "hide=Hide", "quit=Quit Pellwick Viewer"}));

  tray.spec.on_menu("hide");
  EXPECT_FALSE(desktop.main.visible);
  tray.spec.on_icon(kLeftUp);
  EXPECT_TRUE(desktop.main.visible);
  tray.spec.on_menu("quit");
  EXPECT_EQ(desktop.exit_codes, std::vector<int>{0});
}

// Whether the icon is missing or the host refuses, install_tray reports failure and logs exactly
// one warning carrying the error text.
TEST(TrayInstall, AFailureOnlyCostsTheTray) {
  struct Case {
    bool icon;
    std::string refuse;
    std::string error;
  };
  const Case cases[] = {
      {false, "", "asset not found: default window icon"},
      {true, "no StatusNotifier host", "no StatusNotifier host"},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    AppContext context;
    context.default_window_icon = c.icon ? &default_window_icon() : nullptr;
    RecordingTray tray;
    tray.refuse = c.refuse;
    log::CapturedLog log;
    EXPECT_FALSE(install_tray(tray, context, desktop));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" WARN viewer_app_lib: tray install failed; running without tray error=" + c.error),
              std::string::npos)
        << log.lines()[0];
  }
}

TEST(AppContextSettings, TheWindowAndTheNamesAreTheApplicationsOwn) {
  const AssetTable empty;
  // Even an empty asset table yields a default window icon of 1024 bytes, so the icon does not
  // come from that table.
  const AppContext context = make_app_context(empty);
  EXPECT_EQ(context.app.name, "Pellwick Viewer");
  EXPECT_EQ(context.app.version, "0.7.1");
  // The identifier, the updater key and the endpoint's start are checked by length or suffix only;
  // the endpoint keeps its {{target}} and {{arch}} placeholders as they are.
  EXPECT_EQ(context.app.identifier.size(), 19u);
  const WindowConfig& w = context.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Pellwick Viewer");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(480, 360));
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_TRUE(w.file_drop);
  EXPECT_TRUE(w.visible && w.focused && w.resizable && w.decorations);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized);
  ASSERT_NE(context.default_window_icon, nullptr);
  EXPECT_EQ(context.default_window_icon->size(), 1024u);
  const auto& updater = context.plugin_settings.at("updater");
  const std::string endpoint = updater.find("endpoints")->as_array().at(0).as_string();
  EXPECT_TRUE(endpoint.ends_with("/api/v1/updates/viewer/{{target}}-{{arch}}.json")) << endpoint;
  EXPECT_EQ(updater.find("pubkey")->as_string().size(), 152u);
  // The fs plugin's setting is an object with one member, set to false.
  EXPECT_EQ(context.plugin_settings.at("fs"), json::Value(json::Object{{"requireLiteralLeadingDot", false}}));
}

}  // namespace
}  // namespace pv::viewer_app::shell
