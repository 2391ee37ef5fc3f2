/*
 * Builds the shell's application context: product info with the version of the WebKit library in
 * use, the grant table, settings for the fs and updater plugins, the asset table, a
 * content-security-policy builder and the window icon. The icon is turned from the character rows
 * into pixel bytes at compile time.
 */
#include "pv/viewer_app/shell/app_context.h"

#include <string_view>

#include "pv/json/value.h"
#include "pv/viewer_app/state/app_data.h"
#include "pv/viewer_app/state/state_file.h"

#include <webkit2/webkit2.h>

namespace pv::viewer_app::shell {

namespace {

// The window icon: a rounded indigo square with a white "P". '#' white, '.' indigo, ' ' clear.
constexpr std::string_view kIconRows[16] = {
    "  ............  ", " .............. ", "................", "...#######......",
    "...########.....", "...##....###....", "...##.....##....", "...##....###....",
    "...########.....", "...#######......", "...##...........", "...##...........",
    "...##...........", "................", " .............. ", "  ............  ",
};

constexpr WindowIcon make_icon() {
  WindowIcon icon{};
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      // Four bytes per pixel in row order: pixel x=3, y=4 starts at (4*16+3)*4 = 268.
      const std::size_t i = (y * 16 + x) * 4;
      switch (kIconRows[y][x]) {
        case '#':
          icon[i] = 0xff, icon[i + 1] = 0xff, icon[i + 2] = 0xff, icon[i + 3] = 0xff;
          break;
        case '.':
          icon[i] = 0x4f, icon[i + 1] = 0x46, icon[i + 2] = 0xe5, icon[i + 3] = 0xff;
          break;
        default:
          break;  // transparent
      }
    }
  }
  return icon;
}

constexpr WindowIcon kIcon = make_icon();

// Reports the version of the WebKit library loaded at run time, as "major.minor.micro".
std::string webkit_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace

// A minisign public key (key id F6F4B4C84C5896ED); its secret half signs the update packages.
const std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjZGNEI0Qzg0QzU4OTZFRApSV1R0bGxoTXlMVDA5dmdUZmRoMjJ5dFoxcjE2"
    "ZXVwSFRnYTZlbmdYUW1IUkc2QVQzOHFmWlVqeQo=";

// The double-braced fields are written literally; nothing here fills them.
std::string updater_endpoint(std::string_view conductor_origin) {
  std::string out(conductor_origin);
  out += "/api/v1/updates/viewer/{{target}}-{{arch}}.json";
  return out;
}

const WindowIcon& default_window_icon() { return kIcon; }

// The context keeps a pointer to `assets` and its policy builder captures it by reference, so the
// table must outlive the context.
AppContext make_app_context(const AssetTable& assets) {
  AppContext context;
  context.app = AppInfo{std::string(product_name), std::string(product_version), std::string(app_identifier),
                        webkit_version()};
  context.description = "The Pellwick Viewer desktop application";
  context.grants = &GrantTable::application();
  context.plugin_settings.emplace("fs", json::Value(json::Object{{"requireLiteralLeadingDot", false}}));
  context.plugin_settings.emplace(
      "updater", json::Value(json::Object{
                     {"endpoints", json::Array{json::Value(updater_endpoint(builtin_conductor_url()))}},
                     {"pubkey", json::Value(std::string(updater_public_key))},
                 }));
  context.assets = &assets;
  // The page reaches the conductor at the origin built into it, the same build setting as ours.
  context.content_security_policy = [&assets](std::uint16_t frame_server_port) {
    // The frame-server port is an argument of each call rather than a value fixed here.
    return page_content_security_policy(assets, builtin_conductor_url(), frame_server_port);
  };
  context.default_window_icon = &kIcon;
#ifndef NDEBUG
  // Developer tools are on only in builds without NDEBUG.
  context.main_window.devtools = true;
#endif
  return context;
}

}  // namespace pv::viewer_app::shell
