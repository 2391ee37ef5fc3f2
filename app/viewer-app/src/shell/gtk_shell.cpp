/*
 * Runs the application window on GTK and WebKit: it serves the front end from the asset table
 * under the pv scheme, hands plugin calls to a BridgeRouter and answers desktop queries from GDK.
 * ShellBuilder starts GTK and makes the shell. run then creates the web context and main window,
 * runs the one-time setup routine and stays in the GTK loop until request_exit. HTML requests that
 * arrive before set_frame_server_port fixes the content security policy are held and answered
 * afterwards, in order; the destructor fails any still held.
 */
#include "pv/viewer_app/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>
#include <utility>

#include "gtk_shell_impl.h"
#include "main_window.h"

namespace pv::viewer_app::shell {

namespace {

// The name WebDriver's capability "browserName" must carry.
constexpr const char* kAutomationName = "pellwick-viewer";

}  // namespace

// Copies a GLib-owned string and frees it; null yields an empty string.
std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// GDK gives geometry in logical units, so every value is multiplied by the monitor's integer
// scale: a 1280x720 monitor at scale 2 becomes 2560x1440 physical pixels.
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
  out.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                        static_cast<std::uint32_t>(work.height * scale)};
  out.work_area_position = {work.x * scale, work.y * scale};
  return out;
}

// Accepts app_origin alone or followed by a path, query or fragment, so a longer host that merely
// begins with the same text is refused.
bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- The pages ---------------------------------------------------------------------------------

