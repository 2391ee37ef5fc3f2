#pragma once
// The desktop's trash (the freedesktop.org trash of the user's home, through GIO). One item per
// call, moved whole; blocks for as long as the move takes. Items on a filesystem other than the
// home's cannot be trashed and fail with GIO's description.

#include <filesystem>

#include "pv/base/error.h"

namespace pv::viewer_app::bridge {

// Moves one file or folder, which must exist, to the trash. The error is GIO's description.
Result<void> move_to_trash(const std::filesystem::path& absolute_path);

}  // namespace pv::viewer_app::bridge
