/*
 * Finds the configuration folder, reads the JSON state file and saves it. Every save holds
 * save_mutex, drops the token, checks that the text fields are UTF-8, and writes a fixed temporary
 * sibling flushed with fsync, then renames it over the state file, so a reader sees either the old
 * file or the new one whole. Loading never fails: a missing folder, a missing file or a file that
 * cannot be read or parsed all give default settings, with a warning in every case but the missing
 * file.
 */
#include "pv/viewer_app/state/state_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "pv/base/log.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error(std::system_category().message(err)); }

// Saves from commands running on different runtime workers, and from the start-up migration,
// take turns: one temporary file name serves them all.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no set limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when there is no entry; both this and an error mean
  // no home.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

bool valid_utf8(const std::optional<std::string>& text) {
  // An absent value passes; only text that is present is checked.
  return !text || g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr);
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write loops on the rest of the text.
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates or truncates `path`, writes the whole text and flushes it to disk before closing, so
// the rename that follows never publishes a file whose data is not yet stored.
Result<void> write_flushed(const fs::path& path, std::string_view text) {
  // O_TRUNC overwrites a temporary file left behind by an earlier failed save, and 0666 is
  // narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  Result<void> written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // before it, so the first error is the one returned.
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  return written;
}

// The save itself; the caller holds save_mutex().
Result<void> save_locked(Persisted persisted, const StateContext& context) {
  auto path = state_file_path(context);
  if (!path) return fail(std::move(path.error()));
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context("mkdir " + dir.string()));

  // The token belongs in the credential store only; whatever a caller hands in, it never
  // reaches the file.
  persisted.auth_token.reset();
  // The reader takes UTF-8 only: a text that is not would make the saved file unreadable.
  if (!valid_utf8(persisted.conductor_url) || !valid_utf8(persisted.user_email)) {
    return fail(Error("settings text is not valid UTF-8").context("serialise state"));
  }
  const std::string text = state_file_text(persisted);

  fs::path tmp = *path;
  // For a name like state.json, the temporary file is state.json.tmp in the same folder, which
  // keeps the rename within one file system.
  tmp.replace_extension("json.tmp");
  if (auto w = write_flushed(tmp, text); !w) return fail(std::move(w.error()).context("write " + tmp.string()));
  // rename replaces the state file in one step. On failure, the temporary file stays behind until
  // the next save truncates it.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return fail(os_error(errno).context("rename " + tmp.string()));
  return {};
}

Result<Persisted> read_state_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno).context("read " + path.string()));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return fail(os_error(err).context("read " + path.string()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return with_context(json::from_frame<Persisted>(bytes), "parse " + path.string());
}

void warn_starting_fresh(const Error& error) {
  log::warn(log::target::app, "couldn't load persisted state; starting fresh", {log::field("error", error)});
}

}  // namespace

Result<fs::path> app_config_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute: XDG_CONFIG_HOME=cfg is ignored, and HOME is
  // tried next, then the passwd entry.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config" / identifier;
  if (auto db_home = user_database_home()) return fs::path(*db_home) / ".config" / identifier;
  return fail("no home folder for the configuration folder");
}

StateContext make_state_context() {
  // The folder is resolved again each time config_dir is called, not once here.
  return StateContext{[] { return app_config_dir(app_identifier); }, make_secret_service_store()};
}

Result<fs::path> state_file_path(const StateContext& context) {
  auto dir = with_context(context.config_dir(), "resolve app_config_dir");
  if (!dir) return fail(std::move(dir.error()));
  return *dir / state_file_name;
}

std::string state_file_text(const Persisted& persisted) { return json::to_json_indented(persisted); }

Result<void> save_state(const Persisted& persisted, const StateContext& context) {
  std::lock_guard lock(save_mutex());
  return save_locked(persisted, context);
}

Result<void> save_current_state(const StateContext& context, AppData& app) {
  std::lock_guard lock(save_mutex());
  // The snapshot is taken inside the lock, so saves are written in the order their snapshots were
  // taken, and an older snapshot never replaces a newer one.
  if (auto saved = save_locked(app.persisted(), context); !saved) {
    return fail("failed to save state: " + saved.error().message());
  }
  return {};
}

Persisted load_persisted(const StateContext& context) {
  auto path = state_file_path(context);
  if (!path) {
    warn_starting_fresh(path.error());
    return {};
  }
  struct stat metadata {};
  // Any stat failure, not only a missing file, returns defaults without a warning.
  if (::stat(path->c_str(), &metadata) != 0) return {};  // no file yet: a first run
  auto persisted = read_state_file(*path);
  if (!persisted) {
    warn_starting_fresh(persisted.error());
    return {};
  }
  return std::move(*persisted);
}

}  // namespace pv::viewer_app
