// The guard's platform on Linux: WebKitGTK 4.1 is the runtime, viewer.conf the application's key.

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "pv/webview2_guard/guard.h"
#include "pv/webview2_guard/installer_download.h"
#include "pv/webview2_guard/platform_linux.h"

// Declared for posix_spawn, which hands the guard's own environment on to the child.
extern char** environ;

namespace pv::webview2_guard {
namespace {

// The system's text for an errno value, as the guard reports it.
std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Letters compare case-insensitively and every other byte compares exactly, so key and value names
// match in whatever case the guard spells them.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty variable counts as unset, so "DISPLAY=" does not count as a display.
bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// A query answer that carries only a status, used for every kind of absence.
RegistryQuery missing(RegistryQuery::Status status) {
  RegistryQuery q;
  q.status = status;
  return q;
}

// A setting from a settings file, answered as a string value.
RegistryQuery query_setting(const std::optional<std::filesystem::path>& file, std::string_view name,
                            std::size_t capacity) {
  // Having no path and having a file that cannot be opened both read as a missing key, so a
  // missing settings file is not an error. Only a read error partway through reports failed.
  if (!file) return missing(RegistryQuery::Status::key_missing);
  std::ifstream in(*file, std::ios::binary);
  if (!in) return missing(RegistryQuery::Status::key_missing);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return missing(RegistryQuery::Status::failed);
  auto value = settings_value(text.str(), name);
  // A file that never sets the name reads as a missing value. A found value is encoded as a string
  // value, so the guard decodes it exactly as it would a registry string.
  if (!value) return missing(RegistryQuery::Status::value_missing);
  return answer_query(value_type::sz, encode_registry_text(*value), capacity);
}

// The dialog's type and buttons from the message box style.
GtkMessageType message_type(std::uint32_t style) {
  // Only the bits masked by 0xF0 decide the type, so button and modality bits have no effect here;
  // any other icon value shows as information.
  switch (style & 0xF0) {
    case message_box::icon_error:
      return GTK_MESSAGE_ERROR;
    case message_box::icon_warning:
      return GTK_MESSAGE_WARNING;
    default:
      return GTK_MESSAGE_INFO;
  }
}

// Lets GTK finish unmapping a destroyed dialog before the guard goes on.
void drain_gtk_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

// Gets the version by loading the library and calling its three version functions. A library that
// fails to load, or that lacks any of the three, gives nullopt, which the registry query turns
// into a missing key.
std::optional<std::string> webkit_runtime_version(const std::string& library) {
  // Kept loaded: unloading a toolkit library that may have registered types is never safe, and the
  // window shell uses the same library next.
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return std::nullopt;
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_micro_version"));
  std::optional<std::string> version;
  if (major != nullptr && minor != nullptr && micro != nullptr) {
    version = fmt::format("{}.{}.{}", major(), minor(), micro());
  }
  // With RTLD_NODELETE, dlclose drops this reference but leaves the library mapped.
  dlclose(handle);
  return version;
}

// Answers only two reads. The native machine registration's version comes from the loaded library.
// The application key's install level comes from the system settings file for the machine hive and
// from the user file for any other hive. Everything else reads as a missing key.
RegistryQuery LinuxPlatform::query_registry_value(Hive hive, std::string_view key, std::string_view value_name,
                                                  std::size_t capacity) {
  if (hive == Hive::local_machine && iequals_ascii(key, registration_key_native) &&
      iequals_ascii(value_name, version_value)) {
    auto version = webkit_runtime_version(options_.webkit_library);
    if (!version) return missing(RegistryQuery::Status::key_missing);
    return answer_query(value_type::sz, encode_registry_text(*version), capacity);
  }
  if (iequals_ascii(key, app_key) && iequals_ascii(value_name, install_ui_level_value)) {
    // std::optional(...) wraps the system path so both arms of the conditional have the same
    // optional type.
    return query_setting(hive == Hive::local_machine ? std::optional(options_.system_settings) : options_.user_settings,
                         install_ui_level_value, capacity);
  }
  return missing(RegistryQuery::Status::key_missing);
}

// Without DISPLAY or WAYLAND_DISPLAY, GTK initialisation is not attempted. Once gtk_init_check has
// run, its result stays in gtk_ready_, so a success or a failure is never retried for this
// platform object.
bool LinuxPlatform::has_interactive_desktop() {
  if (!set_and_not_empty("DISPLAY") && !set_and_not_empty("WAYLAND_DISPLAY")) return false;
  if (!gtk_ready_) gtk_ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
  return *gtk_ready_;
}

int LinuxPlatform::show_message_box(const MessageBox& box) {
  // Uses an earlier successful initialisation, or else runs the desktop check. Without a desktop
  // the box reports failed, which the guard treats as not OK.
  if (!gtk_ready_.value_or(false) && !has_interactive_desktop()) return message_box::failed;

  // The first paragraph is the dialog's main text, the rest its secondary text.
  const std::size_t split = box.text.find("\n\n");
  const std::string primary = box.text.substr(0, split);
  const std::string secondary = split == std::string::npos ? std::string() : box.text.substr(split + 2);
  // Only the low four style bits choose the buttons: ok_cancel gets OK and Cancel, and any other
  // value a single OK button.
  const GtkButtonsType buttons = (box.style & 0xF) == message_box::ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;

  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(box.style), buttons, "%s", primary.c_str());
  if (!secondary.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if ((box.style & message_box::system_modal) != 0) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  // gtk_dialog_run blocks until a response arrives. Cancel, closing the window or any other
  // response than OK comes back as id_cancel.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  drain_gtk_events();
  return response == GTK_RESPONSE_OK ? message_box::id_ok : message_box::id_cancel;
}

// A failure to launch a handler is cleared and not reported; the guard returns its refusal right
// after this call either way.
void LinuxPlatform::open_url(std::string_view url) {
  const std::string address(url);
  GError* error = nullptr;
  (void)g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
  g_clear_error(&error);
}

Result<std::filesystem::path> LinuxPlatform::temp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  return folder;
}

// The is_directory check confirms the path is a folder after creation and reports ENOTDIR when it
// is not.
Result<void> LinuxPlatform::create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  if (!std::filesystem::is_directory(folder, ec)) return fail(os_error(ENOTDIR));
  return {};
}

