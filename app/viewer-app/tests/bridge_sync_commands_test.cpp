// The five synchronous commands through the dispatcher: they answer before dispatch_command
// returns, on the calling thread.

#include "pv/viewer_app/bridge/sync_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "bridge_test_support.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/media/native_audio.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace pv::viewer_app::bridge {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testing::AnswerBox;
using testing::ok_text;
using viewer_app::testing::LogCapture;

// Adds call_sync, which unlike BridgeFixture::call never waits: the answer must already be in the
// box when dispatch_command returns, or the test fails.
class SyncCommandsTest : public testing::BridgeFixture {
 protected:
  // A synchronous command has answered by the time dispatch_command returns.
  testing::CallOutcome call_sync(const std::string& command, const std::string& args) {
    AnswerBox box;
    // Duplicate keys resolve to the last one, as in the fixture's own call, so arguments parse
    // here the same way they do through call.
    auto parsed = json::parse(args, json::DuplicateKeys::last_wins);
    EXPECT_TRUE(parsed);
    // No channel resolver is passed, so no command called through this helper can take a channel
    // argument.
    const bool handled = dispatcher->dispatch_command(Invocation{command, *parsed, nullptr, box.reply()});
    EXPECT_TRUE(handled);
    // The count is taken right after the return with no wait, which is what shows the command
    // answered on the calling thread.
    EXPECT_EQ(box.count(), 1u) << command << " did not answer inside dispatch_command";
    // wait(0ms) hands back the stored answer at once; when nothing arrived the outcome holds no
    // answer instead of blocking for the default 20 seconds.
    return {handled, box.count() == 1 ? box.wait(0ms) : std::nullopt};
  }
};

TEST_F(SyncCommandsTest, NativeAudioSwitchStoresAndLogsBothWaysAndABadValueChangesNothing) {
  LogCapture log;
  EXPECT_EQ(ok_text(call_sync("multi_set_native_audio", R"({"enabled":true})")), "ok null");
  EXPECT_TRUE(native_audio_enabled());
  // The string "false" is not a boolean, so the call is refused and the switch keeps the value set
  // just before.
  EXPECT_TRUE(call_sync("multi_set_native_audio", R"({"enabled":"false"})")
                  .answer->error()
                  .starts_with("invalid args `enabled` for command `multi_set_native_audio`: "));
  EXPECT_TRUE(native_audio_enabled());
  EXPECT_EQ(ok_text(call_sync("multi_set_native_audio", R"({"enabled":false})")), "ok null");
  EXPECT_FALSE(native_audio_enabled());
  // Only the two accepted calls log; the refused one adds no line, so exactly two lines match, in
  // call order.
  auto lines = log.matching("native audio decode fallback (webview lacks AudioDecoder)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("enabled=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("enabled=false"), std::string::npos) << lines[1];
  // The logger target viewer_app_lib shows up in the line text.
  EXPECT_NE(lines[1].find("viewer_app_lib"), std::string::npos) << lines[1];
}

TEST_F(SyncCommandsTest, NativeWsInfoReportsTheFrameServersPortAndTokenOrThatItIsMissing) {
  // Before any NativeWsState is managed, the command answers with the unmanaged-state error
  // instead of a default port.
  EXPECT_EQ(ok_text(call_sync("native_ws_info", "{}")), "err " + unmanaged_state_text("state", "native_ws_info"));
  // A frame server that failed to bind: port 0 and the token setup made.
  managed->manage(std::make_shared<NativeWsState>(0, "2c5e2a8e-5bb7-4a8f-a3b5-0d8a3a4e9f10"));
  // The stored port and token come back as given, port 0 included, with port before token.
  EXPECT_EQ(ok_text(call_sync("native_ws_info", "{}")),
            R"(ok {"port":0,"token":"2c5e2a8e-5bb7-4a8f-a3b5-0d8a3a4e9f10"})");
}

