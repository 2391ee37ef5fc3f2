#include "pv/viewer_app/shell/gtk_shell.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pv/base/log.h"
#include "pv/json/base64.h"
#include "pv/json/writer.h"
#include "binary_call_protocol.h"
#include "pv/viewer_app/shell/bridge_script.h"
#include "pv/viewer_app/shell/compositing.h"
#include "pv/viewer_app/shell/shared_bytes.h"
#include "pv/viewer_app/shell/status_notifier_tray.h"

namespace pv::viewer_app::shell {

namespace {

// One evaluate_javascript call carries at most this much (unless one delivery is larger), and at
// most this many calls are under way at once: while the page is busy, what is queued meanwhile
// goes out together in the next call.
constexpr std::size_t kMaxScriptBytes = 8u << 20;
constexpr int kMaxInFlight = 2;

// The name WebDriver's capability "browserName" must carry.
constexpr const char* kAutomationName = "pellwick-viewer";

std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// A JSC property as a string; nothing when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v != nullptr && jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  if (v != nullptr) g_object_unref(v);
  return out;
}

void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const bridge::Answer& answer) {
  std::string text;
  if (!answer) {
    text = "e" + answer.error();
  } else if (auto bytes = bytes_of_answer(*answer)) {
    // The reply channel does not carry an ArrayBuffer: bytes go as "b" + their base64 text, which
    // the page's bridge turns back into one. (The binary path, below, carries them as they are.)
    text = "b";
    pv::base64::encode_append(text, *bytes);
  } else {
    text = "o" + *answer;
  }
  GBytes* b = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, b);
  g_bytes_unref(b);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The answer of a binary call (binary_call_protocol.h): bytes go into the call's shared memory.
void send_binary_answer(WebKitUserMessage* message, int memory, const bridge::Answer& answer) {
  char kind = 'o';
  std::string text;
  std::uint64_t count = 0;
  if (!answer) {
    kind = 'e';
    text = answer.error();
  } else if (auto bytes = bytes_of_answer(*answer)) {
    if (auto written = write_shared_bytes(memory, *bytes); written) {
      kind = 'b';
      count = bytes->size();
    } else {
      kind = 'e';
      text = written.error().to_string();
    }
  } else {
    text = *answer;
  }
  GVariant* params = g_variant_new(binary_call::answer_type, static_cast<guchar>(kind), text.c_str(),
                                   static_cast<guint64>(count));
  webkit_user_message_send_reply(message, webkit_user_message_new(binary_call::message_name, params));
}

Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
  out.position = {geometry.x * scale, geometry.y * scale};
  out.scale_factor = scale;
  out.work_area_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
  out.work_area_position = {work.x * scale, work.y * scale};
  return out;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view bridge_script() { return kBridgeScript; }

// ---- The window "main" as plugins and the tray see it ---------------------------------------

