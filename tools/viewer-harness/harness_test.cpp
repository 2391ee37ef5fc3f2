// viewer-harness: the line protocol's pieces, then the contract end to end by spawning the binary.

#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "pv/json/parse.h"
#include "stub_conductor.h"

// Declared here so HarnessProcess can copy the running test's environment, edit it and hand it to
// execve.
extern char** environ;

namespace pv::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Pieces

TEST(HarnessLines, RequestLinesAndWhatIsWrongWithThem) {
  // Leading spaces, a trailing carriage return and a repeated `msg` key must all still yield a
  // Request.
  auto ok = parse_request(R"(  {"id":3,"cmd":"log_diagnostic","args":{"msg":"a","msg":"b"}})"
                          "\r");
  ASSERT_TRUE(std::holds_alternative<Request>(ok));
  const auto& r = std::get<Request>(ok);
  // id_json renders the id back as JSON text: the number 3 becomes "3", and the string x-1 becomes
  // "x-1" with its quotes.
  EXPECT_EQ(id_json(r.id), "3");
  EXPECT_EQ(r.cmd, "log_diagnostic");
  EXPECT_EQ(r.args.find("msg")->as_string(), "b") << "a repeated argument key: the last one counts";

  // With no `args` member the request still carries an object as its args.
  auto no_args = parse_request(R"({"id":"x-1","cmd":"auth_state"})");
  ASSERT_TRUE(std::holds_alternative<Request>(no_args));
  EXPECT_TRUE(std::get<Request>(no_args).args.is_object());
  EXPECT_EQ(id_json(std::get<Request>(no_args).id), R"("x-1")");

  // A line of only spaces, a tab and a carriage return is a BlankLine, not a BadRequest, so it
  // gets no error answer.
  EXPECT_TRUE(std::holds_alternative<BlankLine>(parse_request(" \t\r")));

  struct Case {
    std::string line;
    std::string id;
    std::string error_start;
  };
  // Each case pairs a bad line with the id its error answer carries. The id is null whenever no
  // usable id was read: unparseable text, a non-object, a missing id, a null id or an object id.
  // Once a valid id is read (7 and 8), it is echoed even though `cmd` is bad, so the error can be
  // matched to its request.
  const std::vector<Case> bad = {
      {"not json", "null", "invalid request: "},
      {R"([1,2])", "null", "invalid request: expected a JSON object"},
      {R"({"cmd":"auth_state"})", "null", "invalid request: missing `id`"},
      {R"({"id":null,"cmd":"auth_state"})", "null", "invalid request: missing `id`"},
      {R"({"id":{"n":1},"cmd":"auth_state"})", "null", "invalid request: `id` must be"},
      {R"({"id":7})", "7", "invalid request: missing `cmd` text"},
      {R"({"id":8,"cmd":5})", "8", "invalid request: missing `cmd` text"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_request(c.line);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(parsed));
    EXPECT_EQ(id_json(std::get<BadRequest>(parsed).id), c.id);
    // Only the prefix is compared: the text after it, such as the parser's own message for "not
    // json", is not fixed by this test.
    EXPECT_TRUE(std::get<BadRequest>(parsed).error.starts_with(c.error_start)) << std::get<BadRequest>(parsed).error;
  }
}

TEST(HarnessLines, OutputLinesAreCompactJsonWithTextsEscaped) {
  // The JSON text given for `ok`, the payload and the message is spliced in verbatim, while string
  // values are escaped: in the err line below, the quotes and newline come out as \" and \n.
  EXPECT_EQ(ok_line(json::Value(std::uint64_t{4}), R"({"a":1})"), R"({"id":4,"ok":{"a":1}})");
  EXPECT_EQ(err_line(json::Value(std::string("q")), "bad \"x\"\n"), R"({"id":"q","err":"bad \"x\"\n"})");
  EXPECT_EQ(event_line("multi-cursor-event", R"({"x":1})"), R"({"event":"multi-cursor-event","payload":{"x":1}})");
  EXPECT_EQ(channel_line("v", R"({"pts_us":1})"), R"({"channel":"v","message":{"pts_us":1}})");
}

