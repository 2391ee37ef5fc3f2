/*
 * Picks whether WebKit compositing is forced on, forced off or left at its default, and detects a
 * DRI render node for that choice.
 */
#include "pv/viewer_app/shell/compositing.h"

#include <system_error>

namespace pv::viewer_app::shell {

Compositing choose_compositing(std::optional<std::string_view> setting, bool render_node) {
  if (setting == "on") return Compositing::on;
  if (setting == "off") return Compositing::off;
  // An absent or unrecognised setting gives the default only when a render node exists, otherwise
  // off.
  return render_node ? Compositing::webkit_default : Compositing::off;
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace pv::viewer_app::shell
