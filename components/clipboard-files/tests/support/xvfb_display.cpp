/*
 * Runs tests against a private Xvfb X server and runs command-line programs against it, each
 * bounded by a deadline. XvfbDisplay::start spawns Xvfb, reads the display number it reports
 * through an inherited pipe, and points DISPLAY at it for this process and its children. The
 * destructor stops the server. run_command feeds standard input from a separate thread while the
 * calling thread reads standard output, then reaps the child with the same deadline. xclip_targets
 * builds on run_command to list the clipboard's formats.
 */
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, so poll() gets 0 and returns at once after the deadline; a negative timeout
// would make poll() wait with no limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the child until the deadline, then kills it. The exit code, or -1.
int reap(pid_t pid, Clock::time_point deadline) {
  // Checks every 5 ms without blocking. A child ended by a signal reports -1 like a killed one,
  // and a waitpid error other than EINTR also gives -1. At the deadline it sends SIGKILL and then
  // waits for the child, so no zombie is left.
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// posix_spawnp looks argv[0] up on PATH. The char pointers point into `argv`'s strings, which
// outlive the call. Gives -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

Result<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start(std::chrono::milliseconds timeout) {
  int fds[2];
  // Close-on-exec on both ends keeps them out of Xvfb; only the dup2 copy at fd 3 reaches it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end goes to the server as fd 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: a server that resets when its last client leaves drops every connection still being
  // set up, so a short-lived xclip leaving just as the program under test connects would take the
  // display from under it.
  const pid_t pid =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The write end was closed above whatever the outcome, so this process keeps no writer of its
  // own. If Xvfb dies without reporting, read() sees end of file instead of waiting for the
  // deadline.
  if (pid < 0) {
    ::close(fds[0]);
    return fail("cannot start Xvfb");
  }
  // From here the server belongs to `display`, so each later failure return stops it through the
  // destructor.
  std::unique_ptr<XvfbDisplay> display(new XvfbDisplay());
  display->pid_ = pid;

  const auto deadline = Clock::now() + timeout;
  std::string number;
  // Reads until a newline arrives, the deadline passes or the pipe reaches end of file; a number
  // may arrive in several pieces.
  while (number.empty() || number.back() != '\n') {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // After trailing CR/LF is stripped, a report of "99\n" becomes ":99".
  if (number.empty()) return fail("Xvfb did not report its display");
  display->name_ = ":" + number;
  ::setenv("DISPLAY", display->name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return display;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM first, then up to 5 s for the server to exit before reap kills it. pid_ stays -1 when
  // no server was started.
  reap(pid_, Clock::now() + std::chrono::seconds(5));
}

CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input, bool capture,
                          std::chrono::milliseconds timeout) {
  // A program that exits before reading all of its input must not take this process with it.
  ::signal(SIGPIPE, SIG_IGN);
  // exit_code starts at -1, so every early return reports "did not start".
  CommandOutput result;
  int in[2];
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (capture && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (capture) ::close(out[1]);
  // The deadline counts from after the spawn, and it bounds both the reading and the reaping.
  const auto deadline = Clock::now() + timeout;
  if (pid < 0) {
    ::close(in[1]);
    if (capture) ::close(out[0]);
    return result;
  }
  // Written from a thread of its own, so a program that answers while it reads cannot block us.
  std::thread writer([fd = in[1], input] {
    // The lambda holds its own copy of `input`. If the child exits or is killed first, write()
    // fails with EPIPE because SIGPIPE is ignored and the parent closed its read end. The loop
    // then stops, so the join below cannot hang.
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Reads until end of file, which comes when the child and any process holding its stdout have
  // closed it, or until the deadline.
  if (capture) {
    while (true) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  // Reaping comes before the join. A child that stops reading is killed at the deadline, and its
  // death ends a blocked writer.
  result.exit_code = reap(pid, deadline);
  writer.join();
  return result;
}

std::vector<std::string> xclip_targets() {
  auto listed = run_command({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, {}, true);
  std::vector<std::string> out;
  if (listed.exit_code != 0) return out;
  std::size_t start = 0;
  // Splits the output at newlines and drops empty lines: "TARGETS\nSTRING\n" gives {"TARGETS",
  // "STRING"}. A failed xclip gives an empty list.
  while (start < listed.out.size()) {
    auto end = listed.out.find('\n', start);
    if (end == std::string::npos) end = listed.out.size();
    if (end > start) out.push_back(listed.out.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace pv::test
