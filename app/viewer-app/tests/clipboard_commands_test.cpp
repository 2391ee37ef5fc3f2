// The page's file-list commands through the dispatcher, as installed by install_clipboard, over the
// in-memory clipboard.

#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge_test_support.h"
#include "pv/base/log_capture.h"
#include "pv/clipboard/local_clipboard_fake.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"

namespace pv::viewer_app::clipboard {
namespace {

using bridge::testing::ok_text;
using pv::clipboard::FakeClipboard;

// Installs the file-list commands over an in-memory clipboard; install_clipboard needs the
// dispatcher and runtime that BridgeFixture::SetUp creates, so it runs after that.
class FileListCommandsTest : public bridge::testing::BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    install_clipboard(*dispatcher, *runtime, services, clipboard);
  }
  // Member initialisers run before SetUp, so the clipboard and services exist when
  // install_clipboard receives them.
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  sessions::SessionServices services;
};

TEST_F(FileListCommandsTest, AnEmptyListIsAcknowledgedAndChangesNothing) {
  clipboard->put_text("kept");
  log::CapturedLog log;
  // An empty list is acknowledged, yet the text already on the clipboard stays, so nothing was
  // written over it.
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":[]})")), "ok null");
  EXPECT_EQ(clipboard->text(), "kept");
  EXPECT_EQ(log.count({"INFO viewer_app_lib: set_clipboard_files invoked n=0"}), 1u);
  EXPECT_EQ(log.count({"INFO viewer_app_lib: set_clipboard_files OK (CF_HDROP set) n=0"}), 1u);
}

TEST_F(FileListCommandsTest, PathsSetAreReadBackInOrderWhetherOrNotTheyExist) {
  log::CapturedLog log;
  // A file that does not exist is accepted as long as its path is absolute, and the escaped quotes
  // survive the trip back.
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":["/no/such/file","/tmp/b \"c\".txt"]})")), "ok null");
  EXPECT_EQ(log.count({"set_clipboard_files invoked n=2"}), 1u);
  EXPECT_EQ(log.count({"set_clipboard_files OK (CF_HDROP set) n=2"}), 1u);
  // The read returns the paths in the order they were set.
  EXPECT_EQ(ok_text(call("read_local_clipboard_files", "{}")), R"(ok ["/no/such/file","/tmp/b \"c\".txt"])");
  EXPECT_EQ(log.count({"INFO viewer_app_lib: read_local_clipboard_files: CF_HDROP present n=2"}), 1u);
}

TEST_F(FileListCommandsTest, TextOnlyReadsAsAnEmptyArrayWithoutALineOfOurOwn) {
  clipboard->put_text("just text");
  log::CapturedLog log;
  // Text with no file list reads as an empty array, and this command adds no log line of its own.
  EXPECT_EQ(ok_text(call("read_local_clipboard_files", "{}")), "ok []");
  EXPECT_EQ(log.count({"viewer_app_lib"}), 0u);
}

TEST_F(FileListCommandsTest, FailuresRejectWithTheLayersText) {
  clipboard->set_busy(true);
  log::CapturedLog log;
  // The busy error becomes the answer text; the read adds no line here, while the write logs a
  // WARN with the same text.
  EXPECT_EQ(ok_text(call("read_local_clipboard_files", "{}")), "err clipboard busy");
  EXPECT_EQ(log.count({"viewer_app_lib"}), 0u) << "the reader logged it";
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":["/a"]})")), "err clipboard busy");
  EXPECT_EQ(log.count({"WARN viewer_app_lib: set_clipboard_files failed error=clipboard busy"}), 1u);

  clipboard->set_busy(false);
  // Once the clipboard is free again, a relative path is refused and named in the error.
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":["relative/b"]})")),
            "err not an absolute path: relative/b");
}

TEST_F(FileListCommandsTest, BadArgumentsAreRefusedBeforeAnythingIsLogged) {
  log::CapturedLog log;
  // No paths key, a string instead of an array, and a number inside the array are each refused.
  for (const std::string args : {R"({})", R"({"paths":"/a"})", R"({"paths":[1]})"}) {
    auto out = call("set_clipboard_files", args);
    ASSERT_TRUE(out.answer);
    EXPECT_FALSE(*out.answer) << args;
  }
  // Argument errors come before the invocation log line and before any write to the clipboard.
  EXPECT_EQ(log.count({"set_clipboard_files"}), 0u);
  EXPECT_EQ(clipboard->writes(), 0);
}

// A layer whose every call throws, as a job that fails instead of answering.
class ThrowingClipboard final : public pv::clipboard::LocalClipboard {
 public:
  Result<std::optional<std::string>> read_text() override { throw std::runtime_error("boom"); }
  Result<std::optional<RgbaImage>> read_image() override { throw std::runtime_error("boom"); }
  Result<void> write_text(std::string) override { throw std::runtime_error("boom"); }
  Result<void> write_image(RgbaImage) override { throw std::runtime_error("boom"); }
  Result<pv::clipboard::FileListRead> read_file_list() override { throw std::runtime_error("boom"); }
  Result<void> write_file_list(std::vector<std::string>) override { throw std::runtime_error("boom"); }
};

TEST_F(FileListCommandsTest, AJobThatThrowsAnswersWithTheJoinText) {
  // Installing again routes both commands to the throwing layer, and the exception text comes back
  // after the command name and join.
  install_clipboard(*dispatcher, *runtime, services, std::make_shared<ThrowingClipboard>());
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":["/a"]})")), "err set_clipboard_files join: boom");
  EXPECT_EQ(ok_text(call("read_local_clipboard_files", "{}")), "err read_local_clipboard_files join: boom");
}

TEST_F(FileListCommandsTest, WithoutADesktopClipboardTheCommandsSaySo) {
  install_clipboard(*dispatcher, *runtime, services, nullptr);
  EXPECT_EQ(ok_text(call("set_clipboard_files", R"({"paths":["/a"]})")), "err no desktop clipboard");
  EXPECT_EQ(ok_text(call("read_local_clipboard_files", "{}")), "err no desktop clipboard");
  // Without a desktop clipboard the services are given an IdleClipboardWatcher.
  EXPECT_NE(std::dynamic_pointer_cast<sessions::IdleClipboardWatcher>(services.clipboard), nullptr);
}

}  // namespace
}  // namespace pv::viewer_app::clipboard
