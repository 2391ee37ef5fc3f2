// The GTK dialogs on a virtual display (run through shell_run_desktop.sh): the file chooser shows
// the title, starting folder, suggested name and filters it was given, and its answers (a chosen
// path, a cancel) and the message dialog's dismissal come back once each.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/dialogs_gtk.h"

namespace pv::viewer_app::plugins {
namespace {

// Runs the default main context without blocking until done() holds, and sleeps a millisecond when
// nothing was pending instead of spinning. After 20 seconds it returns false, so each caller's
// ASSERT_TRUE reports a timeout rather than hanging the run.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first shown toplevel of `type` other than the parent.
GtkWidget* find_dialog(GType type) {
  GtkWidget* found = nullptr;
  // Each match overwrites found, so if several shown dialogs have the type, the last in list order
  // wins. The parent is left out only because a plain window is not of a dialog type.
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* w = GTK_WIDGET(it->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found = w;
  }
  // Frees only the list; this function does not own the windows in it.
  g_list_free(all);
  return found;
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before any chooser is built, so the tests get GTK's own chooser widget, whose title,
    // folder and filters they read.
    setenv("GTK_USE_PORTAL", "0", 1);  // GTK's own chooser, not a portal's
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  }
  void SetUp() override {
    parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(parent));
    // The lambda captures this, so it reads the fixture's parent field at each call rather than a
    // value copied now.
    dialogs = make_gtk_dialogs([this] { return parent; });
  }
  void TearDown() override {
    gtk_widget_destroy(GTK_WIDGET(parent));
    // Destroying the parent queues work on the main context. Draining it here keeps one test's
    // windows out of the next test's find_dialog.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  GtkWindow* parent = nullptr;
  std::shared_ptr<Dialogs> dialogs;
  testing::TempTree tree;
};

TEST_F(GtkDialogsTest, SaveShowsItsOptionsAndAnswersThePath) {
  // The outer optional stays empty until the callback runs. The inner one holds the dialog's
  // answer and is empty on cancel.
  std::optional<std::optional<std::string>> answer;
  FileDialogOptions o;
  o.title = "Save Windows installer bundle";
  o.default_path = tree.str("pellwick-host-windows.zip");
  o.filters = {{"Installer bundle", {"zip"}}};
  dialogs->save(o, [&](std::optional<std::string> path) { answer = std::move(path); });

  GtkWidget* shown = nullptr;
  // The assignment inside the condition keeps the found dialog for the checks that follow.
  ASSERT_TRUE(spin_until([&] { return (shown = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shown)), "Save Windows installer bundle");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), parent);
  auto* chooser = GTK_FILE_CHOOSER(shown);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "pellwick-host-windows.zip");
  g_free(name);
  // The starting folder is loaded in the background; the chooser answers only once it is there.
  std::string folder;
  ASSERT_TRUE(spin_until([&] {
    char* f = gtk_file_chooser_get_current_folder(chooser);
    folder = f != nullptr ? f : "";
    g_free(f);
    return !folder.empty();
  }));
  EXPECT_EQ(folder, tree.str());
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1U);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Installer bundle");
  g_slist_free(filters);

  // Accepting after renaming should answer the chooser's folder joined with the new name,
  // tree/chosen.zip.
  gtk_file_chooser_set_current_name(chooser, "chosen.zip");
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, tree.str("chosen.zip"));
}

TEST_F(GtkDialogsTest, CancelAndMessage) {
  std::optional<std::optional<std::vector<std::string>>> opened;
  FileDialogOptions o;
  o.multiple = true;
  dialogs->open(o, [&](std::optional<std::vector<std::string>> paths) { opened = std::move(paths); });
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(spin_until([&] { return (shown = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(shown)));
  // Cancelling must still call back, with an empty inner answer.
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return opened.has_value(); }));
  EXPECT_FALSE(opened->has_value()) << "cancelled";

  int dismissed = 0;
  dialogs->message({"Saved 3 files", std::string("Transfers"), MessageKind::warning, std::nullopt}, [&] { ++dismissed; });
  GtkWidget* message = nullptr;
  ASSERT_TRUE(spin_until([&] { return (message = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(message)), "Transfers");
  // Starts at a type other than WARNING, so a failed property read cannot pass the check.
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(message, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
  // The count reaching 1 shows that the OK response reached the dismissal callback.
  ASSERT_TRUE(spin_until([&] { return dismissed == 1; }));
}

}  // namespace
}  // namespace pv::viewer_app::plugins