class GtkWindowControl final : public WindowControl {
 public:
  GtkWindowControl(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  [[nodiscard]] std::string label() const override { return "main"; }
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
  Result<void> set_focus() override {
    gtk_window_present(window_);
    return {};
  }
  Result<bool> is_focused() override { return gtk_window_is_active(window_) != FALSE; }
  Result<void> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  Result<bool> is_minimized() override { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  Result<bool> is_fullscreen() override { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  Result<void> set_fullscreen(bool fullscreen) override {
    if (fullscreen) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
    return {};
  }
  Result<bool> is_maximized() override { return gtk_window_is_maximized(window_) != FALSE; }
  Result<void> maximize() override {
    gtk_window_maximize(window_);
    return {};
  }
  Result<void> unmaximize() override {
    gtk_window_unmaximize(window_);
    return {};
  }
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
  Result<Theme> theme() override {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const std::string theme = take_string(name);
    const bool dark = prefer_dark != FALSE || theme.find("dark") != std::string::npos ||
                      theme.find("Dark") != std::string::npos;
    return dark ? Theme::dark : Theme::light;
  }
  Result<PhysicalSize> inner_size() override {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return PhysicalSize{static_cast<std::uint32_t>(a.width * scale), static_cast<std::uint32_t>(a.height * scale)};
  }
  Result<PhysicalSize> outer_size() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return fail("the window is not realised");
    GdkRectangle frame{};
    gdk_window_get_frame_extents(w, &frame);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  }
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
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return fail("the window is not realised");
    GdkRectangle frame{};
    gdk_window_get_frame_extents(w, &frame);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{frame.x * scale, frame.y * scale};
  }
  Result<double> scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
  Result<std::optional<Monitor>> current_monitor() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (m == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(to_monitor(m));
  }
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
  Result<void> close() override {
    gtk_window_close(window_);
    return {};
  }

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  GdkWindowState state_{};  // the last window-state-event
};

// ---- The shell ---------------------------------------------------------------------------------

struct GtkShell::Impl {
  // Callbacks that may arrive after the shell has gone (GTK idle sources, finished evaluations)
  // find it through this and do nothing once it is null.
  struct Alive {
    GtkShell* shell;
  };
  std::shared_ptr<Alive> alive;
  std::atomic<bool> drain_scheduled{false};
  int in_flight = 0;  // evaluate_javascript calls under way

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;  // we hold a reference
  WebKitWebView* view = nullptr;
  std::unique_ptr<GtkWindowControl> main_control;
  std::unique_ptr<StatusNotifierTray> tray;
  bool loop_running = false;
  bool drag_inside = false;  // files are being dragged over the page
  bool dropping = false;     // a drop's data has been asked for
  std::string drop_position;
};

namespace {

gboolean drain_idle(gpointer data) {
  auto* alive = static_cast<std::shared_ptr<GtkShell::Impl::Alive>*>(data);
  if (GtkShell* shell = (*alive)->shell) shell->drain();
  return G_SOURCE_REMOVE;
}

void delete_alive(gpointer data) { delete static_cast<std::shared_ptr<GtkShell::Impl::Alive>*>(data); }

}  // namespace

GtkShell::GtkShell(const AppContext& context, std::vector<std::shared_ptr<Plugin>> plugins,
                   std::function<Result<void>(GtkShell&)> setup, bool automation)
    : context_(context), setup_(std::move(setup)), automation_(automation), impl_(std::make_unique<Impl>()) {
  impl_->alive = std::make_shared<Impl::Alive>(Impl::Alive{this});
  BridgeRouter::Options options;
  options.grants = context.grants != nullptr ? context.grants : &GrantTable::application();
  options.app = context.app;
  options.plugin_settings = context.plugin_settings;
  options.desktop = this;
  options.wake = [impl = impl_.get(), alive = std::weak_ptr<Impl::Alive>(impl_->alive)] {
    // Any thread: one drain scheduled at a time.
    auto strong = alive.lock();
    if (!strong || impl->drain_scheduled.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::shared_ptr<Impl::Alive>(std::move(strong)),
                    delete_alive);
  };
  router_ = std::make_shared<BridgeRouter>(std::move(options));
  for (auto& p : plugins) router_->add_plugin(std::move(p));
}

GtkShell::~GtkShell() {
  router_->close();
  impl_->alive->shell = nullptr;
  impl_->tray.reset();
  impl_->main_control.reset();
  if (impl_->window != nullptr) {
    gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->window);
  }
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  // Let the callbacks of what was under way run (and find the shell gone).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void* GtkShell::web_view() const { return impl_->view; }
void* GtkShell::gtk_window() const { return impl_->window; }

void GtkShell::drain() {
  impl_->drain_scheduled = false;
  auto& queue = router_->queue();
  while (impl_->in_flight < kMaxInFlight) {
    auto batch = queue.take(kMaxScriptBytes);
    if (!batch) return;
    if (batch->action) {
      batch->action();
      continue;
    }
    if (impl_->view == nullptr) continue;
    ++impl_->in_flight;
    webkit_web_view_evaluate_javascript(
        impl_->view, batch->script.data(), static_cast<gssize>(batch->script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Impl::Alive>> alive(static_cast<std::shared_ptr<Impl::Alive>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            log::debug(log::target::app, "shell: page delivery failed", {log::field("error", error->message)});
            g_error_free(error);
          }
          if (GtkShell* shell = (*alive)->shell) {
            --shell->impl_->in_flight;
            shell->drain();
          }
        },
        new std::shared_ptr<Impl::Alive>(impl_->alive));
  }
}

// ---- Signals -------------------------------------------------------------------------------------

namespace {

GtkShell* shell_of(gpointer data) { return static_cast<GtkShell*>(data); }

}  // namespace

// Files dragged over the window are the shell's, not the page's: it accepts them, and reports
// them to the page as events ("pv://drag-enter", "pv://drag-over", "pv://drag-drop" with the
// local paths and the position in the page, "pv://drag-leave"), as the window settings ask.
void GtkShell::connect_file_drops() {
  struct Drops {
    static bool carries_files(GdkDragContext* context) {
      const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
      for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
      }
      return false;
    }
    static std::string position(int x, int y) {
      return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
    }
  };
  g_signal_connect(impl_->view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) -> gboolean {
                     if (!Drops::carries_files(context)) return FALSE;
                     GtkShell* shell = shell_of(data);
                     const bool entering = !shell->impl_->drag_inside;
                     shell->impl_->drag_inside = true;
                     (void)shell->router().emit(entering ? "pv://drag-enter" : "pv://drag-over",
                                                R"({"position":)" + Drops::position(x, y) + "}");
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(impl_->view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint,
                                                              gpointer data) {
                     if (!Drops::carries_files(context)) return;
                     // GTK also leaves just before a drop; the page then hears the drop next.
                     GtkShell* shell = shell_of(data);
                     shell->impl_->drag_inside = false;
                     (void)shell->router().emit("pv://drag-leave", "null");
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                   }),
                   this);
  g_signal_connect(impl_->view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) -> gboolean {
                     if (!Drops::carries_files(context)) return FALSE;
                     GtkShell* shell = shell_of(data);
                     shell->impl_->dropping = true;
                     shell->impl_->drop_position = Drops::position(x, y);
                     gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(impl_->view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
                     GtkShell* shell = shell_of(data);
                     if (!shell->impl_->dropping) return;
                     shell->impl_->dropping = false;
                     shell->impl_->drag_inside = false;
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
                     (void)shell->router().emit("pv://drag-drop", R"({"paths":)" + paths + R"(,"position":)" +
                                                                      shell->impl_->drop_position + "}");
                     gtk_drag_finish(context, TRUE, FALSE, time);
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }),
                   this);
}

