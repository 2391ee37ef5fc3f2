#include "pv/viewer_app/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "pv/base/unique_fd.h"
#include "pv/viewer_app/temporary_way.h"

namespace pv::viewer_app {

namespace {

Error temporary_folder_error(const std::string& path, std::string_view what, int err = 0) {
  return Error("the temporary folder " + path + " " + std::string(what) +
               (err != 0 ? ": " + std::generic_category().message(err) : std::string()));
}

Error system_error(int err) { return Error(std::generic_category().message(err)); }

// The real file system for walk_to_temporary: every entry is opened inside the folder before it,
// never through a link, and looked at on its descriptor.
class RealFolders {
 public:
  using Handle = UniqueFd;
  using Opened = Result<std::pair<Handle, EntryOnWay>>;

  // O_PATH: a folder on the way may let this user through without letting them list it, and a
  // link is opened as itself.
  static Opened open_root() { return looked_at(::open("/", kFlags)); }
  static Opened open(const Handle& folder, const std::string& name) {
    return looked_at(::openat(folder.get(), name.c_str(), kFlags));
  }
  // The link that was opened and checked, not whatever has its name now.
  static Result<std::string> read_link(const Handle& link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return fail(system_error(errno));
    if (static_cast<std::size_t>(n) >= target.size()) return fail(system_error(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  static Result<std::string> current_folder() {
    std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    if (!here) return fail(system_error(errno));
    return std::string(here.get());
  }

 private:
  static constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

  static Opened looked_at(int fd) {
    if (fd < 0) return fail(system_error(errno));
    Handle handle(fd);
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return fail(system_error(errno));
    return std::pair{std::move(handle), EntryOnWay{st.st_mode, st.st_uid}};
  }
};

}  // namespace

std::string user_temporary_folder(const std::string& temporary, unsigned user_id) {
  return temporary + "/pellwick-" + std::to_string(user_id);
}

Result<std::string> private_folder(const std::string& path) {
  auto failure = [&](std::string_view what, int err) { return fail(temporary_folder_error(path, what, err)); };
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  RealFolders folders;
  auto way = walk_to_temporary(folders, parent, ::geteuid(), [&](const Error& cause) {
    return temporary_folder_error(path, "cannot be made: " + cause.to_string());
  });
  if (!way) return fail(std::move(way.error()));

  // From here on the parent is reached only through what was opened; the resolved path, which no
  // one else can redirect now, is the one handed on.
  const int at = way->folder.get();
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot be made", errno);
  const UniqueFd folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return failure("belongs to someone else or is not a folder", 0);
    return failure("cannot be read", errno);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return failure("cannot be read", errno);
  if (st.st_uid != ::geteuid()) return failure("belongs to someone else or is not a folder", 0);
  // Others could have written into it (a link where a file of ours will go): not to be trusted.
  if ((st.st_mode & 022) != 0) return failure("is open to other users", 0);
  // Only this user (or root) can change a folder this user owns: tightening it in place is safe.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return failure("cannot be made private", errno);
  return (way->path == "/" ? "" : way->path) + "/" + name;
}

}  // namespace pv::viewer_app
