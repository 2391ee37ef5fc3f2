#include "main_window.h"

#include <optional>
#include <string_view>
#include <utility>

#include "gtk_shell_impl.h"
#include "pv/base/log.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/shell/compositing.h"
#include "pv/viewer_app/shell/gtk_shell.h"

namespace pv::viewer_app::shell {

// ---- The window "main" as plugins and the tray see it ---------------------------------------

class GtkWindowControl final : public WindowControl {
 public:
  // Both pointers are borrowed: MainWindow owns the window and the view, and its destructor resets
  // the control before it destroys the window.
  GtkWindowControl(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  [[nodiscard]] std::string label() const override { return "main"; }
  // Fed only by on_window_state_event, so the minimized, fullscreen and always-on-top answers stay
  // false until GTK sends its first state event.
  void set_state(GdkWindowState state) { state_ = state; }

  Result<bool> is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  Result<void> show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Result<void> hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Result<void> set_focus() override { return apply(gtk_window_present); }
  Result<bool> is_focused() override { return gtk_window_is_active(window_) != FALSE; }
  Result<void> unminimize() override { return apply(gtk_window_deiconify); }
  // Read from the cached state rather than asked of GTK, because GTK reports these states only
  // through window-state-event.
  Result<bool> is_minimized() override { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  Result<bool> is_fullscreen() override { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  Result<void> set_fullscreen(bool fullscreen) override {
    return apply(fullscreen ? gtk_window_fullscreen : gtk_window_unfullscreen);
  }
  Result<bool> is_maximized() override { return gtk_window_is_maximized(window_) != FALSE; }
  Result<void> maximize() override { return apply(gtk_window_maximize); }
  Result<void> unmaximize() override { return apply(gtk_window_unmaximize); }
  // Maximizing follows resizability, minimizing is always reported as possible, and always-on-top
  // comes from the last state event rather than from the keep-above request made at creation.
  Result<WindowTraits> traits() override {
    WindowTraits t;
    t.decorated = gtk_window_get_decorated(window_) != FALSE;
    t.resizable = gtk_window_get_resizable(window_) != FALSE;
    t.maximizable = t.resizable;
    t.minimizable = true;
    t.closable = gtk_window_get_deletable(window_) != FALSE;
    t.enabled = gtk_widget_get_sensitive(GTK_WIDGET(window_)) != FALSE;
    t.always_on_top = (state_ & GDK_WINDOW_STATE_ABOVE) != 0;
    return t;
  }
  Result<std::string> title() override {
    const char* t = gtk_window_get_title(window_);
    return std::string(t != nullptr ? t : "");
  }
  // The theme is dark if GTK prefers dark or if the theme name contains "dark" or "Dark":
  // "Adwaita-dark" gives dark, plain "Adwaita" gives light. take_string frees the name GLib
  // allocated.
  Result<Theme> theme() override {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    const std::string theme = take_string(name);
    const bool dark =
        prefer_dark != FALSE || theme.find("dark") != std::string::npos || theme.find("Dark") != std::string::npos;
    return dark ? Theme::dark : Theme::light;
  }
  // Measures the page's area (the view's allocation), not the whole window, and multiplies it by
  // the integer scale: 800×600 at scale 2 gives 1600×1200.
  Result<PhysicalSize> inner_size() override {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return PhysicalSize{static_cast<std::uint32_t>(a.width * scale), static_cast<std::uint32_t>(a.height * scale)};
  }
  Result<PhysicalSize> outer_size() override {
    auto f = frame();
    if (!f) return fail(std::move(f.error()));
    return PhysicalSize{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height)};
  }
  // Uses the view's screen origin, so the offset of the decorations is left out. It fails before
  // the window is realised, because until then there is no GdkWindow.
  Result<PhysicalPosition> inner_position() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view_));
    if (w == nullptr) return fail("the window is not realised");
    int x = 0;
    int y = 0;
    gdk_window_get_origin(w, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  }
  Result<PhysicalPosition> outer_position() override {
    auto f = frame();
    if (!f) return fail(std::move(f.error()));
    return PhysicalPosition{f->x, f->y};
  }
  // GTK's scale is a whole number, so this never returns a fractional factor.
  Result<double> scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
  // An unrealised window, or no monitor under it, gives an empty answer rather than an error.
  Result<std::optional<Monitor>> current_monitor() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (m == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  }
  // Does nothing when developer extras were left off at creation (config.devtools). An inspector
  // that already has its own web view is open, so the call closes it; otherwise it shows it.
  Result<void> toggle_devtools() override {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (!webkit_settings_get_enable_developer_extras(settings)) return {};
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return {};
  }
  // gtk_window_close behaves like the window manager's close button, so it goes through
  // on_delete_event and may only hide the window.
  Result<void> close() override { return apply(gtk_window_close); }