Result<void> GtkShell::create_main_window() {
  if (impl_->window != nullptr) return {};
  const WindowConfig& config = context_.main_window;

  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context_.app.identifier;
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_.app.identifier;
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  if (impl_->web_context == nullptr) return fail("create the web context");
  // The web-process module that carries the bridge's binary calls (binary_call_protocol.h).
  if (!web_extensions_.empty()) {
    webkit_web_context_set_web_extensions_directory(impl_->web_context, web_extensions_.c_str());
  }

  // The pages' origin: served from the asset table, a secure context, able to load its own
  // module scripts.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "pv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pv");
  webkit_web_context_register_uri_scheme(
      impl_->web_context, "pv",
      [](WebKitURISchemeRequest* request, gpointer data) {
        GtkShell* shell = shell_of(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        Result<ServedAsset> served = fail("asset not found: " + std::string(path != nullptr ? path : ""));
        if (uri != nullptr && is_app_uri(uri) && shell->context_.assets != nullptr) {
          served = serve_asset(*shell->context_.assets, path != nullptr ? path : "");
        }
        if (!served) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().to_string().c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        const gint64 size = static_cast<gint64>(served->bytes.size());
        auto* body = new std::vector<std::uint8_t>(std::move(served->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // Pages carry the policy as a header: unlike a meta element, a header also forbids framing
        // and is in force before the first byte of the page is parsed.
        if (served->key.ends_with(".html") && !shell->context_.content_security_policy.empty()) {
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          soup_message_headers_append(headers, "Content-Security-Policy",
                                      shell->context_.content_security_policy.c_str());
          webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
      },
      this, nullptr);

  if (automation_) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(
        impl_->web_context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, kAutomationName);
          webkit_application_info_set_version(info, 0, 7, 1);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return shell_of(d)->impl_->view;
                           }),
                           data);
        }),
        this);
  }

  // The bridge: the page-side script in the application's pages only, and the message handler.
  impl_->content = webkit_user_content_manager_new();
  const char* allow[] = {"pv://localhost/*", nullptr};
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, user_script);
  webkit_user_script_unref(user_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, "pv", nullptr)) {
    return fail("register the bridge's message handler");
  }
  g_signal_connect(impl_->content, "script-message-with-reply-received::pv",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     shell_of(data)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing: off where GL would be the software rasteriser (compositing.h says why).
  const char* compositing_setting = g_getenv(compositing_variable);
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
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                             "user-content-manager", impl_->content, "settings", settings,
                                             "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (impl_->view == nullptr) return fail("create the web view");

  // Only the application's pages load, in this window, in every frame.
  g_signal_connect(impl_->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string_view target = uri != nullptr ? uri : "";
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (is_app_uri(target) || target == "about:blank")) {
                       webkit_policy_decision_use(decision);
                     } else {
                       log::info(log::target::app, "shell: navigation away from the application refused",
                                 {log::field("uri", target)});
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(impl_->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   this);
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) shell_of(data)->router().page_gone();
                   }),
                   this);
  g_signal_connect(impl_->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     log::warn(log::target::app, "shell: the web process ended; reloading the page");
                     shell_of(data)->router().page_gone();
                     webkit_web_view_reload(shell_of(data)->impl_->view);
                   }),
                   this);
  g_signal_connect(impl_->view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     return shell_of(data)->on_binary_call(message) ? TRUE : FALSE;
                   }),
                   this);
  if (config.file_drop) connect_file_drops();
  if (automation_) {
    g_signal_connect(impl_->view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer data) { shell_of(data)->request_exit(0); }), this);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = GTK_WIDGET(g_object_ref_sink(window));
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(w, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(w, config.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(w, config.always_on_top ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // The minimum applies to the page's area; GTK keeps the window from shrinking below it.
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), config.min_width, config.min_height);
  if (const WindowIcon* icon = context_.default_window_icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl_->view));
  impl_->main_control = std::make_unique<GtkWindowControl>(w, impl_->view);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     GtkShell* shell = shell_of(data);
                     return handle_window_event(*shell, WindowEvent::close_requested, shell->tray_usable()) ==
                                    CloseOutcome::cancel
                                ? TRUE
                                : FALSE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     if (auto& control = shell_of(data)->impl_->main_control) {
                       control->set_state(event->new_window_state);
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     GtkShell* shell = shell_of(data);
                     if (!shell->exit_requested_) shell->request_exit(0);
                   }),
                   this);

  // The page is the single-page app's index, whose router reads the address: it opens at "/" (the
  // asset lookup answers "/" with index.html), not at "/index.html", which the router knows no route for.
  const std::string url =
      std::string(app_origin) + "/" + (config.url == "index.html" ? std::string() : config.url);
  webkit_web_view_load_uri(impl_->view, url.c_str());
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focused) gtk_window_present(w);
  } else {
    gtk_widget_realize(window);
    gtk_widget_show(GTK_WIDGET(impl_->view));
  }
  return {};
}

