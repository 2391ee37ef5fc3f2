// The modules as the page reaches them: through the grant check of the application's table, with
// the fakes for the desktop, the dialogs and the opener, over a temporary tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins_test_router.h"
#include "plugins_test_support.h"
#include "plugins_update_support.h"
#include "pv/json/base64.h"
#include "pv/viewer_app/plugins/updater.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::plugins {
namespace {
using testing::CallResult;
using testing::PluginRouter;
using testing::TempTree;

// JSON-encodes a text, so paths are quoted and escaped before they are pasted into argument
// bodies.
std::string quoted(const std::string& s) { return json::to_json(s); }

// Each test gets a router over fake dialogs and opener, an environment map and a temporary tree.
// router is declared last because members are initialized in declaration order, and its
// initializer calls services(), which copies dialogs and opener and captures this. Declared
// earlier, it would copy null fakes.
class Modules : public ::testing::Test {
 protected:
  Modules() : router(services()) {}
  // Builds a fresh set of services on each call, so a test can change one field and build a second
  // router, as DialogAndOpenerArgumentErrors does.
  PluginServices services() {
    PluginServices s;
    s.dialogs = dialogs;
    s.opener = opener;
    // Looks names up in env at call time, so entries a test adds after construction, such as
    // XDG_CONFIG_HOME, are still seen.
    s.paths.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // No home comes from the password database, so the home folder comes from HOME alone.
    s.paths.passwd_home = [] { return std::optional<std::string>(); };
    s.paths.executable_dir = [] { return std::optional<std::string>("/opt/pv"); };
    s.paths.identifier = "com.pellwick.viewer";
    // The temporary folder is named from this id, ending in -4242 in PathFoldersAndTexts.
    s.paths.user_id = 4242;
    // Counts every attempt, failed ones too, and fails with relaunch_error whenever one is set.
    s.relaunch = [this]() -> Result<void> {
      ++relaunches;
      if (relaunch_error) return fail(*relaunch_error);
      return {};
    };
    return s;
  }
  // On an answer that is not bytes, this records a non-fatal failure and returns an empty vector.
  // In the copy loop that empty vector ends the loop rather than leaving it spinning.
  static std::vector<std::uint8_t> bytes_of(const CallResult& r) {
    auto b = shell::read_bytes_answer(r.value);
    EXPECT_TRUE(b) << "not a bytes answer: " << r.value.substr(0, 80);
    return b.value_or(std::vector<std::uint8_t>{});
  }
  // An absolute path under the tree, quoted for a JSON body.
  std::string p(const std::string& rel) const { return quoted(tree.str(rel)); }

