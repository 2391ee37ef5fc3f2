#pragma once
// The window "main": a GTK toplevel holding the web view that shows the application's pages. It
// keeps the view on the application's pages, tells the bridge when the page goes, reports files
// dragged onto it to the page, and hands a close to the shell's window routine (which may only
// hide it while the tray is there). Plugins and the tray see it through its WindowControl.
//
// Everything here runs on the GTK main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "pv/base/error.h"
#include "pv/viewer_app/shell/tray_window.h"

namespace pv::viewer_app::shell {

class GtkShell;
class GtkWindowControl;

class MainWindow {
 public:
  // The web view in `web_context` with the bridge's `content`, in a toplevel laid out by the
  // shell's window settings, its signals connected to `shell` (which outlives the window). Nothing
  // is loaded or shown until open(). `automation`: a WebDriver session may close the view, which
  // ends the run. Fails when WebKit cannot make the view.
  static Result<std::unique_ptr<MainWindow>> create(GtkShell& shell, WebKitWebContext* web_context,
                                                    WebKitUserContentManager* content, bool automation);
  // Destroys the window and the view in it.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the application's page and shows the window as the settings ask (or only realises it).
  void open();

  [[nodiscard]] GtkWidget* widget() const { return window_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] WindowControl& control();

 private:
  MainWindow(GtkShell& shell, WebKitWebView* view);
  void connect_view_signals(bool automation);
  void connect_file_drops();
  void connect_window_signals();

  // The view's signals.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_automation_close(WebKitWebView* view, gpointer data);
  // Files dragged over the view.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* selection, guint info, guint time, gpointer data);
  // The toplevel's signals.
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_window_state_event(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  GtkShell& shell_;
  WebKitWebView* view_;          // a child of window_, which holds it
  GtkWidget* window_ = nullptr;  // we hold a reference
  std::unique_ptr<GtkWindowControl> control_;
  bool drag_inside_ = false;  // files are being dragged over the page
  bool dropping_ = false;     // a drop's data has been asked for
  std::string drop_position_;
};

}  // namespace pv::viewer_app::shell
