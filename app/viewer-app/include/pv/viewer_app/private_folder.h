#pragma once
// The user's own folder inside the system's temporary folder, which every user can write to.

#include <string>

#include "pv/base/error.h"

namespace pv::viewer_app {

// "pellwick-<user id>" in `temporary` (TMPDIR or /tmp): the name only, nothing is made.
std::string user_temporary_folder(const std::string& temporary, unsigned user_id);

// Makes `path` a folder only this user can enter: created with mode 0700 when missing; one that
// exists must be a real folder (not a link) owned by this user that no one else could write to,
// and loses any other access of others.
// Anything else fails: in a folder every user can write to, someone else could have put a folder
// or a link of theirs under that name, to read what goes there or to point it elsewhere.
Result<std::string> private_folder(const std::string& path);

}  // namespace pv::viewer_app