  TempTree tree;
  std::map<std::string, std::string> env{{"HOME", "/home/ann"}};
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  int relaunches = 0;
  std::optional<std::string> relaunch_error;
  PluginRouter router;
};

TEST_F(Modules, GrantCheckComesFirst) {
  struct Case {
    std::string id;
    std::string window;
    std::string error;  // empty: allowed (the command's own answer follows)
  } const cases[] = {
      {"plugin:window|set_fullscreen", "main", ""},
      {"plugin:window|maximize", "main", ""},
      {"plugin:window|minimize", "main", "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:window|close", "main", "Command plugin:window|close not allowed by ACL"},
      {"plugin:fs|watch", "main", "Command plugin:fs|watch not allowed by ACL"},
      {"plugin:opener|open_path", "main", "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|maximize", "second", "Command plugin:window|maximize not allowed by ACL"},
      {"plugin:fs|exists", "second", "Command plugin:fs|exists not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // Every case sends the same body, holding the label, value and path that the allowed commands
    // need, so only the command and the window differ between cases.
    auto r = router.call(c.id, R"({"label":"main","value":true,"path":"/"})", c.window);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.id << ": " << r.value;
    } else {
      EXPECT_FALSE(r.ok) << c.id;
      EXPECT_EQ(r.value, c.error);
    }
  }
  // Only the two granted window calls reached the fake desktop; the refused ones stopped before
  // their command ran.
  EXPECT_EQ(router.desktop.main.calls, (std::vector<std::string>{"set_fullscreen(true)", "maximize"}))
      << "refused calls did nothing";
  // A granted key with no command behind it is reported as not found, which is a different error
  // from an ACL refusal.
  auto scope_key = router.call("plugin:fs|scope-app-index");
  EXPECT_FALSE(scope_key.ok);
  EXPECT_EQ(scope_key.value, "Command plugin:fs|scope-app-index not found") << "a granted key that names no command";
}

TEST_F(Modules, FsBinaryRoundTripThroughHandles) {
  // 3 × 65,536 + 17 = 196,625 bytes: three full chunks and one of 17.
  const auto data = testing::pattern_bytes(3 * 65536 + 17);
  auto w = router.call_bytes("plugin:fs|write_file", data, R"({"path":)" + p("dir/.hidden/blob.bin") + "}");
  // write_file does not create missing folders, and its error names the full path.
  ASSERT_FALSE(w.ok) << "the folder does not exist yet";
  EXPECT_NE(w.value.find(tree.str("dir/.hidden/blob.bin")), std::string::npos) << w.value;
  ASSERT_TRUE(router.call("plugin:fs|mkdir", R"({"path":)" + p("dir/.hidden") + R"(,"options":{"recursive":true}})").ok);
  w = router.call_bytes("plugin:fs|write_file", data, R"({"path":)" + p("dir/.hidden/blob.bin") + "}");
  ASSERT_TRUE(w.ok) << w.value;
  // A successful write answers JSON null.
  EXPECT_EQ(w.value, "null");
  EXPECT_EQ(bytes_of(router.call("plugin:fs|read_file", R"({"path":)" + p("dir/.hidden/blob.bin") + "}")), data);

  // Copied through a handle pair in 64 KiB chunks, the last one short.
  auto in = router.call("plugin:fs|open", R"({"path":)" + p("dir/.hidden/blob.bin") + R"(,"options":{"read":true}})");
  // truncate together with create gives an empty copy.bin even if an earlier run had left one.
  auto out = router.call("plugin:fs|open", R"({"path":)" + p("copy.bin") +
                                               R"(,"options":{"write":true,"create":true,"truncate":true}})");
  ASSERT_TRUE(in.ok && out.ok) << in.value << out.value;
  std::size_t chunks = 0;
  while (true) {
    // A read of 65,536 returns at most that many bytes, and an empty answer means the end of the
    // file.
    auto r = router.call("plugin:fs|read", R"({"rid":)" + in.value + R"(,"len":65536})");
    ASSERT_TRUE(r.ok) << r.value;
    auto chunk = bytes_of(r);
    if (chunk.empty()) break;
    ++chunks;
    // Header values arrive as texts, as the page's bridge sends them.
    auto wr = router.call_bytes("plugin:fs|write", chunk, R"({"rid":")" + out.value + R"("})");
    ASSERT_TRUE(wr.ok) << wr.value;
    // Each write answers the count it wrote as a JSON number.
    EXPECT_EQ(wr.value, std::to_string(chunk.size()));
  }
  // Four chunks: three of 65,536 and the 17-byte remainder.
  EXPECT_EQ(chunks, 4U);
  // A partial read after seeking from the end.
  auto pos = router.call("plugin:fs|seek", R"({"rid":)" + in.value + R"(,"offset":-20,"whence":2})");
  ASSERT_TRUE(pos.ok) << pos.value;
  EXPECT_EQ(pos.value, std::to_string(data.size() - 20));
  EXPECT_EQ(bytes_of(router.call("plugin:fs|read", R"({"rid":)" + in.value + R"(,"len":8})")),
            std::vector<std::uint8_t>(data.end() - 20, data.end() - 12));

  for (const auto& rid : {in.value, out.value}) {
    auto closed = router.call("plugin:resources|close", R"({"rid":)" + rid + "}");
    ASSERT_TRUE(closed.ok) << closed.value;
  }
  // Closing both handles through the resources module empties the router's resource table.
  EXPECT_EQ(router.resources().size(), 0U);
  EXPECT_EQ(tree.read("copy.bin"), std::string(data.begin(), data.end()));

  auto again = router.call("plugin:fs|open", R"({"path":)" + p("copy.bin") + "}");
  ASSERT_TRUE(again.ok) << "no access flag opens for reading";
  EXPECT_EQ(bytes_of(router.call("plugin:fs|read", R"({"rid":)" + again.value + R"(,"len":3})")),
            std::vector<std::uint8_t>(data.begin(), data.begin() + 3));
  // After close, fs commands call the rid an unknown file handle, while resources|close calls it
  // an unknown resource id. A bad whence or a missing key names both the argument and the command.
  struct Refused {
    std::string id;
    std::string args;
    std::string error;
  } const refused[] = {
      {"plugin:fs|read", R"({"rid":)" + in.value + R"(,"len":4})", "unknown file handle " + in.value},
      {"plugin:fs|seek", R"({"rid":999,"offset":0,"whence":0})", "unknown file handle 999"},
      {"plugin:resources|close", R"({"rid":)" + out.value + "}", "unknown resource id " + out.value},
      {"plugin:fs|seek", R"({"rid":)" + again.value + R"(,"offset":0,"whence":7})",
       "invalid args `whence` for command `seek`: expected 0 (start), 1 (current) or 2 (end)"},
      {"plugin:fs|read", R"({"len":4})", "invalid args `rid` for command `read`: command read missing required key rid"},
      // The handle is looked up before the keys after it are read.
      {"plugin:fs|read", R"({"rid":999})", "unknown file handle 999"},
      {"plugin:fs|read", R"({"rid":)" + again.value + "}",
       "invalid args `len` for command `read`: command read missing required key len"},
  };
  for (const auto& r : refused) {
    auto got = router.call(r.id, r.args);
    EXPECT_FALSE(got.ok) << r.id << r.args;
    EXPECT_EQ(got.value, r.error);
  }
  // write_file takes its data only from the binary body, so a JSON data field is refused.
  auto json_write = router.call("plugin:fs|write_file", R"({"path":)" + p("x") + R"(,"data":[1,2,3]})");
  EXPECT_FALSE(json_write.ok);
  EXPECT_EQ(json_write.value, "command write_file takes its bytes as the call's body");
}

TEST_F(Modules, FsTreeCommandsAndTexts) {
  // write_text_file takes its text in the JSON body, unlike write_file.
  ASSERT_TRUE(router.call("plugin:fs|write_text_file", R"({"path":)" + p("a.txt") + R"(,"data":"one\n"})").ok);
  // The options arrive as JSON inside a string, as a header would carry them, and are parsed into
  // append.
  ASSERT_TRUE(router.call_bytes("plugin:fs|write_file", {'x', 'y'},
                                R"({"path":)" + p("a.bin") + R"(,"options":"{\"append\":true}"})")
                  .ok);
  ASSERT_TRUE(router.call_bytes("plugin:fs|write_file", {'z'}, R"({"path":)" + p("a.bin") + R"(,"options":"{\"append\":true}"})").ok);
  EXPECT_EQ(tree.read("a.bin"), "xyz") << "options given as a header text";
  // The text undefined counts as no options, so this write truncates and a.bin holds only w.
  ASSERT_TRUE(router.call_bytes("plugin:fs|write_file", {'w'}, R"({"path":)" + p("a.bin") + R"(,"options":"undefined"})").ok);
  EXPECT_EQ(tree.read("a.bin"), "w") << "options left undefined by the page";
  ASSERT_TRUE(router.call("plugin:fs|write_text_file",
                          R"({"path":)" + p("a.txt") + R"(,"data":"two\n","options":{"append":true}})")
                  .ok);
  // Eight bytes of text, which matches the size that stat reports below.
  EXPECT_EQ(router.call("plugin:fs|read_text_file", R"({"path":)" + p("a.txt") + "}").value, R"("one\ntwo\n")");
  // Answers a resource id. Each _next call then gives one line as a JSON string, and null after
  // the last line.
  auto lines = router.call("plugin:fs|read_text_file_lines", R"({"path":)" + p("a.txt") + "}");
  ASSERT_TRUE(lines.ok);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(router.call("plugin:fs|read_text_file_lines_next", R"({"rid":)" + lines.value + "}").value);
  EXPECT_EQ(got, (std::vector<std::string>{R"("one")", R"("two")", "null"}));

  EXPECT_EQ(router.call("plugin:fs|exists", R"({"path":)" + p("a.txt") + "}").value, "true");
  EXPECT_EQ(router.call("plugin:fs|exists", R"({"path":)" + p("nope") + "}").value, "false");
  auto st = router.call("plugin:fs|stat", R"({"path":)" + p("a.txt") + "}");
  ASSERT_TRUE(st.ok);
  auto info = json::parse(st.value, json::DuplicateKeys::last_wins);
  EXPECT_EQ(info->find("size")->as_u64(), 8U);
  EXPECT_TRUE(info->find("isFile")->as_bool());
  // mtime may come back signed or unsigned; the test checks only that it is an integer.
  EXPECT_TRUE(info->find("mtime")->kind() == json::Value::Kind::signed_int ||
              info->find("mtime")->kind() == json::Value::Kind::unsigned_int);

  ASSERT_TRUE(router.call("plugin:fs|copy_file", R"({"fromPath":)" + p("a.txt") + R"(,"toPath":)" + p(".b.txt") + "}").ok);
  // A rename into a folder that does not exist fails; after mkdir the same rename succeeds.
  ASSERT_TRUE(router.call("plugin:fs|rename", R"({"oldPath":)" + p(".b.txt") + R"(,"newPath":)" + p("sub.d/.c") + "}").ok ==
              false);
  ASSERT_TRUE(router.call("plugin:fs|mkdir", R"({"path":)" + p("sub.d") + "}").ok);
  ASSERT_TRUE(router.call("plugin:fs|rename", R"({"oldPath":)" + p(".b.txt") + R"(,"newPath":)" + p("sub.d/.c") + "}").ok);
  auto dir = router.call("plugin:fs|read_dir", R"({"path":)" + p("sub.d") + "}");
  // read_dir answers a name and three type flags for each entry; the renamed dot file is the only
  // entry.
  EXPECT_EQ(dir.value, R"([{"name":".c","isDirectory":false,"isFile":true,"isSymlink":false}])");
  auto not_empty = router.call("plugin:fs|remove", R"({"path":)" + p("sub.d") + "}");
  EXPECT_FALSE(not_empty.ok);
  EXPECT_EQ(not_empty.value, "remove " + tree.str("sub.d") + ": Directory not empty");
  EXPECT_TRUE(router.call("plugin:fs|remove", R"({"path":)" + p("sub.d") + R"(,"options":{"recursive":true}})").ok);
  EXPECT_EQ(router.call("plugin:fs|exists", R"({"path":)" + p("sub.d") + "}").value, "false");
  // A wrong type inside options names both the argument and the field.
  auto bad_option = router.call("plugin:fs|mkdir", R"({"path":)" + p("q") + R"(,"options":{"recursive":"yes"}})");
  EXPECT_FALSE(bad_option.ok);
  EXPECT_TRUE(bad_option.value.starts_with("invalid args `options` for command `mkdir`: field `recursive`:")) << bad_option.value;
}

TEST_F(Modules, FsScopeRefusesOutsidePaths) {
  // A narrower scope than the application's "**": only the tree, not its "private" folder.
  router.set_scope("fs", shell::Scope{{json::Value(json::Object{{"path", tree.str() + "/**"}})},
                                      {json::Value(json::Object{{"path", tree.str() + "/private/**"}})}});
  // The first scope list allows and the second denies, so a path under private matches both and is
  // refused.
  tree.write("ok.txt", "fine");
  tree.write("private/key", "secret");
  EXPECT_EQ(router.call("plugin:fs|read_text_file", R"({"path":)" + p("ok.txt") + "}").value, R"("fine")");
  // The last path starts in the tree but climbs back into private through .., and it is refused
  // like the direct path. ../elsewhere leaves the tree altogether.
  const std::string outside[] = {tree.str("private/key"), tree.str("../elsewhere"), "/etc/hostname",
                                 tree.str("ok.txt/../private/key")};
  for (const auto& path : outside) {
    // Each of the four commands checks the path before doing anything else, and its error echoes
    // the path as sent.
    for (const std::string id : {"plugin:fs|read_text_file", "plugin:fs|exists", "plugin:fs|remove", "plugin:fs|open"}) {
      auto r = router.call(id, R"({"path":)" + quoted(path) + "}");
      EXPECT_FALSE(r.ok) << id << " " << path;
      EXPECT_EQ(r.value, "forbidden path: " + path);
    }
  }
  // Writes are checked against the scope too, with the same message.
  auto w = router.call_bytes("plugin:fs|write_file", {1, 2}, R"({"path":"/etc/pv-should-not-exist"})");
  EXPECT_EQ(w.value, "forbidden path: /etc/pv-should-not-exist");
  // copy_file checks its destination as well as its source.
  auto copy = router.call("plugin:fs|copy_file", R"({"fromPath":)" + p("ok.txt") + R"(,"toPath":)" + p("private/x") + "}");
  EXPECT_EQ(copy.value, "forbidden path: " + tree.str("private/x"));
  // The refused remove calls left the denied file as it was.
  EXPECT_EQ(tree.read("private/key"), "secret");
  // A relative path is refused with its own message, not as forbidden.
  auto relative = router.call("plugin:fs|exists", R"({"path":"relative/x"})");
  EXPECT_EQ(relative.value, "path must be absolute: relative/x");
}

TEST_F(Modules, PathFoldersAndTexts) {
  // A user-dirs file in the fake XDG_CONFIG_HOME names the download folder with $HOME in it, and
  // $HOME is expanded from the env map to /home/ann.
  tree.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Stahovani\"\n");
  env["XDG_CONFIG_HOME"] = tree.str("cfg");
  // The data folder answers are XDG_DATA_HOME joined with the identifier.
  env["XDG_DATA_HOME"] = "/x/data";
  // TMPDIR points at the tree, so the temporary folder is made inside it, where its mode can be
  // checked.
  env["TMPDIR"] = tree.str();
  struct Case {
    std::string args;
    std::string result;
  } const cases[] = {
      {R"({"directory":14})", R"("/x/data/com.pellwick.viewer")"},
      {R"({"directory":14,"path":"transfers.json"})", R"("/x/data/com.pellwick.viewer/transfers.json")"},
      {R"({"directory":7,"path":null})", R"("/home/ann/Stahovani")"},
      {R"({"directory":12})", quoted(tree.str("pellwick-4242"))},
      {R"({"directory":21})", R"("/home/ann")"},
      {R"({"directory":18})", R"("/home/ann/Desktop")"},
      {R"({"directory":6})", R"("/home/ann/Documents")"},
  };
  // Desktop and Documents are not in the user-dirs file, so their answers are HOME joined with
  // those folder names.
  for (const auto& c : cases) {
    auto r = router.call("plugin:path|resolve_directory", c.args);
    EXPECT_TRUE(r.ok) << c.args << ": " << r.value;
    EXPECT_EQ(r.value, c.result) << c.args;
  }
  // The temporary folder is handed out made, and this user's alone.
  struct stat st {};
  // lstat checks the folder entry itself, and its permission bits must be exactly 0700.
  ASSERT_EQ(::lstat(tree.str("pellwick-4242").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(router.call("plugin:path|resolve_directory", R"({"directory":99})").value,
            "invalid args `directory` for command `resolve_directory`: unknown folder number 99");
  // join drops a before ../b.txt, which leaves the first folder joined with b.txt.
  EXPECT_EQ(router.call("plugin:path|join", R"({"paths":["/tmp/remote-clipboard","a","../b.txt"]})").value,
            R"("/tmp/remote-clipboard/b.txt")");
  // basename strips the extension it is given, and extname answers the extension without its dot.
  EXPECT_EQ(router.call("plugin:path|basename", R"({"path":"/a/b.zip","ext":".zip"})").value, R"("b")");
  EXPECT_EQ(router.call("plugin:path|extname", R"({"path":"/a/b.zip"})").value, R"("zip")");
  EXPECT_EQ(router.call("plugin:path|is_absolute", R"({"path":"a"})").value, "false");
  // The root has no parent, and that error comes back as the command's text.
  EXPECT_EQ(router.call("plugin:path|dirname", R"({"path":"/"})").value, "Couldn't get the parent directory");
  // resolve appends y/./z/.. to the absolute /x, dropping the . and the z/.. pair.
  EXPECT_EQ(router.call("plugin:path|resolve", R"({"paths":["/x","y/./z/.."]})").value, R"("/x/y")");
  EXPECT_EQ(router.call("plugin:path|basename", R"({"ext":".zip"})").value,
            "invalid args `path` for command `basename`: command basename missing required key path");
  // Path texts come in a JSON body only: the headers of a binary call are not read.
  EXPECT_EQ(router.call_bytes("plugin:path|normalize", {'x'}, R"({"path":"/a"})").value,
            "invalid args `path` for command `normalize`: command normalize expected a JSON object holding key path but "
            "was sent raw bytes");
}

TEST_F(Modules, DialogsAnswerThroughTheFake) {
  // answer_next queues what the fake answers for the next dialog, and save answers the first path
  // as a single string.
  dialogs->answer_next(std::vector<std::string>{"/home/ann/shot.png"});
  auto saved = router.call("plugin:dialog|save", R"({"options":{"title":"Save Windows installer bundle",
      "defaultPath":"pellwick-host-windows.zip","filters":[{"name":"Installer bundle","extensions":["zip"]}]}})");
  EXPECT_EQ(saved.value, R"("/home/ann/shot.png")");
  dialogs->answer_next(std::nullopt);
  EXPECT_EQ(router.call("plugin:dialog|save", "{}").value, "null") << "cancelled";
  dialogs->answer_next(std::vector<std::string>{"/a", "/b"});
  // open with multiple answers the whole list as an array; with directory and no multiple it
  // answers one string.
  EXPECT_EQ(router.call("plugin:dialog|open", R"({"options":{"multiple":true}})").value, R"(["/a","/b"])");
  dialogs->answer_next(std::vector<std::string>{"/a"});
  EXPECT_EQ(router.call("plugin:dialog|open", R"({"options":{"directory":true}})").value, R"("/a")");
  // message answers null.
  EXPECT_EQ(router.call("plugin:dialog|message", R"({"message":"Done","options":{"kind":"warning"}})").value, "null");
  // An unknown kind fails while the arguments are read, so no dialog is recorded for it.
  auto bad = router.call("plugin:dialog|message", R"({"message":"x","options":{"kind":"loud"}})");
  EXPECT_FALSE(bad.ok);

  const auto shown = dialogs->shown();
  // Five shown: two saves, two opens and one message. The refused message added nothing.
  ASSERT_EQ(shown.size(), 5U);
  // The first save's options reach the fake as given, with defaultPath unchanged and not joined to
  // any folder.
  EXPECT_EQ(shown[0].file.title, "Save Windows installer bundle");
  EXPECT_EQ(shown[0].file.default_path, "pellwick-host-windows.zip");
  ASSERT_EQ(shown[0].file.filters.size(), 1U);
  EXPECT_EQ(shown[0].file.filters[0].extensions, std::vector<std::string>{"zip"});
  EXPECT_TRUE(shown[3].file.directory);
  EXPECT_EQ(shown[4].message.kind, MessageKind::warning);
}

// Argument errors of the dialog and opener modules: the first failing key in reading order names
// the error, and without dialogs every dialog command is refused before its arguments are read.
TEST_F(Modules, DialogAndOpenerArgumentErrors) {
  // A second router over the same services but without dialogs. options 7 is invalid, yet the
  // missing dialogs are reported first.
  auto no_dialogs = services();
  no_dialogs.dialogs = nullptr;
  PluginRouter without(std::move(no_dialogs));
  for (const char* call : {"plugin:dialog|save", "plugin:dialog|open", "plugin:dialog|message"}) {
    EXPECT_EQ(without.call(call, R"({"options":7})").value, "dialogs are not available") << call;
  }

  // The cases show the reading order. Types of options fields are checked before the required
  // message key, and a missing message is reported before a bad kind value. title is read before
  // okLabel and defaultPath before filters. For save, the error names multiple, not the integer
  // directory. For reveal_item_in_dir, paths is used when present even alongside path, so an empty
  // list fails although path is given.
  struct Case {
    std::string command;
    std::string body;
    std::string error;
  } const cases[] = {
      {"dialog|message", R"({"options":{"kind":3}})",
       "invalid args `options` for command `message`: field `kind`: invalid type: integer `3`, expected a string"},
      {"dialog|message", R"({"options":{"title":1,"okLabel":2}})",
       "invalid args `options` for command `message`: field `title`: invalid type: integer `1`, expected a string"},
      {"dialog|message", R"({"options":{"kind":"loud"}})",
       "invalid args `message` for command `message`: command message missing required key message"},
      {"dialog|message", R"({"message":"x","options":{"kind":"loud"}})",
       "invalid args `options` for command `message`: field `kind`: expected info, warning or error"},
      {"dialog|message", R"({"message":"x","options":[]})",
       "invalid args `options` for command `message`: invalid type: sequence, expected an object"},
      {"dialog|save", R"({"options":{"directory":1,"multiple":2,"filters":3}})",
       "invalid args `options` for command `save`: field `multiple`: invalid type: integer `2`, expected a boolean"},
      {"dialog|save", R"({"options":{"defaultPath":5,"filters":3}})",
       "invalid args `options` for command `save`: field `defaultPath`: invalid type: integer `5`, expected a string"},
      {"dialog|open", R"({"options":{"filters":3}})",
       "invalid args `options` for command `open`: field `filters`: expected a list"},
      {"dialog|open", R"({"options":{"filters":[{"name":"a"}]}})",
       "invalid args `options` for command `open`: field `filters`: each filter is {name, extensions}"},
      {"dialog|open", R"({"options":{"filters":[{"name":"a","extensions":[1]}]}})",
       "invalid args `options` for command `open`: field `filters`: an extension is not a text"},
      {"opener|open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"opener|open_url", R"({"url":5})",
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"opener|reveal_item_in_dir", "{}",
       "invalid args `path` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key path"},
      {"opener|reveal_item_in_dir", R"({"paths":[],"path":"/a"})",
       "invalid args `paths` for command `reveal_item_in_dir`: no path given"},
      {"opener|reveal_item_in_dir", R"({"paths":"/a"})",
       "invalid args `paths` for command `reveal_item_in_dir`: invalid type: string \"/a\", expected a sequence"},
      {"opener|reveal_item_in_dir", R"({"path":["/a"]})",
       "invalid args `path` for command `reveal_item_in_dir`: invalid type: sequence, expected a string"},
  };
  // This router still has its dialogs, so each error comes from reading the arguments.
  for (const auto& c : cases) {
    auto r = router.call("plugin:" + c.command, c.body);
    EXPECT_FALSE(r.ok) << c.command << " " << c.body;
    EXPECT_EQ(r.value, c.error) << c.command << " " << c.body;
  }
  // No case reached a dialog or the opener.
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_TRUE(opener->revealed().empty());
}

TEST_F(Modules, OpenerScopeTable) {
  // Only the http, https, mailto and tel cases are expected to open. The rest must fail with an
  // error naming the URL.
  struct Case {
    std::string url;
    bool opened;
  } const cases[] = {
      {"https://pellwick.example/legal/privacy", true}, {"http://127.0.0.1:8080/", true},
      {"mailto:help@pellwick.example", true},           {"tel:+420777000111", true},
      {"file:///etc/passwd", false},                    {"javascript:alert(1)", false},
      {"pellwick://open", false},                       {"smb://server/share", false},
  };
  for (const auto& c : cases) {
    auto r = router.call("plugin:opener|open_url", R"({"url":)" + quoted(c.url) + "}");
    EXPECT_EQ(r.ok, c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(r.value, "Not allowed to open url " + c.url);
    }
  }
  // The opener saw exactly the allowed URLs, in call order.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://pellwick.example/legal/privacy", "http://127.0.0.1:8080/",
                                                        "mailto:help@pellwick.example", "tel:+420777000111"}));
  // reveal_item_in_dir takes either a paths list or a single path, and both reach the opener as a
  // list.
  ASSERT_TRUE(router.call("plugin:opener|reveal_item_in_dir", R"({"paths":["/home/ann/Downloads/x.zip"]})").ok);
  ASSERT_TRUE(router.call("plugin:opener|reveal_item_in_dir", R"({"path":"/home/ann/y.zip"})").ok);
  EXPECT_EQ(opener->revealed(), (std::vector<std::vector<std::string>>{{"/home/ann/Downloads/x.zip"}, {"/home/ann/y.zip"}}));
  // An opener failure is passed back unchanged as the command's error text.
  opener->fail_with("open https://x: no handler");
  EXPECT_EQ(router.call("plugin:opener|open_url", R"({"url":"https://x"})").value, "open https://x: no handler");
}

TEST_F(Modules, ProcessAppEventWindowAndUnsupported) {
  EXPECT_EQ(router.call("plugin:app|version").value, R"("0.7.1")");
  EXPECT_EQ(router.call("plugin:app|name").value, R"("Pellwick Viewer")");
  EXPECT_EQ(router.call("plugin:app|identifier").value, R"("com.pellwick.viewer")");
  EXPECT_EQ(router.call("plugin:app|shell_version").value, R"("2.50.4")");
  EXPECT_EQ(router.call("plugin:app|bundle_type").value, "null");
  // register_listener is accepted and answers null.
  EXPECT_EQ(router.call("plugin:app|register_listener", R"({"event":"back-button","handler":3})").value, "null");

  // The page listens (the shell's own listen), then emits through the event module.
  ASSERT_TRUE(router.call("plugin:event|listen", R"({"event":"transfer-done","target":{"kind":"Any"},"handler":41})").ok);
  ASSERT_TRUE(router.call("plugin:event|listen", R"({"event":"ping","target":{"kind":"Any"},"handler":42})").ok);
  // Delivered to handler 41 as that event's payload.
  ASSERT_TRUE(router.call("plugin:event|emit", R"({"event":"transfer-done","payload":{"id":7,"ok":true}})").ok);
  // emit_to takes its target either as a plain label or as a kind and label object, and both forms
  // reach handler 42. The payload is null in this call and left out in the next.
  ASSERT_TRUE(router.call("plugin:event|emit_to", R"({"target":"main","event":"ping","payload":null})").ok);
  ASSERT_TRUE(router.call("plugin:event|emit_to", R"({"target":{"kind":"Window","label":"main"},"event":"ping"})").ok);
  // The space and the ! are outside the allowed characters.
  auto bad_name = router.call("plugin:event|emit", R"({"event":"bad name!"})");
  EXPECT_EQ(bad_name.value, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  auto bad_target = router.call("plugin:event|emit_to", R"({"target":{"kind":"Nowhere"},"event":"ping"})");
  EXPECT_TRUE(bad_target.value.starts_with("invalid args `target` for command `emit_to`: unknown variant `Nowhere`"))
      << bad_target.value;
  EXPECT_EQ(router.delivered(41, "payload"),
            std::vector<json::Value>{*json::parse(R"({"id":7,"ok":true})", json::DuplicateKeys::last_wins)});
  // Two deliveries to handler 42, one for each emit_to, both with a null payload.
  EXPECT_EQ(router.delivered(42, "payload"), (std::vector<json::Value>{json::Value(), json::Value()}));

  EXPECT_EQ(router.call("plugin:window|inner_size", R"({"label":"main"})").value, R"({"width":2560,"height":1600})");
  EXPECT_EQ(router.call("plugin:window|theme", R"({"label":"main"})").value, R"("dark")");
  EXPECT_EQ(router.call("plugin:window|scale_factor").value, "2.0");
  EXPECT_EQ(router.call("plugin:window|is_fullscreen", R"({"label":"main"})").value, "false");
  EXPECT_EQ(router.call("plugin:window|current_monitor", R"({"label":"main"})").value,
            R"({"name":"DP-1","size":{"width":3840,"height":2160},"position":{"x":0,"y":0},"scaleFactor":2.0,)"
            R"("workArea":{"size":{"width":3840,"height":2100},"position":{"x":0,"y":60}}})");
  // The point has x = -5, left of the monitor at 0,0, so no monitor is found.
  EXPECT_EQ(router.call("plugin:window|monitor_from_point", R"({"x":-5,"y":0})").value, "null");
  // An unknown window label is an error that names the label.
  EXPECT_EQ(router.call("plugin:window|is_maximized", R"({"label":"elsewhere"})").value, "window not found: elsewhere");
  // Each toggle flips the state the fake reports, so the first call maximizes and the second
  // unmaximizes.
  ASSERT_TRUE(router.call("plugin:window|internal_toggle_maximize", R"({"label":"main"})").ok);
  ASSERT_TRUE(router.call("plugin:window|internal_toggle_maximize", R"({"label":"main"})").ok);
  EXPECT_EQ(router.desktop.main.calls, (std::vector<std::string>{"maximize", "unmaximize"}));
  EXPECT_EQ(router.call("plugin:webview|get_all_webviews").value, R"([{"windowLabel":"main","label":"main"}])");

  // These modules answer every command with the same unsupported text.
  for (const std::string id : {"plugin:image|new", "plugin:menu|new", "plugin:tray|new"}) {
    auto r = router.call(id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, id + " is not supported on this platform");
  }

  // Arguments that are not a record never reach the command: an array once ended the application
  // with its default code.
  for (const std::string args : {"[]", "null", "3", R"("x")", "[3]"}) {
    // Only a JSON object reaches exit. Other kinds fail while the arguments are read, and no exit
    // code is recorded.
    auto refused = router.call("plugin:process|exit", args);
    EXPECT_FALSE(refused.ok) << args;
    EXPECT_TRUE(refused.value.starts_with("invalid args for command plugin:process|exit: invalid type: "))
        << refused.value;
  }
  EXPECT_TRUE(router.desktop.exit_codes.empty());
  // exit records code 3 with the fake desktop and answers null.
  EXPECT_EQ(router.call("plugin:process|exit", R"({"code":3})").value, "null");
  relaunch_error = "restart: no executable";
  // A failed relaunch is answered with its error text.
  EXPECT_EQ(router.call("plugin:process|restart").value, "restart: no executable");
  EXPECT_EQ(router.desktop.exit_codes, std::vector<int>{3}) << "a failed restart does not end the application";
  relaunch_error.reset();
  // A successful restart relaunches and then exits with code 0. relaunches counts both attempts,
  // the failed one included.
  EXPECT_TRUE(router.call("plugin:process|restart").ok);
  EXPECT_EQ(relaunches, 2);
  EXPECT_EQ(router.desktop.exit_codes, (std::vector<int>{3, 0}));
}

TEST_F(Modules, UpdaterThroughTheBridge) {
  // The key signs packages, and the loopback server serves the manifest and the package.
  testing::MinisignTestKey key;
  testing::LoopbackHttp server;
  const std::string package(700'000, 'u');
  // The target and arch text used by both the manifest route and its platforms key.
  const std::string platform = std::string(update_target()) + "-" + std::string(update_arch());
  // Serves a manifest for 0.8.0 whose only platform entry points at /pkg with the given signature,
  // and serves the 700,000-byte package at /pkg.
  auto serve = [&](const std::string& signature) {
    server.route("/api/v1/updates/viewer/" + platform + ".json",
                 {200, R"({"version":"0.8.0","notes":"Notes","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                           platform + R"(":{"url":")" + server.origin() + R"(/pkg","signature":")" + signature +
                           R"("}}})"});
    server.route("/pkg", {200, package});
  };
  // Without updater settings, check fails.
  auto check = router.call("plugin:updater|check");
  EXPECT_EQ(check.value, "the updater has no settings");
  // {{target}} and {{arch}} in the endpoint are expected to expand to the platform text, which
  // reaches the route that serve sets up.
  router.set_settings("updater",
                      json::Value(json::Object{
                          {"endpoints", json::Array{server.origin() + "/api/v1/updates/viewer/{{target}}-{{arch}}.json"}},
                          {"pubkey", key.setting()}}));

  serve(key.sign_for_manifest(package));
  check = router.call("plugin:updater|check");
  ASSERT_TRUE(check.ok) << check.value;
  auto offer = json::parse(check.value, json::DuplicateKeys::last_wins);
  ASSERT_TRUE(offer && offer->is_object()) << check.value;
  EXPECT_EQ(offer->find("version")->as_string(), "0.8.0");
  EXPECT_EQ(offer->find("currentVersion")->as_string(), "0.7.1");
  EXPECT_EQ(offer->find("body")->as_string(), "Notes");
  EXPECT_TRUE(offer->find("rawJson")->is_object());
  // The offer's resource id names this update in the calls that follow.
  const std::string rid = std::to_string(offer->find("rid")->as_u64());

  // install is refused before a download.
  auto early = router.call("plugin:updater|install", R"({"rid":)" + rid + "}");
  EXPECT_EQ(early.value, "update 0.8.0 has not been downloaded");
  // Downloads through channel 7 and then refuses to install; the events checked below show the
  // download ran.
  auto installed = router.call("plugin:updater|download_and_install", R"({"rid":)" + rid + R"(,"onEvent":"__CHANNEL__:7"})");
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.value, "updates are installed by the system's package manager");
  const auto messages = router.delivered(7, "message");
  ASSERT_GE(messages.size(), 3U);
  // Started carries the package length, then come Progress chunks that sum to that length, then
  // Finished.
  EXPECT_EQ(messages.front(), *json::parse(R"({"event":"Started","data":{"contentLength":700000}})"));
  EXPECT_EQ(messages.back(), *json::parse(R"({"event":"Finished"})"));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].find("event")->as_string(), "Progress");
    total += messages[i].find("data")->find("chunkLength")->as_u64();
  }
  EXPECT_EQ(total, package.size());
  // After the download, install fails for the package-manager reason rather than "not downloaded",
  // so the download was kept for this rid.
  EXPECT_EQ(router.call("plugin:updater|install", R"({"rid":)" + rid + "}").value,
            "updates are installed by the system's package manager");

  // A package that does not match its signature: refused, and no "Finished".
  serve(key.sign_for_manifest("another package"));
  check = router.call("plugin:updater|check");
  const std::string rid2 = std::to_string(json::parse(check.value, json::DuplicateKeys::last_wins)->find("rid")->as_u64());
  // The new manifest's signature covers other data, so verifying the 700,000-byte package fails.
  auto refused = router.call("plugin:updater|download", R"({"rid":)" + rid2 + R"(,"onEvent":"__CHANNEL__:8"})");
  EXPECT_EQ(refused.value, "verify update signature: signature does not match the data");
  for (const auto& m : router.delivered(8, "message")) {
    EXPECT_NE(m, *json::parse(R"({"event":"Finished"})"));
  }
  // The failed download left nothing to install.
  EXPECT_EQ(router.call("plugin:updater|install", R"({"rid":)" + rid2 + "}").value,
            "update 0.8.0 has not been downloaded");
  // An unknown rid is reported even when a valid channel is given.
  EXPECT_EQ(router.call("plugin:updater|download", R"({"rid":4242,"onEvent":"__CHANNEL__:9"})").value, "unknown update 4242");
  // The update is looked up before the channel is read.
  EXPECT_EQ(router.call("plugin:updater|download", R"({"rid":4242})").value, "unknown update 4242");
  // A known rid without onEvent names the missing key.
  EXPECT_EQ(router.call("plugin:updater|download", R"({"rid":)" + rid2 + "}").value,
            "invalid args `onEvent` for command `download`: command download missing required key onEvent");
}

TEST(ModuleOrder, TheShellsOwnModulesThenThePluginsInStartUpOrder) {
  std::vector<std::string> names;
  // Built with default services; the names come back in the order the plugins are made.
  for (const auto& plugin : make_plugins({})) names.emplace_back(plugin->name());
  EXPECT_EQ(names, (std::vector<std::string>{"event", "window", "webview", "path", "app", "resources", "image", "menu",
                                             "tray", "opener", "dialog", "fs", "updater", "process"}));
}

}  // namespace
}  // namespace pv::viewer_app::plugins
