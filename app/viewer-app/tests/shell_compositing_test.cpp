// The web view's compositing choice: the override variable first, then whether a GPU render node
// exists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "pv/viewer_app/shell/compositing.h"

namespace pv::viewer_app::shell {
namespace {

// Traced through the table: when unset, only the render node decides (none gives off, one gives
// webkit_default); "on" and "off" win whatever the node; an empty text with a node acts as unset;
// "yes" without a node gives off.
TEST(ShellCompositing, OverrideFirstThenTheRenderNode) {
  struct Case {
    std::optional<std::string_view> setting;
    bool render_node;
    Compositing expected;
  };
  const Case cases[] = {
      {std::nullopt, false, Compositing::off}, {std::nullopt, true, Compositing::webkit_default},
      {"on", false, Compositing::on},          {"on", true, Compositing::on},
      {"off", true, Compositing::off},         {"off", false, Compositing::off},
      {"", true, Compositing::webkit_default}, {"yes", false, Compositing::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_compositing(c.setting, c.render_node), c.expected)
        << (c.setting ? std::string(*c.setting) : "(unset)") << ", render node " << c.render_node;
  }
}

TEST(ShellCompositing, ARenderNodeIsRenderDAndNotACardNode) {
  // The folder is removed first so that a leftover from an earlier run cannot make the first check
  // pass; a folder that does not exist must read as having no render node.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "pv-compositing-dri";
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(has_render_node(dir));  // no folder at all
  std::filesystem::create_directories(dir);
  // put('\0') only makes the file exist. A card0 entry alone must not count; the check turns true
  // only once a renderD128 entry is there.
  std::ofstream(dir / "card0").put('\0');
  EXPECT_FALSE(has_render_node(dir));
  std::ofstream(dir / "renderD128").put('\0');
  EXPECT_TRUE(has_render_node(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pv::viewer_app::shell
