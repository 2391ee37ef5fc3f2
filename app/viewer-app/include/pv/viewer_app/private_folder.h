#pragma once
// The user's own folder inside the system's temporary folder, which every user can write to.

#include <string>

#include "pv/base/error.h"

namespace pv::viewer_app {

// "pellwick-<user id>" in `temporary` (TMPDIR or /tmp): the name only, nothing is made.
std::string user_temporary_folder(const std::string& temporary, unsigned user_id);

// Whether a folder with these mode bits and owner keeps what `user_id` makes in it: no one else may
// rename or remove its entries. It must belong to the user or to root, and one that others can
// write to must be sticky (as /tmp is). Fails with "the temporary folder <parent> is shared and not
// sticky; set TMPDIR to a folder of your own", or "... belongs to someone else; ...".
Result<void> check_temporary_parent(const std::string& parent, unsigned mode, unsigned owner, unsigned user_id);

// Makes `path` a folder only this user can enter: created with mode 0700 when missing; one that
// exists must be a real folder (not a link) owned by this user that no one else could write to,
// and loses any other access of others. Its parent must pass check_temporary_parent.
// Anything else fails: in a folder every user can write to, someone else could have put a folder
// or a link of theirs under that name, to read what goes there or to point it elsewhere; in one
// that is not sticky they could also swap ours for theirs after it was checked.
Result<std::string> private_folder(const std::string& path);

}  // namespace pv::viewer_app