// Everything written to a pipe, read on another thread.
class PipeReader {
 public:
  // The thread drains the pipe while the writers run, so output larger than the pipe's buffer
  // cannot block them; it stops when read returns 0 (every write end closed) or fails.
  PipeReader() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Closing the write end first makes the reader's read return 0, so the join cannot hang;
  // joinable() skips the join when finish() already did it.
  ~PipeReader() {
    close_write();
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  // Call at most once. text_ is read only after the join, so it needs no lock.
  std::string finish() {
    close_write();
    reader_.join();
    return text_;
  }

 private:
  void close_write() {
    // Resetting to -1 lets both finish() and the destructor call close_write without closing the
    // descriptor twice.
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST(HarnessLines, ConcurrentWritersNeverInterleaveLines) {
  PipeReader pipe_reader;
  LineOutput out(pipe_reader.fd());
  HarnessEmitter emitter(out);
  // The resolver accepts only the object form {"__channel":name}; the bare string "video-1"
  // resolves to nothing.
  auto resolve = channel_resolver(out);
  auto channel = resolve(*json::parse(R"({"__channel":"video-1"})"));
  ASSERT_TRUE(channel);
  EXPECT_FALSE(resolve(*json::parse(R"("video-1")")));

  // Lines longer than a pipe's atomic write size, from several threads at once.
  const std::string big(70000, 'z');
  std::vector<std::thread> writers;
  // Threads 0 and 2 emit events "e0" and "e2", and threads 1 and 3 send on the channel, 20 lines
  // each: 4 × 20 = 80 lines, checked below.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          // ASSERT inside the lambda only leaves the lambda; the failure is still recorded for the
          // test.
          ASSERT_TRUE(emitter.emit("e" + std::to_string(t), R"({"s":")" + big + R"("})"));
        } else {
          ASSERT_TRUE((*channel)->send(R"({"s":")" + big + R"("})"));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = pipe_reader.finish();
  std::size_t lines = 0, start = 0;
  // Splits the output at each newline. Every piece must parse as JSON on its own, which fails if
  // parts of two 70000-byte lines were interleaved.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    auto line = std::string_view(text).substr(start, nl - start);
    ASSERT_TRUE(json::parse(line)) << "line " << lines << " is broken";
  }
  // `start` reaches the end of the text only if the output ends with a newline, so there is no
  // partial last line.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 80u);
  // A channel line takes its name from the resolved reference and wraps the sent text under
  // `message`.
  EXPECT_NE(text.find(R"({"channel":"video-1","message":{"s":")"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The binary

class HarnessProcess {
 public:
  // Starts the harness with the test's environment changed by `env` (a nullopt value unsets).
  explicit HarnessProcess(const std::map<std::string, std::optional<std::string>>& env) {
    // Entries without '=' are dropped. A repeated name keeps its last value.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Overrides are applied after the copy, so they win; a nullopt value erases the variable.
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    // envp points into the strings of `flat`, so `flat` must outlive it. Both are built before
    // fork, so the child only passes them to execve.
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);

    // `in` carries the child's standard input and `out` its standard output.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    // In the child: the pipes become descriptors 0 and 1, and standard error goes to /dev/null.
    // The child closes the write end of its own input; while the child held it open, it would
    // never see end of input.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);
      close(in[1]);
      close(out[0]);
      char* argv[] = {const_cast<char*>(PV_HARNESS_BINARY), nullptr};
      execve(PV_HARNESS_BINARY, argv, envp.data());
      // Reached only when execve fails. _exit skips atexit handlers and stdio flushing inherited
      // from the test process. wait_exit then reports 127.
      _exit(127);
    }
    // The parent closes the child's ends. Without closing out[1], reading from_child_ would never
    // return 0 after the child exits.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // Closes the input first. If wait_exit has not reaped the child, it is killed and reaped here so
  // it does not outlive the test.
  ~HarnessProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_child_);
  }

  // The whole line goes out in one write; a short or failed write fails the assertion, which only
  // returns from send.
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(to_child_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }

  // The next output line, or nothing once `timeout` passed or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // A line already in the buffer is returned before the deadline is checked, so even a zero
      // timeout yields it. Bytes after the last newline stay buffered for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      // On timeout or an interrupted poll, the loop recomputes the time left and returns nothing
      // once it reaches zero.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_child_, buf, sizeof buf);
      // A return of 0 means the child's output closed, because every write end is gone.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until the answer to request `id` and returns it; the lines read before it are
  // appended to `before`. Nothing when the output ended or `timeout` passed first.
  std::optional<std::string> answer(std::string_view id, std::vector<std::string>& before,
                                    std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The id must be given as JSON text: "1" matches lines starting with {"id":1, . Matching
    // depends on `id` being the first member, as in ok_line's output.
    const std::string start = R"({"id":)" + std::string(id) + ",";
    while (true) {
      // The clamp keeps line() from getting a negative timeout; with 0 it still returns a buffered
      // line.
      const auto left = std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      auto l = line(left);
      if (!l) return std::nullopt;
      if (l->starts_with(start)) return l;
      // Lines are appended, not replaced, so one vector can collect the lines before several
      // answers.
      before.push_back(std::move(*l));
    }
  }

  // The exit code, or nothing when it did not exit in time. Under ASan the exit, with its leak
  // check, costs processor time much as the start-up does: on a saturated machine it has taken
  // more than 20 s.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes this a 10 ms polling loop instead of a blocking wait that could outlast the
      // deadline.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A signal death is reported as 128 plus the signal number, e.g. SIGKILL (9) gives 137.
        // Setting exited_ stops the destructor from killing an already reaped pid.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// An event line about session `session_id`.
bool is_event_of_session(const std::string& line, std::string_view session_id) {
  // False for text that is not JSON, not an object, without a string `event`, without an object
  // payload, or whose payload `session_id` is missing, not a string or different.
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* event = parsed->find("event");
  const json::Value* payload = parsed->find("payload");
  const json::Value* id = payload != nullptr && payload->is_object() ? payload->find("session_id") : nullptr;
  return event != nullptr && event->is_string() && id != nullptr && id->is_string() && id->as_string() == session_id;
}

class HarnessContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, hence pattern.data(). Each test gets its own root,
    // removed in TearDown.
    std::string pattern = (fs::temp_directory_path() / "pv-harness-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // HOME and XDG_CONFIG_HOME point into the test's root. LOCALAPPDATA and PV_HARNESS_CREDENTIALS
  // are unset, and so is PV_CONDUCTOR_URL when `conductor` is nullopt.
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> conductor) const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"LOCALAPPDATA", std::nullopt},
            {"PV_CONDUCTOR_URL", std::move(conductor)},
            {"PV_HARNESS_CREDENTIALS", std::nullopt},
            {"PV_LOG", "info"}};
  }
  // The state file inside XDG_CONFIG_HOME. The migration test seeds it and reads it back.
  fs::path state_json() const { return root / "config" / "com.pellwick.viewer" / "state.json"; }
  fs::path root;
};

