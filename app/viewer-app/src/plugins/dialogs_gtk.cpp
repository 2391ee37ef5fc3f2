// The dialogs on GTK 3: GtkFileChooserNative for save and open (the portal's chooser where the
// desktop offers one), GtkMessageDialog for messages; each modal over the window the caller names.

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "pv/viewer_app/plugins/dialogs_gtk.h"

namespace pv::viewer_app::plugins {
namespace {

// Deleter for std::unique_ptr, so strings that GLib allocates are released with g_free and not
// with delete.
struct GStringFree {
  void operator()(gpointer p) const { g_free(p); }
};

// Builds one GtkFileFilter per DialogFilter, named after it. An extension of "*" is added as is,
// and any other becomes a suffix pattern: "png" gives "*.png". An empty extension list gives a
// filter with no patterns.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      const std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A default path that names an existing folder opens there; otherwise its folder part is the
// starting folder and its last part the suggested name (save only).
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool saving) {
  // A missing or empty path leaves the chooser's own starting folder and name untouched.
  if (!path || path->empty()) return;
  if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
    return;
  }
  // Both calls return newly allocated strings, which the deleter frees. For "/home/u/out.txt",
  // which is not a folder, the folder part is "/home/u" and the last part is "out.txt".
  std::unique_ptr<char, GStringFree> dir(g_path_get_dirname(path->c_str()));
  std::unique_ptr<char, GStringFree> base(g_path_get_basename(path->c_str()));
  // A bare name such as "out.txt" gives "." as its folder, so no folder is set and only the
  // suggested name applies. A folder that does not exist is skipped in the same way.
  if (dir && std::string_view(dir.get()) != "." && g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, dir.get());
  }
  if (saving && base) gtk_file_chooser_set_current_name(chooser, base.get());
}

// Carries the caller's callback through the signal's gpointer. It is allocated when the chooser is
// shown and deleted by on_chooser_response.
struct PendingChooser {
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer user) {
  // Takes ownership of the PendingChooser allocated in run_chooser, so it is deleted when this
  // handler returns.
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(user));
  std::optional<std::vector<std::string>> paths;
  // Cancel, close or any other response leaves `paths` empty, which the caller receives as
  // std::nullopt. An accepted dialog always yields a vector, even an empty one.
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      // Copies each GLib filename into a std::string and frees it; the list cells themselves are
      // freed after the loop.
      paths->emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  // Drops the reference created by gtk_file_chooser_native_new, after the filenames have been
  // read, and before the caller's callback runs.
  g_object_unref(dialog);
  pending->done(std::move(paths));
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void save(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override {
    run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options,
                [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
                  // Save yields a single path, the first one chosen. A cancelled dialog, or an
                  // accepted one with no file, gives std::nullopt.
                  if (!paths || paths->empty()) return done(std::nullopt);
                  done(std::move(paths->front()));
                });
  }

  void open(const FileDialogOptions& options,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // The directory option switches to folder selection; the multiple option is applied in
    // run_chooser.
    run_chooser(options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
                std::move(done));
  }

  void message(const MessageOptions& options, std::function<void()> done) override {
    // Any kind other than error or warning shows as an info message.
    const GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
    // The "%s" format keeps any '%' in the message from being read as a printf directive. No
    // buttons are created here, so that the single button added next can carry a custom label.
    GtkWidget* dialog = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    // The default label "_OK" uses GTK's underscore mnemonic.
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
    // The callback is boxed on the heap because the C signal carries only a pointer; the response
    // handler takes it back and deletes it.
    auto* pending = new std::function<void()>(std::move(done));
    // The unary + turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // needs.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer user) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(user));
                       // The dialog is destroyed before the caller's callback runs.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)();
                     }),
                     pending);
    // Returns at once; the result reaches the caller through the response signal.
    gtk_widget_show(dialog);
  }

 private:
  // Asks the provider for the parent window again on each dialog. With no provider the parent is
  // null, and the dialog is not attached to a window.
  GtkWindow* parent() const { return parent_ ? parent_() : nullptr; }

  void run_chooser(GtkFileChooserAction action, const FileDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) {
    // Button labels use underscore mnemonics; a caller-supplied title replaces the fallback title.
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    const std::string fallback = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save File" : "Open File";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.value_or(fallback).c_str(), parent(),
                                                                action, accept, "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Restricts the chooser to local files, so gtk_file_chooser_get_filenames can return a path
    // for each choice.
    gtk_file_chooser_set_local_only(fc, TRUE);
    // Multiple selection is never enabled for save, whatever the options ask.
    gtk_file_chooser_set_select_multiple(fc, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    add_filters(fc, options.filters);
    apply_default_path(fc, options.default_path, action == GTK_FILE_CHOOSER_ACTION_SAVE);
    // Ownership of the PendingChooser passes to on_chooser_response, which frees it.
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new PendingChooser{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  std::function<GtkWindow*()> parent_;
};

}  // namespace

// Hands out the GTK implementation behind the Dialogs interface, with the parent-window provider
// it will query on every dialog.
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace pv::viewer_app::plugins
