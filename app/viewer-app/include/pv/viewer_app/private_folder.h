#pragma once
// The user's own folder inside the system's temporary folder, which every user can write to.

#include <string>

#include "pv/base/error.h"

namespace pv::viewer_app {

// "pellwick-<user id>" in `temporary` (TMPDIR or /tmp): the name only, nothing is made.
std::string user_temporary_folder(const std::string& temporary, unsigned user_id);

// Makes `path` a folder only this user can enter and gives its path with every link on the way
// resolved: the path to hand on. Its parent is reached from the root once, every folder passed
// through and every link followed checked on what was opened (walk_to_temporary in
// temporary_way.h): if anyone but root and the user could rename a folder on the way or replace a
// link, they could swap the way for theirs at any time and every later use of the path would
// follow them. `path` itself is created with mode 0700 when missing; one that exists must be a
// real folder (not a link) owned by this user that no one else could write to, and loses any other
// access of others. Anything else fails: in a folder every user can write to, someone else could
// have put a folder or a link of theirs under that name, to read what goes there or to point it
// elsewhere.
Result<std::string> private_folder(const std::string& path);

}  // namespace pv::viewer_app