Result<std::string> LinuxPlatform::download(std::string_view url) { return download_webview2_bootstrapper(url); }

// Creates or truncates the file with owner-only permissions. It loops because write may store
// fewer bytes than asked: EINTR retries, and any other error closes the descriptor and reports the
// errno it saved beforehand, so close cannot overwrite it.
Result<void> LinuxPlatform::write_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

// Every installer is refused, so install_webview2_runtime returns before choosing a path or
// downloading, and the guard goes on to its failure ending.
Result<void> LinuxPlatform::installer_allowed() { return fail(std::string(linux_install_refusal)); }

Result<void> LinuxPlatform::verify_installer(const std::filesystem::path&) {
  return fail(std::string(linux_install_refusal));
}

Result<ExitStatus> LinuxPlatform::run_and_wait(const std::filesystem::path& program,
                                               std::span<const std::string_view> arguments) {
  // owned keeps the argument strings alive while argv points into them. argv[0] is the program
  // path, and the list ends with the null pointer that posix_spawn requires.
  std::vector<std::string> owned{program.string()};
  for (auto a : arguments) owned.emplace_back(a);
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number directly instead of setting errno.
  if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return fail(os_error(rc));
  }
  int status = 0;
  // Waits for this child only, and retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  // A normal exit gives its code and signal 0. A death by signal gives no code and the signal
  // number, which describe_exit_status prints as "signal: N".
  if (WIFEXITED(status)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
  return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Each call builds its own default LinuxPlatform, so GTK state is not carried from one call to the
// next.
GuardOutcome ensure_webview2_runtime(std::string_view key) {
  LinuxPlatform platform;
  return ensure_webview2_runtime(platform, key);
}

}  // namespace pv::webview2_guard
