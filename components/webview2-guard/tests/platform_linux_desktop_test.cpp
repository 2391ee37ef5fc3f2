// The Linux desktop's side of the guard on a real X server (run under xvfb-run): GTK starts, and
// the two dialogs show their texts and report the button pressed.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>

#include "pv/webview2_guard/guard.h"
#include "pv/webview2_guard/platform_linux.h"

namespace pv::webview2_guard {
namespace {

// What the dialog on screen showed.
struct Seen {
  std::string title;
  std::string text;
  std::string secondary_text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
};

// Answers the first message dialog that appears with `response`, the way a person would, after
// noting what it shows. Gives up (closing it) after a deadline so a lost dialog cannot hang the test.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(gint response) : response_(response), deadline_(std::chrono::steady_clock::now() + timeout) {
    source_ = g_timeout_add(20, &DialogAnswerer::tick, this);
  }
  ~DialogAnswerer() {
    if (source_ != 0) g_source_remove(source_);
  }

  std::optional<Seen> seen;
  bool timed_out = false;

 private:
  static constexpr std::chrono::seconds timeout{20};

  // The message dialog among the toplevels, only once it is on screen with `mapped`.
  static GtkWidget* message_dialog(bool mapped) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data) && (!mapped || gtk_widget_get_mapped(GTK_WIDGET(w->data)))) {
        dialog = GTK_WIDGET(w->data);
      }
    }
    g_list_free(windows);
    return dialog;
  }

  // Runs inside the dialog's own loop, so the dialog exists, though it may not be on screen yet.
  static gboolean tick(gpointer self_pointer) {
    auto* self = static_cast<DialogAnswerer*>(self_pointer);
    GtkWidget* dialog = message_dialog(true);
    if (dialog == nullptr) {
      if (std::chrono::steady_clock::now() < self->deadline_) return G_SOURCE_CONTINUE;
      self->timed_out = true;
      if (GtkWidget* lost = message_dialog(false); lost != nullptr) {
        gtk_dialog_response(GTK_DIALOG(lost), GTK_RESPONSE_DELETE_EVENT);
      }
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    Seen seen;
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, "message-type", &seen.type, nullptr);
    seen.text = text != nullptr ? text : "";
    seen.secondary_text = secondary != nullptr ? secondary : "";
    g_free(text);
    g_free(secondary);
    self->seen = seen;
    gtk_dialog_response(GTK_DIALOG(dialog), self->response_);
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  gint response_;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
};

class LinuxDesktop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform_.has_interactive_desktop()) << "no X server: run under xvfb-run";
  }
  static LinuxPlatform platform_;
};
LinuxPlatform LinuxDesktop::platform_;

TEST_F(LinuxDesktop, TheConsentDialogShowsItsTextsAndOkMeansOk) {
  DialogAnswerer answerer(GTK_RESPONSE_OK);
  EXPECT_EQ(platform_.show_message_box(consent_dialog()), message_box::id_ok);
  ASSERT_FALSE(answerer.timed_out);
  ASSERT_TRUE(answerer.seen);
  EXPECT_EQ(answerer.seen->title, "Pellwick \u2014 Component Required");
  EXPECT_EQ(answerer.seen->text,
            "Pellwick needs the Microsoft Edge WebView2 Runtime, which isn't installed on this machine.");
  EXPECT_EQ(answerer.seen->secondary_text, "Click OK to download and install it now. This may take a minute.");
  EXPECT_EQ(answerer.seen->type, GTK_MESSAGE_WARNING);
}

TEST_F(LinuxDesktop, TheFailureDialogIsAnErrorAndCancelOrClosingIsNotOk) {
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    DialogAnswerer answerer(response);
    EXPECT_EQ(platform_.show_message_box(install_failed_dialog()), message_box::id_cancel);
    ASSERT_FALSE(answerer.timed_out);
    ASSERT_TRUE(answerer.seen);
    EXPECT_EQ(answerer.seen->title, "Pellwick \u2014 Installation Failed");
    EXPECT_EQ(answerer.seen->text, "The WebView2 Runtime could not be installed automatically.");
    EXPECT_EQ(answerer.seen->secondary_text,
              "Click OK to open the Microsoft download page and install it manually, then relaunch Pellwick.");
    EXPECT_EQ(answerer.seen->type, GTK_MESSAGE_ERROR);
  }
}

}  // namespace
}  // namespace pv::webview2_guard