TEST_F(SyncCommandsTest, KeyboardCaptureAlwaysRejectsOnceItsArgumentsRead) {
  const std::string expected =
      "err native keyboard capture is macOS-only (other platforms use the in-webview Keyboard Lock API)";
  // The session id is not looked up: an unknown id gets the same refusal as any other.
  EXPECT_EQ(ok_text(call_sync("set_keyboard_capture", R"({"sessionId":"unknown","enabled":false})")), expected);
  EXPECT_EQ(ok_text(call_sync("set_keyboard_capture", R"({"sessionId":"s","enabled":true})")), expected);
  // Arguments are read before the refusal, so a missing sessionId reports the argument error and
  // not the platform message.
  EXPECT_EQ(ok_text(call_sync("set_keyboard_capture", R"({"enabled":true})")),
            "err invalid args `sessionId` for command `set_keyboard_capture`: command set_keyboard_capture missing "
            "required key sessionId");
}

TEST_F(SyncCommandsTest, LogDiagnosticWritesTheMessageAsGivenUnderClipboardDiag) {
  LogCapture log;
  const std::string msg = "[clipboardFiles] sync 3 paths \"quoted\" key=value";
  // The JSON escapes decode to plain quotes in the message, and the log line carries those quotes
  // unescaped.
  EXPECT_EQ(ok_text(call_sync("log_diagnostic", R"({"msg":"[clipboardFiles] sync 3 paths \"quoted\" key=value"})")),
            "ok null");
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  // The message is followed directly by the newline, so nothing is appended after it.
  EXPECT_NE(line.find(" INFO clipboard_diag: " + msg + "\n"), std::string::npos) << line;

  // An empty object lacks msg and is refused before anything is written, which leaves only the
  // earlier line.
  EXPECT_TRUE(call_sync("log_diagnostic", "{}").answer->error().starts_with("invalid args `msg`"));
  EXPECT_EQ(log.lines().size(), 1u) << "a rejected call logs nothing";
}

TEST_F(SyncCommandsTest, LogDiagnosticCannotStartALineOfItsOwnOrSteerTheTerminal) {
  struct Case {
    std::string given;
    std::string logged;
  };
  const Case cases[] = {
      {"two\nlines", "two\\nlines"},
      {"cr\r\nlf", "cr\\r\\nlf"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\u{0}byte"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b" "2J", "csi\\u{9b}2J"},
      {"kept: \xc3\xa9 \xe2\x9c\x93 \\n \"q\"", "kept: \xc3\xa9 \xe2\x9c\x93 \\n \"q\""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so each case must produce exactly its own single line.
    LogCapture log;
    std::string args = R"({"msg":)";
    // Quoting through append_escaped lets raw control bytes travel inside a valid JSON string to
    // the command.
    json::append_escaped(args, c.given);
    args += "}";
    EXPECT_EQ(ok_text(call_sync("log_diagnostic", args)), "ok null");
    ASSERT_EQ(log.lines().size(), 1u) << c.logged;
    EXPECT_NE(log.lines()[0].find(" INFO clipboard_diag: " + c.logged + "\n"), std::string::npos) << log.lines()[0];
  }
}

// GLib reads HOME once per process, so one test home serves every trash test of the process; the
// files to trash live inside it, on the same filesystem as its trash. It goes when the process ends.
struct TrashHome {
  // The per-process home folder made by mkdtemp.
  fs::path path;
  // The error_code overload keeps a failed removal at process exit from throwing out of the
  // destructor.
  ~TrashHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The function-local static builds the home once, on the first call; every later call returns the
// same path.
const fs::path& trash_home() {
  static const TrashHome home = [] {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern sits in a writable
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "pv-bridge-home-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    // HOME is overwritten for the whole process and XDG_DATA_HOME is cleared, so the trash falls
    // under HOME/.local/share/Trash, the place trashed() looks.
    setenv("HOME", made, 1);
    unsetenv("XDG_DATA_HOME");
    return TrashHome{fs::path(made)};
  }();
  return home.path;
}

class TrashTest : public SyncCommandsTest {
 protected:
  // Each test works in a folder named after itself inside the shared home, so its files share a
  // filesystem with the trash and do not meet another test's leftovers.
  void SetUp() override {
    SyncCommandsTest::SetUp();
    work = trash_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work);
  }
  // Finds a trashed item by its base name alone, so tests give what they trash names that no other
  // test uses.
  fs::path trashed(const std::string& name) const { return trash_home() / ".local/share/Trash/files" / name; }
  static void touch(const fs::path& p, std::string_view text = "x") { viewer_app::testing::write_file(p, text); }
  fs::path work;
};

TEST_F(TrashTest, EmptyListMovesNothing) {
  // The answer is the count of items moved, zero here.
  EXPECT_EQ(ok_text(call_sync("delete_to_trash", R"({"paths":[]})")), "ok 0");
}

TEST_F(TrashTest, MovesFilesAndFoldersAndCountsThem) {
  touch(work / "one.txt");
  touch(work / "dir" / "inner.txt");
  const std::string args =
      R"({"paths":[")" + (work / "one.txt").string() + R"(",")" + (work / "dir").string() + R"("]})";
  // A folder counts as one item and moves whole, contents included.
  EXPECT_EQ(ok_text(call_sync("delete_to_trash", args)), "ok 2");
  EXPECT_FALSE(fs::exists(work / "one.txt"));
  EXPECT_FALSE(fs::exists(work / "dir"));
  EXPECT_TRUE(fs::exists(trashed("one.txt")));
  EXPECT_TRUE(fs::exists(trashed("dir") / "inner.txt"));
}

TEST_F(TrashTest, StopsAtTheFirstFailureLeavingTheRestInPlace) {
  touch(work / "first.txt");
  touch(work / "third.txt");
  // The gone folder never exists, so this path cannot resolve even though missing.txt would sit in
  // work; the error text quotes the path as given.
  const std::string missing = (work / "gone" / ".." / "missing.txt").string();
  const std::string args = R"({"paths":[")" + (work / "first.txt").string() + R"(",")" + missing + R"(",")" +
                           (work / "third.txt").string() + R"("]})";
  auto out = call_sync("delete_to_trash", args);
  ASSERT_FALSE(*out.answer);
  EXPECT_EQ(out.answer->error(), "failed to delete " + missing + ": No such file or directory");
  // The first path had already moved when the second failed and stays in the trash; the third is
  // never tried.
  EXPECT_TRUE(fs::exists(trashed("first.txt")));
  EXPECT_TRUE(fs::exists(work / "third.txt"));
}