struct GtkShell::Pages {
  // Answers one pv:// request from the asset table, on the main thread. An HTML page waits while
  // the policy is not made yet.
  static void answer(GtkShell& shell, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Starts as a not-found result, so a foreign URI or a missing asset table ends as an error
    // reply.
    Result<ServedAsset> served = fail("asset not found: " + std::string(path != nullptr ? path : ""));
    if (uri != nullptr && is_app_uri(uri) && shell.context_.assets != nullptr) {
      served = serve_asset(*shell.context_.assets, path != nullptr ? path : "");
    }
    if (!served) {
      fail_request(request, served.error().to_string());
      return;
    }
    const bool page = served->key.ends_with(".html");
    // page_policy stays unset until the port is known; the request is referenced so it outlives
    // this callback, and release_held drops that reference.
    if (page && !shell.impl_->page_policy) {
      shell.impl_->held_pages.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
      return;
    }
    const gint64 size = static_cast<gint64>(served->bytes.size());
    // The asset bytes move to the heap, and the free function deletes them when GBytes lets go, so
    // nothing is copied.
    auto* body = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so dropping ours does not free them.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Pages carry the policy as a header: unlike a meta element, a header also forbids framing
    // and is in force before the first byte of the page is parsed.
    if (page && !shell.impl_->page_policy->empty()) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", shell.impl_->page_policy->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
    // Every failure is reported as not found, whatever its text says.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Answers the pages that waited, in the order they were asked for.
  static void release_held(GtkShell& shell) {
    // The list is taken out first, so answering cannot change the list being walked.
    auto held = std::exchange(shell.impl_->held_pages, {});
    for (WebKitURISchemeRequest* request : held) {
      answer(shell, request);
      // Drops the reference taken when the request was held.
      g_object_unref(request);
    }
  }
};

void GtkShell::set_frame_server_port(std::uint16_t port) {
  // Without a policy builder the policy is the empty string, so pages are served with no header;
  // either way, held pages are released now.
  impl_->page_policy = context_.content_security_policy ? context_.content_security_policy(port) : std::string();
  Pages::release_held(*this);
}

// ---- The shell ---------------------------------------------------------------------------------

GtkShell::GtkShell(const AppContext& context, std::vector<std::shared_ptr<Plugin>> plugins,
                   std::function<Result<void>(GtkShell&)> setup, bool automation)
    : context_(context), setup_(std::move(setup)), automation_(automation), impl_(std::make_unique<Impl>()) {
  // Alive records this shell and the constructing thread's id; the destructor clears the shell
  // pointer so that callbacks holding Alive find it gone.
  impl_->alive = std::make_shared<Impl::Alive>(Impl::Alive{this, std::this_thread::get_id()});
  // With no policy builder, pages need not wait for a port.
  if (!context.content_security_policy) impl_->page_policy = std::string();
  BridgeRouter::Options options;
  // Uses the context's grant table when one is given, otherwise the built-in application table.
  options.grants = context.grants != nullptr ? context.grants : &GrantTable::application();
  options.app = context.app;
  options.plugin_settings = context.plugin_settings;
  options.desktop = this;
  options.wake = ScriptMessages::wake(*impl_);
  router_ = std::make_shared<BridgeRouter>(std::move(options));
  for (auto& p : plugins) router_->add_plugin(std::move(p));
}

GtkShell::~GtkShell() {
  // Tears down in this order: close the router, settle owed script replies, mark the shell gone,
  // fail held pages, then free the tray, the window and the WebKit objects.
  router_->close();
  ScriptMessages::settle_owed(*impl_);
  impl_->alive->shell = nullptr;
  for (WebKitURISchemeRequest* request : std::exchange(impl_->held_pages, {})) {
    Pages::fail_request(request, "the window shell has ended");
    g_object_unref(request);
  }
  impl_->tray.reset();
  impl_->main_window.reset();
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  // Let the callbacks of what was under way run (and find the shell gone).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void* GtkShell::web_view() const { return impl_->main_window ? impl_->main_window->view() : nullptr; }
void* GtkShell::gtk_window() const { return impl_->main_window ? impl_->main_window->widget() : nullptr; }

// ---- The web context -----------------------------------------------------------------------------

namespace {

GtkShell* shell_of(gpointer data) { return static_cast<GtkShell*>(data); }

// WebDriver drives the window there is: a session gets the main window's view, named as WebDriver's
// capabilities ask.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Gives null when no main window exists yet.
  return static_cast<WebKitWebView*>(shell_of(data)->web_view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_application_info_set_version(info, 0, 7, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // data is the shell, passed on to the create-web-view handler.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

Result<void> GtkShell::create_web_context() {
  // Website data and cache go in folders named by the app identifier under the user data and cache
  // directories.
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context_.app.identifier;
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_.app.identifier;
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // A null context returns an error before any scheme is registered.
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
  // Each pv request goes to Pages::answer with this shell as its data.
  webkit_web_context_register_uri_scheme(
      impl_->web_context, "pv",
      [](WebKitURISchemeRequest* request, gpointer data) { Pages::answer(*shell_of(data), request); }, this, nullptr);

  // Automation is allowed only when the builder asked for it; each new session is named and given
  // the main view.
  if (automation_) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

Result<void> GtkShell::create_main_window() {
  // A second call returns at once, so the web context is created only once.
  if (impl_->main_window) return {};
  if (auto made = create_web_context(); !made) return made;
  // The bridge's content manager goes into the view as it is made.
  auto content = ScriptMessages::create_content(*this);
  if (!content) return fail(std::move(content.error()));
  impl_->content = *content;
  auto window = MainWindow::create(*this, impl_->web_context, impl_->content, automation_);
  if (!window) return fail(std::move(window.error()));
  impl_->main_window = std::move(*window);
  // Binary calls are connected after the view exists and before the window is opened.
  ScriptMessages::connect_binary_calls(*this, impl_->main_window->view());
  impl_->main_window->open();
  return {};
}

Result<int> GtkShell::run() {
  if (auto made = create_main_window(); !made) return fail(std::move(made.error()));
  if (auto set = run_setup(); !set) return fail(std::move(set.error()));
  // If setup already called request_exit, the loop is never entered and that exit code is
  // returned.
  if (!exit_requested_) {
    // loop_running tells request_exit whether gtk_main_quit may be called.
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
  }
  return exit_code_;
}

Result<void> GtkShell::run_setup() {
  // The routine is taken out first so it runs at most once; a moved-from std::function has an
  // unspecified state, hence the explicit reset.
  auto routine = std::move(setup_);
  setup_ = nullptr;
  if (routine) return routine(*this);
  return {};
}

bool GtkShell::tray_usable() const { return impl_->tray != nullptr && impl_->tray->shown(); }

WindowControl* GtkShell::find_window(std::string_view label) {
  // Only the main window's label resolves, and only after that window is created.
  if (label == main_window_label && impl_->main_window) return &impl_->main_window->control();
  return nullptr;
}

std::vector<std::string> GtkShell::window_labels() {
  if (impl_->main_window) return {std::string(main_window_label)};
  return {};
}

std::vector<Monitor> GtkShell::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Without a primary monitor, the first monitor is used.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return std::nullopt;
  return to_monitor(m);
}

// Uses half-open physical rectangles, so a point on a right or bottom edge belongs to the next
// monitor.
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
  // Scales the pointer position by the main window's factor, or by 1 before the window exists:
  // (100,50) at scale 2 yields (200,100).
  const int scale = impl_->main_window ? gtk_widget_get_scale_factor(impl_->main_window->widget()) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

void GtkShell::request_exit(int code) {
  // Only the first request counts; the code of a later one is ignored.
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  // Before the loop runs, the flag alone keeps run from entering it.
  if (impl_->loop_running) gtk_main_quit();
}

Result<void> GtkShell::install(TraySpec spec) {
  // A tray needs an icon; without one, nothing is installed.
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
  // GTK is started here, before any shell is made; if that fails, no shell is built.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (GTK could not start)");
  // The builder's plugins, setup routine and extensions folder are moved out, so the builder is
  // spent after one build.
  std::unique_ptr<GtkShell> shell(new GtkShell(context, std::move(plugins_), std::move(setup_), automation_));
  // Set before run, because create_web_context reads it.
  shell->web_extensions_ = std::move(web_extensions_);
  return shell;
}

}  // namespace pv::viewer_app::shell
