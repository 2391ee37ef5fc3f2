#pragma once
// Whether the web view composites its page through GL. The session's pictures are drawn on a 2D
// canvas; where GL is Mesa's software rasteriser (no GPU render node: a virtual display, a machine
// without a GPU), compositing that canvas costs a second copy and conversion of every frame, about
// doubles the web process's CPU and memory per shown 1080p frame and lets fewer of the drawn frames
// reach the screen, so compositing is off there. With a render node WebKit decides as it does by
// default (its GPU canvas and compositor then take work off the processor).
//
// PV_WEB_COMPOSITING=on or =off overrides the choice (a GPU that does worse than the processor, or
// automation that reads the compositor: WebDriver's screenshots come from it).

#include <filesystem>
#include <optional>
#include <string_view>

namespace pv::viewer_app::shell {

enum class Compositing { webkit_default, on, off };

inline constexpr const char* compositing_variable = "PV_WEB_COMPOSITING";

// `setting`: the variable's value, if set; `render_node`: whether a GPU render node exists.
Compositing choose_compositing(std::optional<std::string_view> setting, bool render_node);

// Whether `dri` (the kernel's DRM device folder) holds a render node ("renderD…").
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace pv::viewer_app::shell