 private:
  // The window with its decorations, in physical pixels.
  Result<GdkRectangle> frame() {
    // Frame extents include the decorations and come in logical pixels. Each field is scaled: a
    // frame of 10,20,820,650 at scale 2 becomes 20,40,1640,1300.
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return fail("the window is not realised");
    GdkRectangle f{};
    gdk_window_get_frame_extents(w, &f);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return GdkRectangle{f.x * scale, f.y * scale, f.width * scale, f.height * scale};
  }
  // The window's own GTK calls, which cannot fail.
  Result<void> apply(void (*call)(GtkWindow*)) {
    call(window_);
    return {};
  }

  GtkWindow* window_;
  WebKitWebView* view_;
  GdkWindowState state_{};  // the last window-state-event
};

// ---- The window ----------------------------------------------------------------------------------

namespace {

// Every handler here was connected with the MainWindow itself as its user data.
MainWindow* window_of(gpointer data) { return static_cast<MainWindow*>(data); }

// Only drags that carry files are the shell's; any other drag is the page's own.
bool carries_files(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // A drag counts as carrying files if any one of its offered targets is a URI list.
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Builds a JSON object by hand: x=10, y=20 gives {"x":10,"y":20}.
std::string drop_position(int x, int y) {
  return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
}

}  // namespace

// window_ and control_ stay empty here and are set by create.
MainWindow::MainWindow(GtkShell& shell, WebKitWebView* view) : shell_(shell), view_(view) {}

// The control goes first because it holds a raw pointer to the window. Destroying the widget emits
// "destroy", so on_destroy still runs here. The unref then drops the reference taken by
// g_object_ref_sink in create.
MainWindow::~MainWindow() {
  control_.reset();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

// Valid only after create has succeeded, because control_ is set there.
WindowControl& MainWindow::control() { return *control_; }

// The view and its signals come before the toplevel; the control and the window's signals come
// last, once the view is inside the window.
Result<std::unique_ptr<MainWindow>> MainWindow::create(GtkShell& shell, WebKitWebContext* web_context,
                                                       WebKitUserContentManager* content, bool automation) {
  const WindowConfig& config = shell.context().main_window;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  // Together with on_create returning null and the policy refusing new-window actions, this keeps
  // pages from making windows.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing: off where GL would be the software rasteriser (compositing.h says why).
  const char* compositing_setting = g_getenv(compositing_variable);
  // Gets the environment setting (or none) and whether a render node exists. webkit_default leaves
  // WebKit's acceleration policy untouched; on and off force it.
  const Compositing compositing = choose_compositing(
      compositing_setting != nullptr ? std::optional<std::string_view>(compositing_setting) : std::nullopt,
      has_render_node());
  if (compositing != Compositing::webkit_default) {
    webkit_settings_set_hardware_acceleration_policy(settings, compositing == Compositing::on
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  log::info(log::target::app, "shell: web view compositing",
            {log::field("mode", compositing == Compositing::on    ? "on"
                                : compositing == Compositing::off ? "off"
                                                                  : "WebKit's default")});
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The view holds the settings now, so this drops the reference from webkit_settings_new. That
  // happens before the null check, so a failure leaks nothing.
  g_object_unref(settings);
  if (view == nullptr) return fail("create the web view");

  std::unique_ptr<MainWindow> window(new MainWindow(shell, view));
  // The view's signals are connected with the MainWindow as data, and the object is not moved
  // afterwards because it lives behind a unique_ptr.
  window->connect_view_signals(automation);
  if (config.file_drop) window->connect_file_drops();

  // ref_sink gives MainWindow a full reference to the toplevel, which the destructor releases
  // after gtk_widget_destroy.
  window->window_ = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* w = GTK_WINDOW(window->window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(w, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(w, config.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(w, config.always_on_top ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // The minimum applies to the page's area; GTK keeps the window from shrinking below it.
  gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
  // The icon is read as 16×16 RGBA with 64-byte rows. gdk_pixbuf_new_from_data does not copy the
  // bytes and is given no destroy function, so the icon's data must outlive the pixbuf the window
  // keeps.
  if (const WindowIcon* icon = shell.context().default_window_icon) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4, nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }
  // The container takes the view's reference; view_ remains a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window->window_), GTK_WIDGET(view));
  // The window's signals are connected only after the control exists, so every state event has a
  // control to record into.
  window->control_ = std::make_unique<GtkWindowControl>(w, view);
  window->connect_window_signals();
  return window;
}

void MainWindow::open() {
  const WindowConfig& config = shell_.context().main_window;
  GtkWindow* w = GTK_WINDOW(window_);
  // The page is the single-page app's index, whose router reads the address: it opens at "/" (the
  // asset lookup answers "/" with index.html), not at "/index.html", which the router knows no route for.
  const std::string url = std::string(app_origin) + "/" + (config.url == "index.html" ? std::string() : config.url);
  webkit_web_view_load_uri(view_, url.c_str());
  // Maximize and fullscreen are requested before the window is shown, so they apply when it is
  // first mapped.
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) {
    gtk_widget_show_all(window_);
    if (config.focused) gtk_window_present(w);
  } else {
    // A hidden window is still realised, so positions, frame and monitor can be answered. The view
    // is shown now because a later show() shows only the toplevel, not its children.
    gtk_widget_realize(window_);
    gtk_widget_show(GTK_WIDGET(view_));
  }
}

// ---- The view's signals --------------------------------------------------------------------------

void MainWindow::connect_view_signals(bool automation) {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // The close signal is hooked only under WebDriver automation.
  if (automation) g_signal_connect(view_, "close", G_CALLBACK(on_automation_close), this);
}

// Only the application's pages load, in this window, in every frame.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(target) || target == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    log::info(log::target::app, "shell: navigation away from the application refused", {log::field("uri", target)});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// No other windows: a page's window.open and links to new windows make none.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page that held the bridge's listeners, channels and handles has gone: they go with it.
void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A commit means a new document has replaced the old one, whether by reload or by navigation.
  if (event == WEBKIT_LOAD_COMMITTED) window_of(data)->shell_.router().page_gone();
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  log::warn(log::target::app, "shell: the web process ended; reloading the page");
  MainWindow* window = window_of(data);
  // The router drops the dead page's state before the reload starts a new web process and a new
  // page.
  window->shell_.router().page_gone();
  webkit_web_view_reload(window->view_);
}

// A WebDriver session closing its window ends the run.
void MainWindow::on_automation_close(WebKitWebView*, gpointer data) { window_of(data)->shell_.request_exit(0); }

// ---- Files dropped on the page -------------------------------------------------------------------

// Files dragged over the window are the shell's, not the page's: it accepts them, and reports
// them to the page as events ("pv://drag-enter", "pv://drag-over", "pv://drag-drop" with the
// local paths and the position in the page, "pv://drag-leave"), as the window settings ask.
void MainWindow::connect_file_drops() {
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
}

gboolean MainWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  // FALSE leaves drags that do not carry files to the page. TRUE with COPY status claims this drag
  // for the shell.
  if (!carries_files(context)) return FALSE;
  MainWindow* window = window_of(data);
  // The first motion after entering or leaving is reported as drag-enter, and later motions as
  // drag-over; the position is in the view's coordinates.
  const bool entering = !window->drag_inside_;
  window->drag_inside_ = true;
  (void)window->shell_.router().emit(entering ? "pv://drag-enter" : "pv://drag-over",
                                     R"({"position":)" + drop_position(x, y) + "}");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!carries_files(context)) return;
  // GTK also leaves just before a drop; the page then hears the drop next.
  MainWindow* window = window_of(data);
  window->drag_inside_ = false;
  (void)window->shell_.router().emit("pv://drag-leave", "null");
  // Stopping the emission keeps the view's own drag-leave handling from seeing file drags.
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) {
  if (!carries_files(context)) return FALSE;
  MainWindow* window = window_of(data);
  // dropping_ marks that the data about to arrive was asked for by a drop, so
  // on_drag_data_received can tell it apart from any other delivery of data.
  window->dropping_ = true;
  window->drop_position_ = drop_position(x, y);
  // The paths arrive later, in on_drag_data_received.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void MainWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* selection, guint, guint time, gpointer data) {
  MainWindow* window = window_of(data);
  // Data that no drop asked for is passed on to the view's own handling.
  if (!window->dropping_) return;
  window->dropping_ = false;
  window->drag_inside_ = false;
  std::string paths = "[";
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file == nullptr) continue;
    if (paths.size() > 1) paths.push_back(',');
    json::append_escaped(paths, file);
    g_free(file);
  }
  g_strfreev(uris);
  paths.push_back(']');
  (void)window->shell_.router().emit("pv://drag-drop",
                                     R"({"paths":)" + paths + R"(,"position":)" + window->drop_position_ + "}");
  // Reports success without deleting the source, matching the COPY action offered in
  // on_drag_motion.
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

// ---- The toplevel's signals ----------------------------------------------------------------------

void MainWindow::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

// Closing may only hide the window while the tray offers a way back to it.
gboolean MainWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  GtkShell& shell = window_of(data)->shell_;
  // handle_window_event decides from whether the tray can bring the window back. cancel returns
  // TRUE and stops GTK from destroying the window; otherwise GTK destroys it and on_destroy runs.
  return handle_window_event(shell, WindowEvent::close_requested, shell.tray_usable()) == CloseOutcome::cancel ? TRUE
                                                                                                               : FALSE;
}

// GTK tells the window's state only by this event; the control answers from what it last said.
gboolean MainWindow::on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // The destructor resets control_ first, so a state event during teardown finds it empty and is
  // dropped. FALSE lets other handlers see the event.
  if (auto& control = window_of(data)->control_) control->set_state(event->new_window_state);
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  GtkShell& shell = window_of(data)->shell_;
  // Ends the run with code 0 unless an exit is already under way, as during the destructor's own
  // destroy.
  if (!shell.exit_requested()) shell.request_exit(0);
}

}  // namespace pv::viewer_app::shell
