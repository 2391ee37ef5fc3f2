#include "pv/viewer_app/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace pv::viewer_app {

std::string user_temporary_folder(const std::string& temporary, unsigned user_id) {
  return temporary + "/pellwick-" + std::to_string(user_id);
}

Result<std::string> private_folder(const std::string& path) {
  auto failure = [&](std::string_view what, int err) {
    return fail(Error("the temporary folder " + path + " " + std::string(what) +
                      (err != 0 ? ": " + std::generic_category().message(err) : std::string())));
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot be made", errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure("cannot be read", errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return failure("belongs to someone else or is not a folder", 0);
  // Others could have written into it (a link where a file of ours will go): not to be trusted.
  if ((st.st_mode & 022) != 0) return failure("is open to other users", 0);
  // Only this user (or root) can change a folder this user owns: tightening it in place is safe.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return failure("cannot be made private", errno);
  return path;
}

}  // namespace pv::viewer_app