void GtkShell::on_message(void* js_value, void* script_reply) {
  auto* value = static_cast<JSCValue*>(js_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(script_reply);
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), g_object_unref);

  PageCall call;
  const char* uri = impl_->view != nullptr ? webkit_web_view_get_uri(impl_->view) : nullptr;
  call.origin = CallOrigin{main_window_label, main_window_label, uri != nullptr && is_app_uri(uri)};
  call.answer = [held, context](bridge::Answer answer) { send_answer(held.get(), context.get(), answer); };

  auto command = jsc_value_is_object(value) ? string_property(value, "cmd") : std::nullopt;
  if (!command) {
    call.answer(tl::unexpected(std::string("malformed bridge message")));
    return;
  }
  call.command = std::move(*command);
  call.headers_json = string_property(value, "headers").value_or("{}");
  // Bytes come as base64 text.
  if (auto raw = string_property(value, "raw64")) {
    auto bytes = pv::base64::decode(*raw);
    if (!bytes) {
      call.answer(tl::unexpected(std::string("malformed binary argument")));
      return;
    }
    call.body = bridge::RawBody{std::move(*bytes)};
  } else {
    call.body = string_property(value, "args").value_or("{}");
  }
  router_->handle_call(std::move(call));
  // A synchronous command has answered by now: its reply goes out without another trip round the
  // loop (behind anything queued before it, as always).
  drain();
}

