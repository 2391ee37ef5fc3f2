/*
 * Tests write_clipboard_file_paths and read_clipboard_file_paths against FakeClipboard, checking
 * both the results and the log lines they emit. The fixture raises the log filter to trace so
 * trace lines are captured, and restores debug afterwards.
 */
#include "pv/clipboard/clipboard_files.h"

#include <gtest/gtest.h>

#include "pv/base/log_capture.h"
#include "pv/clipboard/local_clipboard_fake.h"

namespace pv::clipboard {
namespace {

class ClipboardFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::CapturedLog warm_up;  // installs the capturing logger before the filter is changed
    log::set_filter(*log::Filter::parse("trace"));
  }
  void TearDown() override { log::set_filter(*log::Filter::parse("debug")); }
  FakeClipboard clipboard;
};

TEST_F(ClipboardFilesTest, AnEmptyListSucceedsWithoutTouchingTheClipboard) {
  clipboard.put_text("kept");
  log::CapturedLog log;
  // An empty list is a success with no write at all, so the earlier text survives.
  EXPECT_TRUE(write_clipboard_file_paths(clipboard, {}));
  EXPECT_EQ(clipboard.writes(), 0);
  EXPECT_EQ(clipboard.text(), "kept");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ClipboardFilesTest, WrittenPathsAreReadBackInOrder) {
  log::CapturedLog log;
  const std::vector<std::string> paths = {"/tmp/does-not-exist", "/home/ana/b c.txt"};
  ASSERT_TRUE(write_clipboard_file_paths(clipboard, paths));
  EXPECT_TRUE(log.lines().empty()) << "writing logs nothing";
  EXPECT_FALSE(clipboard.text()) << "a file list replaces the clipboard's text";

  auto read = read_clipboard_file_paths(clipboard);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, paths);
  // A read logs exactly four lines: one per offered format, a summary and a success line. The
  // write before it logged none.
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.count({"TRACE pellwick_clipboard_files: clipboard format enumerated format=text/uri-list"}), 1u);
  EXPECT_EQ(
      log.count({"TRACE pellwick_clipboard_files: clipboard format enumerated format=x-special/gnome-copied-files"}),
      1u);
  EXPECT_EQ(log.count({"TRACE pellwick_clipboard_files: EnumClipboardFormats summary count=2 found_hdrop=true"}), 1u);
  EXPECT_EQ(log.count({"TRACE pellwick_clipboard_files: read_clipboard_file_paths: GetClipboardData(CF_HDROP) returned "
                       "valid handle"}),
            1u);
}

TEST_F(ClipboardFilesTest, TextOnlyReadsAsAnEmptyListWithADebugLine) {
  clipboard.put_text("just text");
  log::CapturedLog log;
  auto read = read_clipboard_file_paths(clipboard);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  // Text alone is not an error. The read gives an empty list and a debug line carrying the fake's
  // reason.
  EXPECT_EQ(log.count({"EnumClipboardFormats summary count=2 found_hdrop=false"}), 1u);
  EXPECT_EQ(log.count({"DEBUG pellwick_clipboard_files: read_clipboard_file_paths: GetClipboardData(CF_HDROP) errored "
                       "hresult=0x0 win32=0 msg=no file list on the clipboard"}),
            1u);
}

TEST_F(ClipboardFilesTest, ABusyClipboardFailsAtOnceWithAWarning) {
  clipboard.put_files({"/a"});
  clipboard.set_busy(true);
  log::CapturedLog log;
  // The busy fake fails the open, and the error comes back unchanged.
  auto read = read_clipboard_file_paths(clipboard);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "clipboard busy");
  EXPECT_EQ(clipboard.reads(), 1) << "no retry";
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count({"WARN pellwick_clipboard_files: read_clipboard_file_paths: ClipboardGuard::open failed: "
                       "clipboard busy"}),
            1u);

  auto written = write_clipboard_file_paths(clipboard, {"/b"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "clipboard busy");
  // A busy write leaves in place the file list put there earlier.
  EXPECT_EQ(clipboard.files(), std::vector<std::string>{"/a"});
}

TEST_F(ClipboardFilesTest, ARelativePathFailsTheWriteAndLeavesTheClipboard) {
  clipboard.put_text("kept");
  // The bad path comes second, so the valid first path is not written either.
  auto written = write_clipboard_file_paths(clipboard, {"/abs", "rel"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "not an absolute path: rel");
  EXPECT_EQ(clipboard.text(), "kept");
}

}  // namespace
}  // namespace pv::clipboard