TEST_F(TrashTest, ASymbolicLinkIsTrashedItselfNeverItsTarget) {
  touch(work / "precious" / "keep.txt");
  // One link points at a real folder, the other at nothing.
  fs::create_directory_symlink(work / "precious", work / "link");
  fs::create_symlink(work / "nowhere", work / "dangling");
  const std::string args =
      R"({"paths":[")" + (work / "link").string() + R"(",")" + (work / "dangling").string() + R"("]})";
  EXPECT_EQ(ok_text(call_sync("delete_to_trash", args)), "ok 2");
  EXPECT_TRUE(fs::exists(work / "precious" / "keep.txt"));
  // symlink_status does not follow the link, so this checks that the link itself is gone, not its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trashed("link"))));
}

TEST_F(TrashTest, AnEmptyPathIsMissingNotTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  // The working folder becomes work, so an empty path read as the working folder would be work
  // itself.
  fs::current_path(work);
  auto out = call_sync("delete_to_trash", R"({"paths":[""]})");
  // Restored straight after the call and before any expectation, so later tests keep the original
  // working folder.
  fs::current_path(cwd);
  EXPECT_EQ(ok_text(out), "err failed to delete : No such file or directory");
  EXPECT_TRUE(fs::exists(work));
}

TEST_F(TrashTest, ANonTextElementRejectsBeforeAnythingMoves) {
  touch(work / "stay.txt");
  // The 7 is the second element and the first path is valid, so finding stay.txt still in place
  // shows the whole list is checked before any move.
  auto out = call_sync("delete_to_trash", R"({"paths":[")" + (work / "stay.txt").string() + R"(",7]})");
  EXPECT_TRUE(out.answer->error().starts_with("invalid args `paths` for command `delete_to_trash`: "));
  EXPECT_TRUE(fs::exists(work / "stay.txt"));
}

}  // namespace
}  // namespace pv::viewer_app::bridge
