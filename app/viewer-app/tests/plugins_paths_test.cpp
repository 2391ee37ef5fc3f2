#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/paths.h"
#include "pv/viewer_app/private_folder.h"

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
      EXPECT_EQ(*got, tree.str(c.name));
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

// The folder that holds the user's own must keep it: no one else may rename or remove it there.
TEST(PrivateFolder, TheParentMustBeSharedOnlyWhenSticky) {
  constexpr unsigned me = 1000;
  constexpr unsigned root = 0;
  constexpr unsigned them = 1001;
  const std::string shared = "is shared and not sticky; set TMPDIR to a folder of your own";
  const std::string theirs = "belongs to someone else; set TMPDIR to a folder of your own";
  struct Case {
    unsigned mode;
    unsigned owner;
    std::string refused;  // why, when it is refused
  } const cases[] = {
      {S_IFDIR | 01777, root, ""},    // /tmp
      {S_IFDIR | 0700, me, ""},       // private
      {S_IFDIR | 0755, me, ""},       // only read by others
      {S_IFDIR | 0755, root, ""},
      {S_IFDIR | 01770, me, ""},      // shared with a group, sticky
      {S_IFDIR | 0777, root, shared},
      {S_IFDIR | 0777, me, shared},
      {S_IFDIR | 0757, me, shared},   // writable by others only
      {S_IFDIR | 0775, me, shared},   // writable by the group
      {S_IFDIR | 0755, them, theirs}, // its owner may rename anything in it
      {S_IFDIR | 01777, them, theirs},
  };
  for (const auto& c : cases) {
    auto held = check_temporary_parent("/x/tmp", c.mode, c.owner, me);
    EXPECT_EQ(bool(held), c.refused.empty()) << std::oct << c.mode << " " << std::dec << c.owner;
    if (!held) {
      EXPECT_EQ(held.error().to_string(), "the temporary folder /x/tmp " + c.refused);
    }
  }

  // A real folder: refused while it is open to all and not sticky, nothing made in it; used once sticky.
  testing::TempTree tree;
  ASSERT_EQ(::mkdir(tree.str("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tree.str("open").c_str(), 0777), 0);
  const std::string own = user_temporary_folder(tree.str("open"), ::geteuid());
  auto refused = private_folder(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the temporary folder " + tree.str("open") + " " + shared);
  EXPECT_NE(::access(own.c_str(), F_OK), 0);
  ASSERT_EQ(::chmod(tree.str("open").c_str(), 01777), 0);
  auto taken = private_folder(own);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, own);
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