TEST_F(HarnessContract, ReadyThenAnAnswerPerRequestThenQuitAnsweredLast) {
  HarnessProcess h(env("https://c.example.com/"));
  EXPECT_EQ(h.line(), R"({"ready":true})");

  h.send(R"({"id":1,"cmd":"auth_state","args":{}})");
  // The configured URL comes back without its trailing slash.
  EXPECT_EQ(h.line(),
            R"({"id":1,"ok":{"logged_in":false,"email":null,"conductor_url":"https://c.example.com","token":null}})");
  // Command names are matched case-sensitively: `Auth_state` is not found.
  h.send(R"({"id":2,"cmd":"Auth_state","args":{}})");
  EXPECT_EQ(h.line(), R"({"id":2,"err":"Command Auth_state not found"})");
  h.send(R"({"id":3,"cmd":"log_diagnostic","args":{}})");
  EXPECT_EQ(
      h.line(),
      R"({"id":3,"err":"invalid args `msg` for command `log_diagnostic`: command log_diagnostic missing required key msg"})");
  h.send(R"({"id":4,"cmd":"set_keyboard_capture","args":{"sessionId":"s","enabled":false}})");
  EXPECT_EQ(
      h.line(),
      R"x({"id":4,"err":"native keyboard capture is macOS-only (other platforms use the in-webview Keyboard Lock API)"})x");
  // The frame server runs as in the application: a real port and a 36-character token.
  h.send(R"({"id":5,"cmd":"native_ws_info"})");
  // The port is only checked to be non-zero, and the token only for its length, since both differ
  // on every run.
  auto info = h.line();
  ASSERT_TRUE(info);
  auto parsed = json::parse(*info);
  ASSERT_TRUE(parsed) << *info;
  const json::Value* ok = parsed->find("ok");
  ASSERT_NE(ok, nullptr) << *info;
  EXPECT_GT(ok->find("port")->as_u64(), 0u);
  EXPECT_EQ(ok->find("token")->as_string().size(), 36u);
  // A channel argument that is not a channel reference, on a command that takes one.
  h.send(
      R"({"id":6,"cmd":"multi_open","args":{"sessionId":"s","args":{"mode":"code","relay_addr":"r:1","code":"123456789"},"onVideo":"v"}})");
  EXPECT_EQ(
      h.line(),
      R"({"id":6,"err":"invalid args `onVideo` for command `multi_open`: invalid type: string \"v\", expected a channel reference {\"__channel\":\"<name>\"}"})");
  // A session is opened at once; its driver then finds the code malformed. The answer and the
  // driver's events come from two tasks, so only the opening events' places are fixed.
  h.send(
      R"({"id":7,"cmd":"multi_open","args":{"sessionId":"s","args":{"mode":"code","relay_addr":"r:1","code":"12"},"onVideo":{"__channel":"v"}}})");
  // The first two lifecycle lines come in a fixed order. The next three (the answer and the
  // driver's two error events) are compared as a set, because their order varies.
  EXPECT_EQ(
      h.line(),
      R"({"event":"multi-session-lifecycle","payload":{"session_id":"s","status":"disconnected","target_device_id":null,"target_label":null,"error":null}})");
  EXPECT_EQ(
      h.line(),
      R"({"event":"multi-session-lifecycle","payload":{"session_id":"s","status":"connecting","target_device_id":null,"target_label":null,"error":null}})");
  std::set<std::string> after_open;
  for (int i = 0; i < 3; ++i) after_open.insert(h.line().value_or("<none>"));
  EXPECT_EQ(
      after_open,
      (std::set<std::string>{
          R"({"id":7,"ok":null})",
          R"({"event":"multi-session-lifecycle","payload":{"session_id":"s","status":"error","target_device_id":null,"target_label":null,"error":"invalid session code"}})",
          R"({"event":"multi-session-event","payload":{"status":"error","message":"invalid session code","path":null,"relay":null,"session_id":"s"}})"}));
  // The close's disconnected event is written before its answer.
  h.send(R"({"id":8,"cmd":"multi_close","args":{"sessionId":"s"}})");
  EXPECT_EQ(
      h.line(),
      R"({"event":"multi-session-lifecycle","payload":{"session_id":"s","status":"disconnected","target_device_id":null,"target_label":null,"error":null}})");
  EXPECT_EQ(h.line(), R"({"id":8,"ok":null})");

  h.send(R"({"id":9,"cmd":"harness.quit"})");
  EXPECT_EQ(h.line(), R"({"id":9,"ok":null})");
  // Waits 2 s to show the output stays silent after the quit answer, then requires exit code 0.
  EXPECT_EQ(h.line(2s), std::nullopt) << "nothing after the quit answer";
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HarnessContract, LinesThatAreNotRequestsGetAnErrorAndTheHarnessGoesOn) {
  HarnessProcess h(env(std::nullopt));
  ASSERT_EQ(h.line(), R"({"ready":true})");
  h.send("this is not json");
  auto l = h.line();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->starts_with(R"({"id":null,"err":"invalid request: )")) << *l;
  // The empty line is blank and gets no answer, so the next line read belongs to the request after
  // it.
  h.send("");
  h.send(R"({"cmd":"auth_state"})");
  EXPECT_EQ(h.line(), R"({"id":null,"err":"invalid request: missing `id`"})");
  h.send(R"({"id":9})");
  EXPECT_EQ(h.line(), R"({"id":9,"err":"invalid request: missing `cmd` text"})");
  // A successful answer after three bad lines shows the harness keeps serving.
  h.send(R"({"id":10,"cmd":"multi_set_native_audio","args":{"enabled":true}})");
  EXPECT_EQ(h.line(), R"({"id":10,"ok":null})");
  // End of input shuts it down as cleanly as the quit request, without a further line.
  h.close_input();
  EXPECT_EQ(h.line(5s), std::nullopt);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HarnessContract, QuittingWithASessionStillOpenExitsCleanly) {
  HarnessProcess h(env(std::nullopt));
  ASSERT_EQ(h.line(), R"({"ready":true})");
  // Nothing answers on the relay's port: the session keeps trying until the harness quits.
  h.send(
      R"({"id":1,"cmd":"multi_open","args":{"sessionId":"s","args":{"mode":"code","relay_addr":"127.0.0.1:9","code":"123456789","relay_tls_fingerprint":")" +
      std::string(64, 'a') + R"("},"onVideo":{"__channel":"v"}}})");
  // The answer and the session driver's events come from different tasks: any number of the
  // session's events may come before the answer, and more of them before the quit's.
  std::vector<std::string> before;
  // `before` gathers the lines read ahead of both answers; all of them must be events of session
  // s.
  ASSERT_EQ(h.answer("1", before), R"({"id":1,"ok":null})");
  h.send(R"({"id":2,"cmd":"harness.quit"})");
  EXPECT_EQ(h.answer("2", before), R"({"id":2,"ok":null})");
  for (const auto& l : before) EXPECT_TRUE(is_event_of_session(l, "s")) << l;
  EXPECT_EQ(h.wait_exit(), 0);
}

