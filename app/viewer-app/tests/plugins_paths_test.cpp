#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/paths.h"
#include "pv/viewer_app/private_folder.h"
#include "pv/viewer_app/temporary_way.h"

namespace pv::viewer_app::plugins {
namespace {

PathEnvironment fake_env(std::map<std::string, std::string> vars, std::optional<std::string> passwd = "/home/pw") {
  PathEnvironment env;
  env.getenv = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.passwd_home = [passwd] { return passwd; };
  env.executable_dir = [] { return std::optional<std::string>("/opt/pellwick/bin"); };
  env.identifier = "com.pellwick.viewer";
  env.user_id = 1000;
  return env;
}

TEST(ResolveDirectory, FollowsXdgBaseVariablesAndFallsBackUnderHome) {
  testing::TempTree tree;
  const auto with_xdg = fake_env({{"HOME", "/home/ann"},
                                  {"XDG_CONFIG_HOME", tree.str("cfg")},
                                  {"XDG_DATA_HOME", "/x/data"},
                                  {"XDG_CACHE_HOME", "/x/cache/"},
                                  {"TMPDIR", "/x/tmp"},
                                  {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  const auto bare = fake_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "relative/ignored"}});
  struct Case {
    BaseDirectory dir;
    const PathEnvironment* env;
    std::string expected;
  } const cases[] = {
      {BaseDirectory::home, &with_xdg, "/home/ann"},
      {BaseDirectory::config, &with_xdg, tree.str("cfg")},
      {BaseDirectory::app_config, &with_xdg, tree.str("cfg") + "/com.pellwick.viewer"},
      {BaseDirectory::app_data, &with_xdg, "/x/data/com.pellwick.viewer"},
      {BaseDirectory::app_local_data, &with_xdg, "/x/data/com.pellwick.viewer"},
      {BaseDirectory::app_cache, &with_xdg, "/x/cache/com.pellwick.viewer"},
      {BaseDirectory::app_log, &with_xdg, "/x/data/com.pellwick.viewer/logs"},
      {BaseDirectory::temp, &with_xdg, "/x/tmp/pellwick-1000"},
      {BaseDirectory::runtime, &with_xdg, "/run/user/1000"},
      {BaseDirectory::app_data, &bare, "/home/ann/.local/share/com.pellwick.viewer"},
      {BaseDirectory::config, &bare, "/home/ann/.config"},
      {BaseDirectory::cache, &bare, "/home/ann/.cache"},
      {BaseDirectory::temp, &bare, "/tmp/pellwick-1000"},
      {BaseDirectory::desktop, &bare, "/home/ann/Desktop"},
      {BaseDirectory::document, &bare, "/home/ann/Documents"},
      {BaseDirectory::download, &bare, "/home/ann/Downloads"},
      {BaseDirectory::resource, &bare, "/opt/pellwick/bin"},
  };
  for (const auto& c : cases) {
    auto got = resolve_directory(c.dir, *c.env);
    ASSERT_TRUE(got) << static_cast<int>(c.dir) << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << static_cast<int>(c.dir);
  }
}

TEST(ResolveDirectory, UserFoldersComeFromUserDirsFile) {
  testing::TempTree tree;
  tree.write("cfg/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Plocha\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Stažené\"\n"
             "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
             "XDG_MUSIC_DIR=\"relative/ignored\"\n");
  const auto env = fake_env({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", tree.str("cfg")}});
  EXPECT_EQ(*resolve_directory(BaseDirectory::desktop, env), "/home/ann/Plocha");
  EXPECT_EQ(*resolve_directory(BaseDirectory::download, env), "/home/ann/Stažené");
  EXPECT_EQ(*resolve_directory(BaseDirectory::document, env), "/srv/docs");
  EXPECT_EQ(*resolve_directory(BaseDirectory::audio, env), "/home/ann/Music");
  EXPECT_EQ(*resolve_directory(BaseDirectory::picture, env), "/home/ann/Pictures");
}

TEST(ResolveDirectory, FailsClearlyWithoutAnyHome) {
  const auto env = fake_env({}, std::nullopt);
  for (BaseDirectory d : {BaseDirectory::home, BaseDirectory::app_data, BaseDirectory::download}) {
    auto got = resolve_directory(d, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "unknown path");
  }
  EXPECT_EQ(*resolve_directory(BaseDirectory::home, fake_env({}, "/home/pw")), "/home/pw");
  EXPECT_FALSE(resolve_directory(BaseDirectory::runtime, fake_env({{"HOME", "/h"}})));
  EXPECT_FALSE(base_directory_from_number(0));
  EXPECT_FALSE(base_directory_from_number(24));
  EXPECT_EQ(base_directory_from_number(14), BaseDirectory::app_data);
}

// The tree's path with its links resolved, as private_folder hands paths on.
std::string real(const testing::TempTree& tree, const std::string& rel = {}) {
  auto base = std::filesystem::canonical(tree.path());
  return rel.empty() ? base.string() : (base / rel).string();
}

// The user's temporary folder sits in a folder every user can write to: what someone else put
// there under its name is never used.
TEST(PrivateFolder, MadeOrTakenOnlyWhenItIsThisUsersOwn) {
  testing::TempTree tree;
  const auto mode_of = [&](const std::string& rel) {
    struct stat st {};
    return ::lstat(tree.str(rel).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_EQ(::mkdir(tree.str("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tree.str("open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(tree.str("readable").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.str("readable").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tree.str("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tree.str("elsewhere").c_str(), tree.str("link").c_str()), 0);
  tree.write("file", "x");
  struct Case {
    std::string name;
    std::string refused;  // why, when it is refused
  } const cases[] = {
      {"missing", ""},
      {"readable", ""},  // only read by others: tightened
      {"open", "is open to other users"},  // others could have put anything in it
      {"link", "belongs to someone else or is not a folder"},
      {"file", "belongs to someone else or is not a folder"},
  };
  for (const auto& c : cases) {
    auto got = private_folder(tree.str(c.name));
    EXPECT_EQ(bool(got), c.refused.empty()) << c.name;
    if (got) {
      EXPECT_EQ(*got, real(tree, c.name));
      EXPECT_EQ(mode_of(c.name), 0700u) << c.name;
    } else {
      EXPECT_EQ(got.error().to_string(), "the temporary folder " + tree.str(c.name) + " " + c.refused);
    }
  }
  EXPECT_EQ(mode_of("open"), 0777u);
  // The link's target keeps its own mode: nothing was done through the link.
  EXPECT_EQ(mode_of("elsewhere"), 0755u);
  // Another user's folder (only root can make one here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(tree.str("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(tree.str("theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(private_folder(tree.str("theirs")));
  }
  auto unmade = private_folder(tree.str("no/such/parent"));
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().to_string(),
            "the temporary folder " + tree.str("no/such/parent") + " cannot be made: No such file or directory");
}

// A file system laid out as a table, with owners and links no test user could make.
class LaidOutFolders {
 public:
  using Handle = std::string;  // the entry's path
  struct Node {
    unsigned mode;
    unsigned owner;
    std::string target;  // a link's
  };
  std::map<std::string, Node> nodes;
  std::string here;

  Result<std::pair<Handle, EntryOnWay>> open_root() const { return at("/"); }
  Result<std::pair<Handle, EntryOnWay>> open(const Handle& folder, const std::string& name) const {
    return at((folder == "/" ? "" : folder) + "/" + name);
  }
  Result<std::string> read_link(const Handle& link) const { return nodes.at(link).target; }
  Result<std::string> current_folder() const { return here; }

 private:
  Result<std::pair<Handle, EntryOnWay>> at(const std::string& path) const {
    auto it = nodes.find(path);
    if (it == nodes.end()) return fail("No such file or directory");
    return std::pair{path, EntryOnWay{it->second.mode, it->second.owner}};
  }
};

// Every folder passed through and every link followed on the way to the temporary folder must keep
// what is in it: if someone else could rename a folder on the way or replace a link, they could
// swap the way for theirs at any time.
TEST(PrivateFolder, NoFolderOrLinkOnTheWayIsSomeoneElsesToChange) {
  constexpr unsigned me = 1000;
  constexpr unsigned root = 0;
  constexpr unsigned them = 1001;
  constexpr unsigned dir = S_IFDIR;
  constexpr unsigned link = S_IFLNK | 0777;
  using Node = LaidOutFolders::Node;
  const std::string shared = " is shared and not sticky; set TMPDIR to a folder of your own";
  const std::string theirs = " belongs to someone else; set TMPDIR to a folder of your own";
  const std::map<std::string, Node> base = {
      {"/", {dir | 0755, root, ""}},         {"/tmp", {dir | 01777, root, ""}},
      {"/home", {dir | 0755, root, ""}},     {"/home/me", {dir | 0700, me, ""}},
      {"/home/me/tmp", {dir | 0755, me, ""}}, {"/tmp/file", {S_IFREG | 0644, me, ""}},
  };
  struct Case {
    std::string temporary;                 // TMPDIR
    std::map<std::string, Node> layout;    // over the base layout
    std::string used;                      // the resolved temporary folder, when used
    std::string refused;                   // the error, when refused
    std::string here = "/home/me";         // the current folder
  } const cases[] = {
      {"/tmp", {}, "/tmp", ""},
      {"/home/me/tmp", {}, "/home/me/tmp", ""},
      {"/run/user/1000",
       {{"/run", {dir | 0755, root, ""}}, {"/run/user", {dir | 0755, root, ""}}, {"/run/user/1000", {dir | 0700, me, ""}}},
       "/run/user/1000",
       ""},
      {"/srv/tmp", {{"/srv", {dir | 01777, root, ""}}, {"/srv/tmp", {dir | 01777, root, ""}}}, "/srv/tmp", ""},
      {"/team/tmp", {{"/team", {dir | 01770, me, ""}}, {"/team/tmp", {dir | 0700, me, ""}}}, "/team/tmp", ""},
      // Someone else could rename /srv/tmp away and put their own folder (or a link) in its place.
      {"/srv/tmp",
       {{"/srv", {dir | 0777, root, ""}}, {"/srv/tmp", {dir | 01777, root, ""}}},
       "",
       "the folder /srv on the way to the temporary folder /srv/tmp" + shared},
      {"/srv/tmp",
       {{"/srv", {dir | 0775, me, ""}}, {"/srv/tmp", {dir | 0700, me, ""}}},
       "",
       "the folder /srv on the way to the temporary folder /srv/tmp" + shared},
      // An owner may rename anything in their folder, sticky or not.
      {"/home/them/tmp",
       {{"/home/them", {dir | 01755, them, ""}}, {"/home/them/tmp", {dir | 01777, root, ""}}},
       "",
       "the folder /home/them on the way to the temporary folder /home/them/tmp" + theirs},
      {"/tmp", {{"/", {dir | 0755, them, ""}}}, "", "the folder / on the way to the temporary folder /tmp" + theirs},
      // The first fault from the root down is the one named.
      {"/a/b/tmp",
       {{"/a", {dir | 0777, root, ""}}, {"/a/b", {dir | 0755, them, ""}}, {"/a/b/tmp", {dir | 0777, me, ""}}},
       "",
       "the folder /a on the way to the temporary folder /a/b/tmp" + shared},
      // The temporary folder itself.
      {"/tmp/t", {{"/tmp/t", {dir | 0777, me, ""}}}, "", "the temporary folder /tmp/t" + shared},
      {"/tmp/t", {{"/tmp/t", {dir | 0757, me, ""}}}, "", "the temporary folder /tmp/t" + shared},
      {"/tmp/t", {{"/tmp/t", {dir | 01777, them, ""}}}, "", "the temporary folder /tmp/t" + theirs},
      // A link the user placed in a sticky folder: only they can replace it; read once, it is
      // the folder it led to that is used.
      {"/tmp/mine", {{"/tmp/mine", {link, me, "/home/me/tmp"}}}, "/home/me/tmp", ""},
      {"/tmp/mine", {{"/tmp/mine", {link, me, "../home/me/tmp"}}}, "/home/me/tmp", ""},
      // One someone else placed there: they can replace it, wherever it leads now.
      {"/tmp/theirs",
       {{"/tmp/theirs", {link, them, "/home/me/tmp"}}},
       "",
       "the link /tmp/theirs on the way to the temporary folder /tmp/theirs" + theirs},
      // A link in a folder anyone can rename things in, or one leading through such a folder.
      {"/srv/link",
       {{"/srv", {dir | 0777, root, ""}}, {"/srv/link", {link, root, "/home/me/tmp"}}},
       "",
       "the folder /srv on the way to the temporary folder /srv/link" + shared},
      {"/tmp/via",
       {{"/tmp/via", {link, me, "/srv/tmp"}}, {"/srv", {dir | 0777, root, ""}}, {"/srv/tmp", {dir | 01777, root, ""}}},
       "",
       "the folder /srv on the way to the temporary folder /tmp/via" + shared},
      // Folders passed through and left by ".." count too: a name in them could have been a link.
      {"/srv/x/../tmp",
       {{"/srv", {dir | 0755, root, ""}}, {"/srv/x", {dir | 0777, me, ""}}, {"/srv/tmp", {dir | 01777, root, ""}}},
       "",
       "the folder /srv/x on the way to the temporary folder /srv/x/../tmp" + shared},
      {"/tmp/../home/me/./tmp/", {}, "/home/me/tmp", ""},
      // Relative: from the current folder, whose own way is checked as well.
      {"tmp", {}, "/home/me/tmp", ""},
      {"t",
       {{"/srv", {dir | 0777, root, ""}}, {"/srv/work", {dir | 0700, me, ""}}, {"/srv/work/t", {dir | 0700, me, ""}}},
       "",
       "the folder /srv on the way to the temporary folder t" + shared,
       "/srv/work"},
      // What cannot be reached at all.
      {"/nowhere/tmp", {}, "", "cannot reach: No such file or directory"},
      {"/tmp/file/tmp", {}, "", "cannot reach: Not a directory"},
      {"/tmp/loop", {{"/tmp/loop", {link, me, "/tmp/loop"}}}, "", "cannot reach: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    LaidOutFolders fs;
    fs.nodes = base;
    for (const auto& [path, node] : c.layout) fs.nodes[path] = node;
    fs.here = c.here;
    auto way = walk_to_temporary(fs, c.temporary, me,
                                 [](const Error& cause) { return Error("cannot reach: " + cause.to_string()); });
    EXPECT_EQ(bool(way), c.refused.empty()) << c.temporary;
    if (way) {
      EXPECT_EQ(way->path, c.used) << c.temporary;
      EXPECT_EQ(way->folder, c.used) << c.temporary;  // the handle is the folder reached
    } else {
      EXPECT_EQ(way.error().to_string(), c.refused) << c.temporary;
    }
  }
}

// Real folders: the way as it stands on disk, links resolved once, the resolved path handed on.
TEST(PrivateFolder, RealLayoutsAreCheckedFromTheRootDownAndHandedOnResolved) {
  testing::TempTree tree;
  const auto folder = [&](const std::string& rel, mode_t mode, uid_t owner = ::geteuid()) {
    ASSERT_EQ(::mkdir(tree.str(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(::chmod(tree.str(rel).c_str(), mode), 0) << rel;
    if (owner != ::geteuid()) {
      ASSERT_EQ(::chown(tree.str(rel).c_str(), owner, owner), 0) << rel;
    }
  };
  folder("open", 0777);
  folder("open/tmp", 01777);
  folder("sticky", 01777);
  folder("sticky/tmp", 01777);
  folder("mine", 0700);
  ASSERT_EQ(::symlink(tree.str("mine").c_str(), tree.str("sticky/my-link").c_str()), 0);
  const bool can_be_someone_else = ::geteuid() == 0;
  if (can_be_someone_else) {
    ASSERT_EQ(::symlink(tree.str("mine").c_str(), tree.str("sticky/their-link").c_str()), 0);
    ASSERT_EQ(::lchown(tree.str("sticky/their-link").c_str(), 65534, 65534), 0);
  }
  const std::string own = "pellwick-" + std::to_string(::geteuid());
  const std::string shared = " is shared and not sticky; set TMPDIR to a folder of your own";
  struct Case {
    std::string temporary;  // TMPDIR, relative to the tree unless absolute
    std::string used;       // the folder handed on, relative to the resolved tree; empty when refused
    std::string refused;
    bool someone_else = false;  // needs a folder of another user
  } const cases[] = {
      {"sticky/tmp", "sticky/tmp/" + own, ""},
      {"open/tmp", "", "the folder " + real(tree, "open") + " on the way to the temporary folder " +
                           tree.str("open/tmp") + shared},
      {"open", "", "the temporary folder " + real(tree, "open") + shared},
      // A link the user placed in a sticky folder: only they can change it, and it is read once.
      {"sticky/my-link", "mine/" + own, ""},
      // One someone else placed there could be replaced by them at any time.
      {"sticky/their-link", "", "the link " + real(tree, "sticky/their-link") + " on the way to the temporary folder " +
                                    tree.str("sticky/their-link") +
                                    " belongs to someone else; set TMPDIR to a folder of your own", true},
  };
  for (const auto& c : cases) {
    if (c.someone_else && !can_be_someone_else) continue;
    auto got = private_folder(tree.str(c.temporary) + "/" + own);
    EXPECT_EQ(bool(got), c.refused.empty()) << c.temporary;
    if (got) {
      EXPECT_EQ(*got, real(tree, c.used)) << c.temporary;
      struct stat st {};
      ASSERT_EQ(::lstat(got->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(got.error().to_string(), c.refused) << c.temporary;
    }
  }
  // Nothing is made where it is refused.
  EXPECT_NE(::access(tree.str("open/tmp/" + own).c_str(), F_OK), 0);
  EXPECT_NE(::access(tree.str("open/" + own).c_str(), F_OK), 0);

  // A relative TMPDIR is taken from the current folder, and the folders above that are checked too.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(tree.path());
  auto relative = private_folder("sticky/tmp/" + own);
  auto refused = private_folder("open/tmp/" + own);
  std::filesystem::current_path(before);
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(*relative, real(tree, "sticky/tmp/" + own));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the folder " + real(tree, "open") + " on the way to the temporary folder open/tmp" + shared);
}

TEST(PathText, OperationsTable) {
  struct Case {
    std::string input;
    std::string normalized;
  } const normalize_cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"}, {"a//b", "a/b"}, {"../a/../../b", "../../b"}, {"/../x", "/x"},
      {"", "."},                    {"./", "."},     {"/", "/"},
  };
  for (const auto& c : normalize_cases) EXPECT_EQ(normalize_path(c.input), c.normalized) << c.input;

  EXPECT_EQ(join_paths({"/home/ann", "Downloads", "a.bin"}), "/home/ann/Downloads/a.bin");
  EXPECT_EQ(join_paths({"/home/ann/", "", "../bob", "./x"}), "/home/bob/x");
  EXPECT_EQ(join_paths({"a", "/b"}), "a/b");
  EXPECT_EQ(join_paths({}), ".");
  EXPECT_EQ(resolve_paths({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(resolve_paths({"/x", "y", "/z", "w"}, "/cwd"), "/z/w");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");

  EXPECT_EQ(*dirname_of("/a/b"), "/a");
  EXPECT_EQ(*dirname_of("/a"), "/");
  EXPECT_EQ(*dirname_of("a/b/"), "a");
  EXPECT_EQ(*dirname_of("a"), ".");
  EXPECT_EQ(dirname_of("/").error().to_string(), "Couldn't get the parent directory");

  EXPECT_EQ(*basename_of("/a/b.txt"), "b.txt");
  EXPECT_EQ(*basename_of("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(*basename_of("/a/.txt", ".txt"), ".txt");
  EXPECT_EQ(basename_of("/").error().to_string(), "Couldn't get the basename");

  EXPECT_EQ(*extname_of("/a/b.tar.gz"), "gz");
  for (const char* none : {"/a/b", "/a/.bashrc", "/a/b.", "/"}) {
    auto e = extname_of(none);
    ASSERT_FALSE(e) << none;
    EXPECT_EQ(e.error().to_string(), "Couldn't get the extension of the file");
  }
  EXPECT_TRUE(is_absolute_path("/x"));
  EXPECT_FALSE(is_absolute_path("x/y"));
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace pv::viewer_app::plugins
