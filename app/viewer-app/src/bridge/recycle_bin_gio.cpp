/*
 * Moves a file to the desktop trash through GIO and turns a GError, if there is one, into a
 * failure message.
 */
#include <gio/gio.h>

#include <string>

#include "pv/viewer_app/bridge/recycle_bin.h"

namespace pv::viewer_app::bridge {

Result<void> move_to_trash(const std::filesystem::path& absolute_path) {
  GFile* file = g_file_new_for_path(absolute_path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  // If GIO gives no error object, a fixed message stands in, so the failure always carries text.
  std::string description = error != nullptr ? error->message : "the trash refused the item";
  g_clear_error(&error);
  return fail(std::move(description));
}

}  // namespace pv::viewer_app::bridge