// state.json is seeded with a token. auth_state must report it, and after a clean exit the file
// must no longer contain it.
TEST_F(HarnessContract, StartsFromTheSettingsFolderWithTheTokenMigration) {
  fs::create_directories(state_json().parent_path());
  std::ofstream(state_json())
      << R"({"conductor_url":"https://stored.example","auth_token":"old-tok","user_email":"u@x"})";
  HarnessProcess h(env(std::nullopt));
  ASSERT_EQ(h.line(), R"({"ready":true})");
  h.send(R"({"id":1,"cmd":"auth_state"})");
  EXPECT_EQ(
      h.line(),
      R"({"id":1,"ok":{"logged_in":true,"email":"u@x","conductor_url":"https://stored.example","token":"old-tok"}})");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  std::ifstream in(state_json());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("old-tok"), std::string::npos) << "the migrated token left state.json: " << text;
}

TEST_F(HarnessContract, AccountCommandsReachTheConductorAndShutdownDoesNotWaitForAHungOne) {
  // The stub answers in the order responses were pushed: the login gets the 200 JSON, and the
  // signup gets the hang-up.
  auto stub = test::StubConductor::start();
  ASSERT_TRUE(stub);
  const std::string user =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","email_verified":true,"is_admin":false,"default_org_id":null})";
  (*stub)->push_response(
      test::ScriptedResponse::json(200, R"({"token":"t1","expires_at":"2026-12-12T18:00:00Z","user":)" + user + "}"));
  (*stub)->push_response(test::ScriptedResponse::hang_up());
  HarnessProcess h(env((*stub)->base_url()));
  ASSERT_EQ(h.line(), R"({"ready":true})");
  h.send(R"({"id":1,"cmd":"login","args":{"email":"a@b.c","password":"pw"}})");
  // The login answer is the `user` object taken from the stub's response.
  EXPECT_EQ(h.line(), R"({"id":1,"ok":)" + user + "}");
  h.send(R"({"id":2,"cmd":"auth_state"})");
  auto state = h.line();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(R"("logged_in":true)"), std::string::npos) << *state;

  h.send(R"({"id":3,"cmd":"signup","args":{"email":"x@y.z","password":"pw"}})");
  // Waiting until the stub has seen both requests ensures the signup is in flight when the quit
  // arrives.
  ASSERT_TRUE((*stub)->wait_for_requests(2, 10s));
  h.send(R"({"id":4,"cmd":"harness.quit"})");
  // Given up because the shutdown asked it to: waited out, it would end with the client's own
  // timeout (15 s) and say so.
  EXPECT_EQ(h.line(), R"({"id":3,"err":"transport: request abandoned"})");
  EXPECT_EQ(h.line(), R"({"id":4,"ok":null})");
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
}  // namespace pv::harness