bool GtkShell::on_binary_call(void* user_message) {
  auto* message = static_cast<WebKitUserMessage*>(user_message);
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != binary_call::message_name) return false;
  std::shared_ptr<WebKitUserMessage> held(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);

  // The call's shared memory: ours to close once the answer is in it.
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  const int fd = descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1
                     ? g_unix_fd_list_get(descriptors, 0, nullptr)
                     : -1;
  std::shared_ptr<int> memory(new int(fd), [](int* f) {
    if (*f >= 0) ::close(*f);
    delete f;
  });

  PageCall call;
  // The message came from this window's web view; the page in it must be one of ours, as for
  // the script messages.
  const char* uri = impl_->view != nullptr ? webkit_web_view_get_uri(impl_->view) : nullptr;
  call.origin = CallOrigin{main_window_label, main_window_label, uri != nullptr && is_app_uri(uri)};
  call.answer = [held, memory](bridge::Answer answer) { send_binary_answer(held.get(), *memory, answer); };

  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(binary_call::call_type))) {
    call.answer(tl::unexpected(std::string("malformed bridge message")));
    return true;
  }
  const char* command = nullptr;
  const char* args = nullptr;
  const char* headers = nullptr;
  gboolean has_bytes = FALSE;
  guint64 count = 0;
  g_variant_get(params, "(&s&s&sbt)", &command, &args, &headers, &has_bytes, &count);
  call.command = command;
  call.headers_json = *headers != '\0' ? headers : "{}";
  if (has_bytes) {
    auto bytes = read_shared_bytes(*memory, count);
    if (!bytes) {
      call.answer(tl::unexpected("malformed binary argument: " + bytes.error().to_string()));
      return true;
    }
    call.body = bridge::RawBody{std::move(*bytes)};
  } else {
    call.body = std::string(*args != '\0' ? args : "{}");
  }
  router_->handle_call(std::move(call));
  drain();
  return true;
}

Result<int> GtkShell::run() {
  if (auto made = create_main_window(); !made) return fail(std::move(made.error()));
  if (auto set = run_setup(); !set) return fail(std::move(set.error()));
  if (!exit_requested_) {
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
  }
  return exit_code_;
}

Result<void> GtkShell::run_setup() {
  auto routine = std::move(setup_);
  setup_ = nullptr;
  if (routine) return routine(*this);
  return {};
}

bool GtkShell::tray_usable() const { return impl_->tray != nullptr && impl_->tray->shown(); }

WindowControl* GtkShell::find_window(std::string_view label) {
  if (label == main_window_label && impl_->main_control) return impl_->main_control.get();
  return nullptr;
}

std::vector<std::string> GtkShell::window_labels() {
  if (impl_->main_control) return {std::string(main_window_label)};
  return {};
}

std::vector<Monitor> GtkShell::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return std::nullopt;
  return to_monitor(m);
}

std::optional<Monitor> GtkShell::monitor_from_point(double x, double y) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    Monitor m = to_monitor(gdk_display_get_monitor(display, i));
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height)) {
      return m;
    }
  }
  return std::nullopt;
}

Result<PhysicalPosition> GtkShell::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("no pointer device");
  int x = 0;
  int y = 0;
  GdkScreen* screen = nullptr;
  gdk_device_get_position(pointer, &screen, &x, &y);
  const int scale = impl_->window != nullptr ? gtk_widget_get_scale_factor(impl_->window) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

void GtkShell::request_exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (impl_->loop_running) gtk_main_quit();
}

Result<void> GtkShell::install(TraySpec spec) {
  if (spec.icon == nullptr) return fail("asset not found: default window icon");
  auto tray = StatusNotifierTray::install(std::move(spec));
  if (!tray) return fail(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

// ---- Builder -------------------------------------------------------------------------------------

ShellBuilder& ShellBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(std::function<Result<void>(GtkShell&)> routine) {
  setup_ = std::move(routine);
  return *this;
}

ShellBuilder& ShellBuilder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

ShellBuilder& ShellBuilder::web_extensions(std::string folder) {
  web_extensions_ = std::move(folder);
  return *this;
}

Result<std::unique_ptr<GtkShell>> ShellBuilder::build(const AppContext& context) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (GTK could not start)");
  std::unique_ptr<GtkShell> shell(new GtkShell(context, std::move(plugins_), std::move(setup_), automation_));
  shell->web_extensions_ = std::move(web_extensions_);
  return shell;
}

}  // namespace pv::viewer_app::shell
