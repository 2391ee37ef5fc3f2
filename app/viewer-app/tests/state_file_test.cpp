/*
 * Tests the state.json layer: the exact text state_file_text writes, the shapes
 * from_frame<Persisted> accepts, and how save_state writes and reports each failing step. It also
 * covers load_persisted falling back to an empty record with a warning, and how XDG_CONFIG_HOME
 * and HOME pick the configuration folder. Save tests use the StateFixture paths config, state_json
 * and state_tmp. They provoke failures by putting a folder or a file where the code expects the
 * other. A concurrency test runs account commands from many threads while a reader checks that
 * every snapshot parses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pv/viewer_app/state/account_state.h"
#include "pv/viewer_app/state/app_data.h"
#include "pv/viewer_app/state/state_file.h"
#include "state_test_support.h"

namespace pv::viewer_app {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::StateFixture;
using testing::TempDir;
using testing::write_file;

// Arguments follow Persisted's field order: conductor_url, auth_token, user_email.
Persisted make(std::optional<std::string> url, std::optional<std::string> token, std::optional<std::string> email) {
  return Persisted{std::move(url), std::move(token), std::move(email)};
}

struct WriterCase {
  const char* name;
  Persisted record;
  std::string text;
};

TEST(StateFileText, WrittenByteForByte) {
  const std::vector<WriterCase> cases = {
      {"nothing stored", {}, "{\n  \"conductor_url\": null,\n  \"user_email\": null\n}"},
      {"address and e-mail", make("https://c.example", std::nullopt, "ann@example.com"),
       "{\n  \"conductor_url\": \"https://c.example\",\n  \"user_email\": \"ann@example.com\"\n}"},
      {"empty texts are strings, not null", make("", std::nullopt, ""),
       "{\n  \"conductor_url\": \"\",\n  \"user_email\": \"\"\n}"},
      {"a token sits between the two", make(std::nullopt, "tok", "e"),
       "{\n  \"conductor_url\": null,\n  \"auth_token\": \"tok\",\n  \"user_email\": \"e\"\n}"},
      {"escapes", make("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /", std::nullopt, "caf\xc3\xa9 \xf0\x9f\x98\x80"),
       "{\n  \"conductor_url\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /\",\n"
       "  \"user_email\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_file_text(c.record), c.text) << c.name;
    // What is written reads back as the same record.
    auto back = json::from_frame<Persisted>(c.text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.record) << c.name;
  }
}

struct ReaderCase {
  const char* text;
  std::optional<Persisted> expected;  // nullopt: unreadable
};

// Objects are read by key, ignoring unknown keys even when nested or repeated, but a repeated
// known key is refused. Arrays map by position to conductor_url, auth_token, user_email, with null
// allowed and at most three items; {} and [] give an empty record, and surrounding whitespace is
// allowed. Refused: empty or blank input, a non-container top level, wrong value types, trailing
// text, a byte-order mark, invalid UTF-8 and a trailing comma.
TEST(StateFileReader, AcceptsOnlyTheSettingsShapes) {
  const std::vector<ReaderCase> cases = {
      {"{}", Persisted{}},
      {"[]", Persisted{}},
      {" \t\r\n{}\n\n", Persisted{}},
      {R"({"user_email":"e","conductor_url":null})", make(std::nullopt, std::nullopt, "e")},
      {R"({"auth_token":"t"})", make(std::nullopt, "t", std::nullopt)},
      {R"({"x":{"nested":[1,{"y":null}]},"x":3,"conductor_url":"u"})", make("u", std::nullopt, std::nullopt)},
      {R"(["u"])", make("u", std::nullopt, std::nullopt)},
      {R"(["u",null,"e"])", make("u", std::nullopt, "e")},
      {R"([null,"t"])", make(std::nullopt, "t", std::nullopt)},
      {R"(["u",null,"e","x"])", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"user_email":"a","user_email":"b"})", std::nullopt},
      {R"({"conductor_url":1})", std::nullopt},
      {R"({"auth_token":false})", std::nullopt},
      {R"([1])", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
      {"{\"user_email\":\"\xff\"}", std::nullopt},
      {R"({"user_email":"e",})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::from_frame<Persisted>(std::string_view(c.text));
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

using SaveState = StateFixture;

// save_state writes the record as given, so the slash stays, while the token is left out; the
// temporary file is gone once it has been renamed into place.
TEST_F(SaveState, WritesTheFileWithoutTokenOrFinalLineBreak) {
  ASSERT_TRUE(save_state(make("https://c.example/", "secret-token", "ann@example.com"), context));
  EXPECT_EQ(read_file(state_json),
            "{\n  \"conductor_url\": \"https://c.example/\",\n  \"user_email\": \"ann@example.com\"\n}");
  EXPECT_FALSE(std::filesystem::exists(state_tmp));
}

// The missing configuration folder is created, and a later save overwrites a file that doesn't
// parse without complaint.
TEST_F(SaveState, CreatesMissingFoldersAndReplacesAnUnreadableFile) {
  ASSERT_FALSE(std::filesystem::exists(config));
  ASSERT_TRUE(save_state(make("u", std::nullopt, std::nullopt), context));
  write_file(state_json, "not json at all");
  ASSERT_TRUE(save_state(make(std::nullopt, std::nullopt, "e"), context));
  EXPECT_EQ(read_file(state_json), "{\n  \"conductor_url\": null,\n  \"user_email\": \"e\"\n}");
}

// Each case places an obstacle for one step. The outermost message names that step with the
// temporary file's path, and the chain still holds the system's reason.
TEST_F(SaveState, FailuresNameTheStepAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string context_text;
  };
  const std::string old_text = "{\n  \"conductor_url\": \"old\",\n  \"user_email\": null\n}";
  const std::vector<Case> cases = {
      // the temporary file cannot be created
      {"write", [&] { std::filesystem::create_directories(state_tmp); }, "write " + state_tmp.string()},
      // state.json cannot be replaced: it is a folder with something inside
      {"rename",
       [&] {
         // The file is swapped for a non-empty folder, so renaming the temporary file over it
         // fails.
         std::filesystem::remove(state_json);
         write_file(state_json / "inside", "x");
       },
       "rename " + state_tmp.string()},
  };
  for (const auto& c : cases) {
    // Wiped each pass so the previous case's obstacle doesn't carry over.
    std::filesystem::remove_all(config);
    write_file(state_json, old_text);
    c.arrange();
    auto saved = save_state(make("new", std::nullopt, std::nullopt), context);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), c.context_text) << c.name;
    EXPECT_GT(saved.error().chain().size(), 1U) << c.name << ": the system's reason is kept underneath";
    // In the rename case state_json is a folder, so only the write case checks that the old text
    // survived.
    if (std::filesystem::is_regular_file(state_json)) {
      EXPECT_EQ(read_file(state_json), old_text) << c.name;
    }
  }
}

// Creating the configuration folder fails because its parent path is a plain file, and the error
// names the folder it tried to create.
TEST_F(SaveState, FolderThatCannotBeCreated) {
  // The configuration folder's parent is a plain file.
  write_file(root.path() / "config", "file");
  auto saved = save_state(Persisted{}, context);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "mkdir " + config.string());
}

TEST_F(SaveState, NoConfigurationFolder) {
  // The folder resolver itself fails, and its reason follows the "resolve app_config_dir: "
  // context.
  StateContext lost{[]() -> Result<std::filesystem::path> { return fail("no home"); }, store};
  auto saved = save_state(Persisted{}, lost);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "resolve app_config_dir: no home");
}

// A lone UTF-8 lead byte is refused while serialising, before any file is written, so the existing
// "{}" stays.
TEST_F(SaveState, TextThatIsNotUtf8IsRefusedBeforeTheFileIsTouched) {
  write_file(state_json, "{}");
  auto saved = save_state(make("bad \xc3", std::nullopt, std::nullopt), context);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "serialise state");
  EXPECT_EQ(read_file(state_json), "{}");
}

// save_current_state flattens the error chain into one text prefixed "failed to save state: ".
TEST_F(SaveState, CurrentStateErrorIsOneTextWithTheFailedStep) {
  AppData app(std::nullopt, make("u", std::nullopt, std::nullopt));
  std::filesystem::create_directories(state_tmp);
  auto saved = save_current_state(context, app);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "failed to save state: write " + state_tmp.string());
}

// Many commands saving at once: every state.json a reader ever sees is whole, and once they are
// done the file holds what memory holds.
TEST_F(SaveState, ConcurrentSavesNeverCorruptTheFile) {
  AppData app;
  // Saved once first so the file exists before the reader starts; otherwise the early reads would
  // count as missing.
  ASSERT_TRUE(save_current_state(context, app));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  // Only the reader thread touches bad, and it is read after the join.
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file(state_json);
      // The rename replaces the file in one step: it is never missing, never partial.
      if (!text) {
        bad.emplace_back("<missing>");
      } else if (!json::from_frame<Persisted>(*text)) {
        bad.push_back(*text);
      }
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  // Eight threads each run 40 commands, alternating between an address change and a token sync,
  // for 320 saves.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto r = (i % 2 == 0)
                     ? set_conductor_url(context, app, "https://c" + std::to_string(t) + "-" + std::to_string(i))
                     : set_auth_token(context, app, "tok", "u" + std::to_string(t) + "@" + std::to_string(i));
        ASSERT_TRUE(r) << r.error().to_string();
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GT(reads.load(), 0);
  // Once all writers are joined, the file must match memory's final record, so no earlier snapshot
  // may be written after a later one.
  EXPECT_EQ(read_file(state_json), state_file_text(app.persisted()));
  EXPECT_FALSE(std::filesystem::exists(state_tmp));
}

using LoadPersisted = StateFixture;

// A missing file gives the empty record and produces no log lines at all.
TEST_F(LoadPersisted, NoFileIsAFirstRunWithoutAWord) {
  LogCapture logs;
  EXPECT_EQ(load_persisted(context), Persisted{});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LoadPersisted, ReadsWhatSaveWrote) {
  const Persisted p = make("https://c.example/", std::nullopt, "ann@example.com");
  ASSERT_TRUE(save_state(p, context));
  EXPECT_EQ(load_persisted(context), p);
}

TEST_F(LoadPersisted, EmptyObjectOrArrayLoadsQuietly) {
  for (const char* text : {"{}", "[]"}) {
    write_file(state_json, text);
    LogCapture logs;
    EXPECT_EQ(load_persisted(context), Persisted{}) << text;
    EXPECT_TRUE(logs.lines().empty()) << text;
  }
}

// Any text the reader refuses gives the empty record and one WARN line naming the parse step and
// path, and the file is left untouched on disk.
TEST_F(LoadPersisted, UnreadableFileIsIgnoredWithTheWarningAndLeftOnDisk) {
  for (const char* text : {"", "null", "42", "{\"user_email\":1}", "{\"conductor_url\":\"a\"} trailing"}) {
    write_file(state_json, text);
    LogCapture logs;
    EXPECT_EQ(load_persisted(context), Persisted{}) << text;
    auto warned = logs.matching("WARN viewer_app_lib: couldn't load persisted state; starting fresh error=parse " +
                                state_json.string());
    EXPECT_EQ(warned.size(), 1U) << text;
    EXPECT_EQ(read_file(state_json), text);
  }
}

TEST_F(LoadPersisted, FileThatCannotBeReadIsIgnoredWithTheWarning) {
  // A folder at the file's path makes the read step fail, and the warning names that step instead
  // of parsing.
  std::filesystem::create_directories(state_json);  // a folder where the file should be
  LogCapture logs;
  EXPECT_EQ(load_persisted(context), Persisted{});
  EXPECT_EQ(logs.matching("couldn't load persisted state; starting fresh error=read " + state_json.string()).size(),
            1U);
}

TEST_F(LoadPersisted, NoConfigurationFolderIsIgnoredWithTheWarning) {
  // When the folder resolver fails, loading still yields an empty record and logs the resolver
  // step.
  StateContext lost{[]() -> Result<std::filesystem::path> { return fail("no home"); }, store};
  LogCapture logs;
  EXPECT_EQ(load_persisted(lost), Persisted{});
  EXPECT_EQ(logs.matching("couldn't load persisted state; starting fresh error=resolve app_config_dir").size(), 1U);
}

// XDG_CONFIG_HOME is used only when it is set, non-empty and absolute; otherwise the folder is
// HOME/.config, and the application identifier is appended in both cases.
TEST(AppConfigDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/x/cfg", "/home/ann", "/x/cfg/com.pellwick.viewer"},
      {std::nullopt, "/home/ann", "/home/ann/.config/com.pellwick.viewer"},
      {"", "/home/ann", "/home/ann/.config/com.pellwick.viewer"},
      {"relative/cfg", "/home/ann", "/home/ann/.config/com.pellwick.viewer"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = app_config_dir(app_identifier);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
  }
  EXPECT_EQ(app_identifier.size(), 19U);
}

// An empty HOME still yields an absolute path ending in .config and the identifier folder; only
// its shape is checked because the home folder then comes from outside the environment.
TEST(AppConfigDir, WithoutHomeFallsBackToTheUserDatabase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "");
  auto dir = app_config_dir(app_identifier);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "com.pellwick.viewer");
  EXPECT_EQ(dir->parent_path().filename(), ".config");
}

// The application's own context resolves its folder from XDG_CONFIG_HOME and keeps the settings in
// state.json inside it.
TEST(StateContextOfTheApplication, UsesXdgConfigHome) {
  TempDir root;
  ScopedEnv xdg("XDG_CONFIG_HOME", root.path().string());
  auto path = state_file_path(make_state_context());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root.path() / "com.pellwick.viewer" / "state.json");
}

}  // namespace
}  // namespace pv::viewer_app
