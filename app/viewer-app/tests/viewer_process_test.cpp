// Runs the pellwick-viewer executable with a chosen environment and working folder and looks at
// its exit code, its two output streams and the log folder it leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pv/viewer_app/command_line.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// `close_stderr`: the reading end of standard error is closed before the program starts, so
// every write to it fails.
Outcome run_viewer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const fs::path& cwd, bool close_stderr = false, const std::string& binary = PV_VIEWER_BINARY) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (close_stderr) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }

  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);  // as a launcher would leave it: the program itself must ignore it
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  Outcome outcome;
  std::vector<pollfd> fds{{out_pipe[0], POLLIN, 0}};
  if (err_pipe[0] >= 0) fds.push_back({err_pipe[0], POLLIN, 0});
  while (!fds.empty()) {
    // Generous: the executable loads GTK and WebKit, slow on a busy machine under the sanitizers.
    if (poll(fds.data(), fds.size(), 120000) <= 0) break;
    for (auto it = fds.begin(); it != fds.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buf[4096];
      ssize_t n = read(it->fd, buf, sizeof buf);
      if (n > 0) {
        (it->fd == out_pipe[0] ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
        ++it;
      } else {
        close(it->fd);
        it = fds.erase(it);
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ViewerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pv-viewer-test-XXXXXX").string();
    // Resolved: the log's path is shown with the links on the way to the temporary folder resolved.
    dir_ = fs::canonical(mkdtemp(pattern.data()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// These runs have no display: start-up goes as far as building the window shell, which fails.
constexpr int kNoDisplayExit = 101;
const std::string kNoDisplayLine =
    "fatal error: error while building the application: cannot open the display (GTK could not start)\n";

// The log lines of a run that wrote to the file at `path`.
std::regex normal_run(const std::string& path) {
  return std::regex(kStamp + "  INFO viewer_app_lib: viewer tracing also writes to file path=" + regex_escape(path) +
                    "\n");
}

// Standard error of such a run: its log lines, then the fatal error.
std::regex normal_err(const std::string& path) {
  return std::regex(kStamp + "  INFO viewer_app_lib: viewer tracing also writes to file path=" + regex_escape(path) +
                    "\n" + regex_escape(kNoDisplayLine));
}

// Standard error less the fatal error, which is written to standard error alone.
std::string log_part(std::string err) {
  if (const auto at = err.find(kNoDisplayLine); at != std::string::npos) err.erase(at, kNoDisplayLine.size());
  return err;
}

TEST_F(ViewerProcess, HelpVersionAndUsageErrorsEndTheProcessBeforeLoggingStarts) {
  const std::string usage_tail = "\n\nUsage: pellwick-viewer [OPTIONS]\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, pv::viewer_app::short_help("pellwick-viewer"), ""},
      {{"--help"}, 0, pv::viewer_app::long_help("pellwick-viewer"), ""},
      {{"-V"}, 0, "viewer-app 0.1.0\n", ""},
      {{"--version"}, 0, "viewer-app 0.1.0\n", ""},
      {{"--bogus"}, 2, "", "error: unexpected argument '--bogus' found" + usage_tail},
      {{"stray"}, 2, "", "error: unexpected argument 'stray' found" + usage_tail},
      {{"--conductor"}, 2, "", "error: a value is required for '--conductor <URL>' but none was supplied" + usage_tail},
      {{"--conductor", "a", "--conductor=b"},
       2,
       "",
       "error: the argument '--conductor <URL>' cannot be used multiple times" + usage_tail},
  };
  for (const auto& c : cases) {
    auto r = run_viewer(c.args, {{"LOCALAPPDATA", (dir_ / "local").string()}, {"PV_LOG", "trace"}}, dir_);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(dir_ / "local"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ViewerProcess, EachRunStartsWithTheStartUpLineAndAppendsToTheSameFile) {
  std::map<std::string, std::string> env{{"LOCALAPPDATA", (dir_ / "local").string()}, {"NO_COLOR", "1"}};
  const fs::path file = dir_ / "local" / "Pellwick" / "viewer.log";
  auto first = run_viewer({"--conductor", "https://c.example.com"}, env, dir_);
  auto second = run_viewer({}, env, dir_);
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->exit_code, kNoDisplayExit);
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(std::regex_match(r->err, normal_err(file.string()))) << r->err;
  }
  EXPECT_EQ(read_file(file), log_part(first.err) + log_part(second.err));
}

TEST_F(ViewerProcess, LogFileGoesToTheFolderTheEnvironmentChooses) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(dir_ / "linked");
  fs::create_directory_symlink(dir_ / "linked", dir_ / "tmp-link");
  const std::string own_tmp = "pellwick-" + std::to_string(::geteuid());
  struct Case {
    std::map<std::string, std::string> env;
    fs::path file;         // where the file lands
    std::string shown_as;  // the path as the start-up line shows it
  } cases[] = {
      {{{"LOCALAPPDATA", (dir_ / "a" / "b").string()}, {"HOME", (dir_ / "home").string()}},
       dir_ / "a" / "b" / "Pellwick" / "viewer.log",
       (dir_ / "a" / "b" / "Pellwick" / "viewer.log").string()},
      {{{"LOCALAPPDATA", ""}, {"HOME", (dir_ / "home").string()}},
       dir_ / "Pellwick" / "viewer.log",
       "Pellwick/viewer.log"},
      {{{"HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}},
       dir_ / "home" / ".local" / "state" / "Pellwick" / "viewer.log",
       (dir_ / "home" / ".local/state/Pellwick" / "viewer.log").string()},
      {{{"XDG_STATE_HOME", (dir_ / "state").string()}, {"HOME", (dir_ / "home").string()}},
       dir_ / "state" / "Pellwick" / "viewer.log",
       (dir_ / "state" / "Pellwick" / "viewer.log").string()},
      // The user's own folder in the temporary folder, private to the user.
      {{{"TMPDIR", (dir_ / "tmp").string()}},
       dir_ / "tmp" / own_tmp / "Pellwick" / "viewer.log",
       (dir_ / "tmp" / own_tmp / "Pellwick" / "viewer.log").string()},
      // Through a link: the folder it led to when checked is the one written to.
      {{{"TMPDIR", (dir_ / "tmp-link").string()}},
       dir_ / "linked" / own_tmp / "Pellwick" / "viewer.log",
       (dir_ / "linked" / own_tmp / "Pellwick" / "viewer.log").string()},
  };
  for (auto& c : cases) {
    c.env["NO_COLOR"] = "1";
    auto r = run_viewer({}, c.env, dir_);
    EXPECT_EQ(r.exit_code, kNoDisplayExit);
    EXPECT_TRUE(std::regex_match(r.err, normal_err(c.shown_as))) << r.err;
    EXPECT_EQ(read_file(c.file), log_part(r.err)) << c.file;
  }
  EXPECT_FALSE(fs::exists(dir_ / "home" / "Library"));
  EXPECT_EQ(fs::status(dir_ / "tmp" / own_tmp).permissions(), fs::perms::owner_all);
}

TEST_F(ViewerProcess, StandardErrorIsColouredUnlessNoColorIsSetAndTheFileNeverIs) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "Pellwick");
    std::map<std::string, std::string> env{{"LOCALAPPDATA", dir_.string()}};
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    auto r = run_viewer({}, env, dir_);
    EXPECT_EQ(r.exit_code, kNoDisplayExit);
    EXPECT_EQ(r.err.find("\x1b[32m INFO\x1b[0m") != std::string::npos, c.coloured) << r.err;
    EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured) << r.err;
    auto file = read_file(dir_ / "Pellwick" / "viewer.log");
    EXPECT_TRUE(std::regex_match(file, normal_run((dir_ / "Pellwick" / "viewer.log").string()))) << file;
  }
}

TEST_F(ViewerProcess, UnopenableLogFileLeavesStandardErrorWithAWarning) {
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directories(dir_ / "dir" / "Pellwick" / "viewer.log");  // a folder where the file should be
  // In the shared temporary folder, someone's link where the user's own folder should be.
  const fs::path link = dir_ / "shared" / ("pellwick-" + std::to_string(::geteuid()));
  fs::create_directories(dir_ / "shared");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", link);
  // A temporary folder anyone can write to and that is not sticky.
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  // The user's own folder, with a link where the log file goes.
  const fs::path own_log = dir_ / "mine" / ("pellwick-" + std::to_string(::geteuid())) / "Pellwick" / "viewer.log";
  fs::create_directories(own_log.parent_path());
  fs::permissions(own_log.parent_path().parent_path(), fs::perms::owner_all);
  fs::create_symlink(dir_ / "elsewhere" / "viewer.log", own_log);
  // A sticky temporary folder inside one that anyone can write to and that is not sticky: someone
  // else could rename the temporary folder itself and put a link of theirs in its place.
  fs::create_directories(dir_ / "outer" / "tmp");
  fs::permissions(dir_ / "outer", fs::perms::all);
  fs::permissions(dir_ / "outer" / "tmp", fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    std::map<std::string, std::string> env;
    fs::path file;
    std::string error;
  } cases[] = {
      {{{"LOCALAPPDATA", (dir_ / "dir").string()}}, dir_ / "dir" / "Pellwick" / "viewer.log", "Is a directory"},
      // The folder cannot be created under a file.
      {{{"LOCALAPPDATA", (dir_ / "plain-file").string()}},
       dir_ / "plain-file" / "Pellwick" / "viewer.log",
       "Not a directory"},
      {{{"TMPDIR", (dir_ / "shared").string()}},
       link / "Pellwick" / "viewer.log",
       "the temporary folder " + link.string() + " belongs to someone else or is not a folder"},
      {{{"TMPDIR", (dir_ / "open").string()}},
       dir_ / "open" / ("pellwick-" + std::to_string(::geteuid())) / "Pellwick" / "viewer.log",
       "the temporary folder " + (dir_ / "open").string() +
           " is shared and not sticky; set TMPDIR to a folder of your own"},
      {{{"TMPDIR", (dir_ / "mine").string()}}, own_log, "Too many levels of symbolic links"},
      {{{"TMPDIR", (dir_ / "outer" / "tmp").string()}},
       dir_ / "outer" / "tmp" / ("pellwick-" + std::to_string(::geteuid())) / "Pellwick" / "viewer.log",
       "the folder " + (dir_ / "outer").string() + " on the way to the temporary folder " +
           (dir_ / "outer" / "tmp").string() + " is shared and not sticky; set TMPDIR to a folder of your own"},
  };
  for (auto& c : cases) {
    c.env["NO_COLOR"] = "1";
    auto r = run_viewer({}, c.env, dir_);
    EXPECT_EQ(r.exit_code, kNoDisplayExit);
    std::regex expected(kStamp + "  WARN viewer_app_lib: could not open viewer.log; stderr only error=" +
                        regex_escape(c.error) + " path=" + regex_escape(c.file.string()) + "\n" +
                        regex_escape(kNoDisplayLine));
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outer" / "tmp"));
}

TEST_F(ViewerProcess, FilterFromTheEnvironmentAppliesToBothOutputs) {
  struct Case {
    const char* filter;
    bool lines;
  } cases[] = {
      {"warn", false},
      {"off,viewer_app_lib=info", true},
      {"off,viewer_app_lib::state=info", false},
      {"not a filter", true},  // unparsable: info
      {"viewer_app_lib=loud", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "Pellwick");
    auto r = run_viewer({}, {{"LOCALAPPDATA", dir_.string()}, {"NO_COLOR", "1"}, {"PV_LOG", c.filter}}, dir_);
    EXPECT_EQ(r.exit_code, kNoDisplayExit);
    EXPECT_EQ(!log_part(r.err).empty(), c.lines) << c.filter << ": " << r.err;
    EXPECT_EQ(read_file(dir_ / "Pellwick" / "viewer.log"), log_part(r.err)) << c.filter;
  }
}

// The window shell is a module beside the executable's folder; an executable without it (a broken
// installation) says so after the runtime check and ends as a failed build of the application.
TEST_F(ViewerProcess, AnExecutableWithoutItsWindowShellModuleEndsWithTheLoadersReason) {
  const fs::path alone = dir_ / "alone" / "bin" / "pellwick-viewer";
  fs::create_directories(alone.parent_path());
  fs::copy_file(PV_VIEWER_BINARY, alone);
  const fs::path file = dir_ / "Pellwick" / "viewer.log";
  auto r = run_viewer({}, {{"LOCALAPPDATA", dir_.string()}, {"NO_COLOR", "1"}}, dir_, false, alone.string());
  EXPECT_EQ(r.exit_code, 101);
  const std::string fatal = "fatal error: error while building the application: cannot load the window shell: ";
  const auto at = r.err.find(fatal);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libpellwick-viewer-shell.so", at), std::string::npos) << r.err;
  EXPECT_EQ(read_file(file), r.err.substr(0, at));
  EXPECT_TRUE(std::regex_match(read_file(file), normal_run(file.string())));
}

TEST_F(ViewerProcess, ClosedStandardErrorDoesNotEndTheProcess) {
  auto r = run_viewer({}, {{"LOCALAPPDATA", dir_.string()}}, dir_, /*close_stderr=*/true);
  EXPECT_EQ(r.exit_code, kNoDisplayExit);
  EXPECT_TRUE(std::regex_match(read_file(dir_ / "Pellwick" / "viewer.log"),
                               normal_run((dir_ / "Pellwick" / "viewer.log").string())));
}

}  // namespace
