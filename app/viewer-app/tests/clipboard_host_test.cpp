// The host's clipboard put on the desktop clipboard (the in-memory one here).

#include <gtest/gtest.h>

#include <chrono>

#include "pv/base/log_capture.h"
#include "pv/clipboard/local_clipboard_fake.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"
#include "pv/viewer_app/clipboard/png_convert.h"
#include "wait.h"

namespace pv::viewer_app::clipboard {
namespace {

using namespace std::chrono_literals;
using pv::test::eventually;
using pv::clipboard::FakeClipboard;

TEST(HostClipboard, TextIsPutOnTheClipboardAsItCame) {
  FakeClipboard clipboard;
  log::CapturedLog log;
  // The text goes on unchanged, CRLF and non-ASCII characters included.
  set_local_clipboard_text_task(clipboard, "from the host ✓\r\n");
  EXPECT_EQ(clipboard.text(), "from the host ✓\r\n");
  EXPECT_TRUE(log.lines().empty()) << "a successful write logs nothing";

  clipboard.set_busy(true);
  // A busy clipboard makes the write fail; the task logs one WARN and neither retries nor throws.
  set_local_clipboard_text_task(clipboard, "lost");
  EXPECT_EQ(clipboard.text(), "from the host ✓\r\n") << "a busy clipboard keeps what it held";
  EXPECT_EQ(log.count({"WARN viewer_app_lib: viewer: set local clipboard from host failed error=clipboard busy"}), 1u);
}

TEST(HostClipboard, APictureLandsFullyOpaqueWithItsColoursUnchanged) {
  FakeClipboard clipboard;
  // Three by two pixels whose alphas include 0, 128, 255 and small values.
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255,
                                          1,  2,  3,  4, 5,  6,  7,  8,   9,  9,  9,  9};
  auto png = encode_rgba_png(3, 2, rgba);
  ASSERT_TRUE(png);
  log::CapturedLog log;
  set_local_clipboard_image_task(clipboard, *png);
  auto image = clipboard.image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  // Each alpha becomes 255 and the red, green and blue stay: (10,20,30,0) lands as (10,20,30,255).
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                                                    1,  2,  3,  255, 5,  6,  7,  255, 9,  9,  9,  255}));
  EXPECT_TRUE(log.lines().empty());

  clipboard.set_busy(true);
  // With the clipboard busy the image write fails and is logged once under its own message,
  // distinct from the text one.
  set_local_clipboard_image_task(clipboard, *png);
  EXPECT_EQ(log.count({"WARN viewer_app_lib: viewer: set local clipboard image from host failed error=clipboard busy"}),
            1u);
}

TEST(HostClipboard, APictureThatDoesNotDecodeLeavesTheClipboardAlone) {
  // 16,385 pixels wide: refused from the header; the rest is not a picture at all.
  std::vector<std::uint8_t> too_wide = {137, 80,   78,   71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                                        0,   0x40, 0x01, 0,  0,  0,  1,  8,  6, 0, 0, 0,  0,   0,   0,   0};
  struct Case {
    std::vector<std::uint8_t> png;
    std::string error;
  };
  // Each input fails to decode with its own step name or size text, which appears after error= in
  // the WARN line.
  const std::vector<Case> cases = {
      {{'n', 'o', 'p', 'e'}, "png read_info"},
      {too_wide, "png picture too large: 16385x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeClipboard clipboard;
    clipboard.put_text("kept");
    log::CapturedLog log;
    set_local_clipboard_image_task(clipboard, c.png);
    // Zero writes and the earlier text still present show that the failure stops the task before
    // the clipboard is touched.
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(clipboard.text(), "kept");
    EXPECT_EQ(log.count({"WARN viewer_app_lib: viewer: decode host clipboard PNG failed error=" + c.error}), 1u)
        << ::testing::PrintToString(log.lines());
  }
}

TEST(HostClipboard, TheJobsRunOnTheBlockingPoolWithoutBeingAwaited) {
  // The spawn functions hand the jobs to the runtime and return at once, so the test polls with
  // eventually for up to ten seconds each.
  bridge::AsyncRuntime runtime(bridge::RuntimeOptions{1, 1});
  auto clipboard = std::make_shared<FakeClipboard>();
  auto png = encode_rgba_png(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(png);
  spawn_set_local_clipboard_image(runtime, clipboard, *png);
  EXPECT_TRUE(eventually([&] { return clipboard->image().has_value(); }, 10s));
  spawn_set_local_clipboard_text(runtime, clipboard, "later");
  EXPECT_TRUE(eventually([&] { return clipboard->text() == "later"; }, 10s));
  runtime.shutdown();
}

}  // namespace
}  // namespace pv::viewer_app::clipboard
