#include "pv/viewer_app/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "pv/base/unique_fd.h"

namespace pv::viewer_app {

namespace {

Error temporary_folder_error(const std::string& path, std::string_view what, int err = 0) {
  return Error("the temporary folder " + path + " " + std::string(what) +
               (err != 0 ? ": " + std::generic_category().message(err) : std::string()));
}

}  // namespace

std::string user_temporary_folder(const std::string& temporary, unsigned user_id) {
  return temporary + "/pellwick-" + std::to_string(user_id);
}

Result<void> check_temporary_parent(const std::string& parent, unsigned mode, unsigned owner, unsigned user_id) {
  // The owner of a folder may rename or remove anything in it, sticky or not.
  if (owner != user_id && owner != 0) {
    return fail(temporary_folder_error(parent, "belongs to someone else; set TMPDIR to a folder of your own"));
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
    return fail(temporary_folder_error(parent, "is shared and not sticky; set TMPDIR to a folder of your own"));
  }
  return {};
}

Result<std::string> private_folder(const std::string& path) {
  auto failure = [&](std::string_view what, int err) { return fail(temporary_folder_error(path, what, err)); };
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // Everything below goes through the parent as opened here, so the folder checked is the folder
  // used. The parent itself may be reached through a link (TMPDIR can name one).
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (parent_fd.get() < 0 || ::fstat(parent_fd.get(), &st) != 0) return failure("cannot be made", errno);
  // Where others may rename or remove entries, ours could be swapped for theirs after any check.
  if (auto held = check_temporary_parent(parent, st.st_mode, st.st_uid, ::geteuid()); !held) {
    return fail(std::move(held.error()));
  }
  if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot be made", errno);
  const UniqueFd folder(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return failure("belongs to someone else or is not a folder", 0);
    return failure("cannot be read", errno);
  }
  if (::fstat(folder.get(), &st) != 0) return failure("cannot be read", errno);
  if (st.st_uid != ::geteuid()) return failure("belongs to someone else or is not a folder", 0);
  // Others could have written into it (a link where a file of ours will go): not to be trusted.
  if ((st.st_mode & 022) != 0) return failure("is open to other users", 0);
  // Only this user (or root) can change a folder this user owns: tightening it in place is safe.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return failure("cannot be made private", errno);
  return path;
}

}  // namespace pv::viewer_app
