/*
 * Starts the harness binary as a child process with its stdin and stdout on pipes. A reader thread
 * splits the child's output into lines and parses each one as JSON into an append-only list
 * guarded by mu_ and signalled through cv_. Tests write requests with send or call, which number
 * them from next_id_, and look lines up by index with wait_for. wait_for scans from an offset and
 * blocks until a predicate matches, the output ends or time runs out. Shutdown closes the child's
 * input, waits for its exit code, kills the child once the grace period passes, then joins the
 * reader after the pipe reaches end of file.
 */
#include "harness_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pv/json/codec.h"
#include "pv/json/parse.h"

// The parent's environment, which environment() reads as the base for the child's.
extern char** environ;

namespace pv::harness {

namespace {

using namespace std::chrono_literals;

// How long the destructor lets the child shut down on its own before it kills it.
constexpr auto kExitGrace = 10s;

// Returns null for non-objects, so callers can look keys up on any line without checking its type
// first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string_view> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

// Copies each NAME=value entry of the parent, skipping entries without '='. A change with a value
// sets or replaces its variable, and nullopt removes it. The result is flat NAME=value strings in
// name order. For example, {"A":"1","B":nullopt} over a parent with B=2 yields A=1 and no B.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> flat;
  flat.reserve(vars.size());
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  return flat;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lines

std::optional<std::string_view> OutputLine::event() const { return text_member(value, "event"); }

// Event lines carry `payload` and channel lines carry `message`, so this serves both; `payload`
// wins when a line has both.
const json::Value* OutputLine::payload() const {
  if (const json::Value* p = member(value, "payload")) return p;
  return member(value, "message");
}

std::optional<std::string_view> OutputLine::channel() const { return text_member(value, "channel"); }

// Only unsigned ids count, since send numbers requests from a uint64 counter; the null id of a
// rejected line gives nullopt.
std::optional<std::uint64_t> OutputLine::answer_id() const {
  const json::Value* id = member(value, "id");
  if (id == nullptr || id->kind() != json::Value::Kind::unsigned_int) return std::nullopt;
  return id->as_u64();
}

std::optional<std::string_view> OutputLine::session_id() const {
  const json::Value* p = payload();
  return p ? text_member(*p, "session_id") : std::nullopt;
}

// Without session_id, any event with that name matches. With one, the payload must also carry the
// same session_id text.
LinePredicate is_event(std::string name, std::optional<std::string> session_id) {
  return [name = std::move(name), session_id = std::move(session_id)](const OutputLine& l) {
    return l.event() == name && (!session_id || l.session_id() == *session_id);
  };
}

LinePredicate is_answer(std::uint64_t id) {
  return [id](const OutputLine& l) { return l.answer_id() == id; };
}

LinePredicate is_channel(std::string name) {
  return [name = std::move(name)](const OutputLine& l) { return l.channel() == name; };
}

LinePredicate is_line(std::string text) {
  return [text = std::move(text)](const OutputLine& l) { return l.text == text; };
}

// ---------------------------------------------------------------------------------------------
// The child

Result<std::unique_ptr<HarnessClient>> HarnessClient::start(Options options) {
  // A harness that died must fail the test that wrote to it, not kill the whole test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The reader thread is handed the raw pointer, so the client is heap-allocated and must stay at
  // this address.
  std::unique_ptr<HarnessClient> client(new HarnessClient(std::move(options)));
  const auto& opts = client->options_;

  // envp points into these strings, so they must outlive the posix_spawn call.
  std::vector<std::string> env = environment(opts.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec everywhere, so that harnesses started side by side do not keep each other's
  // pipes open; dup2 onto 0 and 1 clears the flag for the child's own ends.
  int in[2];
  int out[2];
  // in[0] becomes the child's stdin and in[1] stays ours; out[1] becomes the child's stdout and
  // out[0] stays ours.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child's stderr is appended to the chosen file, or discarded when no path is set.
  const std::string err_path = opts.stderr_path.empty() ? std::string("/dev/null") : opts.stderr_path.string();
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  std::string binary = opts.binary;
  // argv[0] is the binary path and there are no other arguments.
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn does not search PATH, so `binary` must be a path. It returns the error number
  // directly rather than through errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Our copies of the child's ends are closed even on success, so the reader sees end of file as
  // soon as the child's stdout closes.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail("spawn " + binary + ": " + std::strerror(rc));
  }
  client->pid_ = pid;
  client->to_child_ = in[1];
  client->from_child_ = out[0];
  client->reader_ = std::thread([c = client.get()] { c->read_loop(); });
  return client;
}

HarnessClient::~HarnessClient() {
  // If the child has not exited within the grace period it is killed and reaped. The reader is
  // joined only afterwards, because it stops only at end of file on the child's output.
  if (!close_and_wait(kExitGrace) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) ::close(from_child_);
}

void HarnessClient::read_loop() {
  std::string buffer;
  // For example, chunk "ab\ncd" yields line "ab", leaves buffer "cd" and sets scanned to 2. The
  // next chunk "e\n" is then searched from offset 2, finds the break at 3 and yields "cde".
  std::size_t scanned = 0;  // no line break before this offset of `buffer`
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = start = nl + 1) {
      std::string_view text(buffer.data() + start, nl - start);
      // A tap returning false drops the line before it is stored, so it never gets an index.
      if (options_.tap && !options_.tap(text)) continue;
      auto line = std::make_shared<OutputLine>();
      line->text = std::string(text);
      // Lines that are not JSON are still kept, with parsed false and only their text.
      if (auto parsed = json::parse(line->text)) {
        line->value = std::move(*parsed);
        line->parsed = true;
      }
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
  // Reached on end of file or a read error; ended_ lets waiters stop rather than sit out their
  // timeout.
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Succeeds only if the very first line is exactly {"ready":true}; any other first line, or none in
// time, fails.
bool HarnessClient::wait_ready(std::chrono::milliseconds timeout) {
  auto first = wait_for([](const OutputLine&) { return true; }, timeout);
  return first == 0u && line(0)->text == R"({"ready":true})";
}

// Holding write_mu_, shared with send and close_input, keeps lines from interleaving and from
// being written after the input is closed; after that they are silently dropped.
void HarnessClient::send_line(std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  std::lock_guard lock(write_mu_);
  std::string_view rest = l;
  while (to_child_ >= 0 && !rest.empty()) {
    const ssize_t n = ::write(to_child_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The id is taken under the lock but written afterwards, so concurrent senders may reach the child
// out of id order; answers are matched by id, not order. args_json must already be valid JSON.
std::uint64_t HarnessClient::send(std::string_view cmd, std::string_view args_json) {
  std::uint64_t id = 0;
  std::string line;
  {
    std::lock_guard lock(write_mu_);
    id = next_id_++;
  }
  line = R"({"id":)" + std::to_string(id) + R"(,"cmd":)";
  json::append_escaped(line, cmd);
  line += R"(,"args":)";
  line.append(args_json);
  line.push_back('}');
  send_line(line);
  return id;
}

std::optional<Answer> HarnessClient::call(std::string_view cmd, std::string_view args_json,
                                          std::chrono::milliseconds timeout) {
  const std::uint64_t id = send(cmd, args_json);
  // Returns nullopt when no answer with this id arrives before the timeout or before the output
  // ends.
  auto at = wait_for(is_answer(id), timeout);
  if (!at) return std::nullopt;
  const auto l = line(*at);
  Answer a;
  a.line = l->text;
  if (const json::Value* ok = member(l->value, "ok")) {
    a.ok = true;
    a.value = *ok;
    // {"id":N,"ok":<result>}: the result is everything between its key and the closing brace.
    const std::string key = R"(,"ok":)";
    // This keeps the child's exact text rather than re-serialising `value`. With
    // {"id":3,"ok":{"a":1}} the key is at 7, so the result starts at 13 and is 21-7-6-1 = 7
    // characters long: {"a":1}. The id precedes the key and is a number, so the first match is the
    // key.
    if (const auto pos = l->text.find(key); pos != std::string::npos && l->text.back() == '}') {
      a.result = l->text.substr(pos + key.size(), l->text.size() - pos - key.size() - 1);
    }
  } else if (auto err = text_member(l->value, "err")) {
    a.error = std::string(*err);
  }
  return a;
}

// `i` carries over across wakeups, so each line is tested once. Stored lines are always checked
// before giving up, including after a timeout or end of output. The returned index lets a later
// wait resume with from set one past it.
std::optional<std::size_t> HarnessClient::wait_for(const LinePredicate& pred, std::chrono::milliseconds timeout,
                                                   std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t i = from;
  while (true) {
    for (; i < lines_.size(); ++i) {
      if (pred(*lines_[i])) return i;
    }
    if (ended_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; i < lines_.size(); ++i) {
        if (pred(*lines_[i])) return i;
      }
      return std::nullopt;
    }
  }
}

std::shared_ptr<const OutputLine> HarnessClient::line(std::size_t index) const {
  std::lock_guard lock(mu_);
  // at() throws for an index past the stored lines.
  return lines_.at(index);
}

// The shared pointers are copied under the lock, so the snapshot stays valid while the reader
// keeps appending.
std::vector<std::shared_ptr<const OutputLine>> HarnessClient::lines(std::size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::size_t HarnessClient::line_count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<std::shared_ptr<const OutputLine>> HarnessClient::matching(const LinePredicate& pred,
                                                                       std::size_t from) const {
  std::vector<std::shared_ptr<const OutputLine>> out;
  // pred runs on the snapshot without holding mu_.
  for (auto& l : lines(from)) {
    if (pred(*l)) out.push_back(std::move(l));
  }
  return out;
}

// Safe to repeat: after the first close the descriptor is -1.
void HarnessClient::close_input() {
  std::lock_guard lock(write_mu_);
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

// Closing stdin is how the child is asked to stop. A cached exit code answers repeat calls. The
// function polls with WNOHANG every 5 ms until the deadline, and a waitpid error gives nullopt.
std::optional<int> HarnessClient::close_and_wait(std::chrono::milliseconds timeout) {
  close_input();
  {
    std::lock_guard lock(mu_);
    if (exit_code_) return exit_code_;
  }
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its status; a signal death gives 128 plus the signal, so SIGKILL (9)
      // gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::lock_guard lock(mu_);
      exit_code_ = code;
      pid_ = -1;
      return code;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Reads the whole file and keeps its last max_bytes. The result is empty when no path was set or
// the file cannot be read.
std::string HarnessClient::stderr_tail(std::size_t max_bytes) const {
  if (options_.stderr_path.empty()) return {};
  std::ifstream in(options_.stderr_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

std::string HarnessClient::transcript(std::size_t max_chars) const {
  std::ostringstream out;
  for (const auto& l : lines()) {
    // Each line is cut to max_chars characters with "..." appended.
    out << (l->text.size() > max_chars ? l->text.substr(0, max_chars) + "..." : l->text) << "\n";
  }
  return out.str();
}

}  // namespace pv::harness
