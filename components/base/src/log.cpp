/*
 * Implements the logger declared in log.h: it parses directive text into a Filter, renders records
 * into single text lines and hands those lines to outputs. A call to the free record() goes
 * through current(), which returns the installed logger or a fallback that is never destroyed. The
 * Logger first compares the level with an atomic maximum, then asks its filter under a shared
 * lock, and formats only when both pass. Each line is formatted at most once per style, plain and
 * ANSI, and is passed whole to every output.
 */
#include "pv/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace pv::log {
namespace {

// Level names must match exactly, including case; any other text, such as "INFO" or "warning",
// gives nullopt, and Filter::parse then rejects the whole directive string.
std::optional<Level> parse_level(std::string_view s) {
  if (s == "off") return Level::off;
  if (s == "error") return Level::error;
  if (s == "warn") return Level::warn;
  if (s == "info") return Level::info;
  if (s == "debug") return Level::debug;
  if (s == "trace") return Level::trace;
  return std::nullopt;
}

// Strips only spaces and tabs, so "a = debug , warn" parses the same as "a=debug,warn"; a newline
// or other whitespace stays in place and makes the level name unknown.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers its own target and every target below it at "::", never a mere prefix.
bool target_covers(std::string_view directive, std::string_view target) {
  // The empty directive covers every target. For the directive "pellwick_transport", the target
  // "pellwick_transport::p2p_probe" passes because the rest begins with "::", while
  // "pellwick_transport_x" fails even though it shares the prefix.
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Each name is padded to five columns so that what follows the level lines up. Logger::record
// never formats off because enabled rejects it; format_record can be given off and then writes "
// OFF".
std::string_view level_text(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "  OFF";
}

// Returns one ANSI colour sequence per severity; off gets none, so its level text keeps the
// default style.
std::string_view level_colour(Level l) {
  switch (l) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
    case Level::off:
      break;
  }
  return "";
}

// Every styled span in format_line is followed by kReset, so a style never runs into the next part
// of the line.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Writes decimal digits left-padded with zeros to `width`. The sign goes before the padding and
// does not count toward the width, so 7 at width 2 gives "07" and -5 at width 3 gives "-005".
// Negating through unsigned keeps the smallest long long from overflowing, and 24 bytes hold its
// 19 digits.
void append_digits(fmt::memory_buffer& out, long long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long long v =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  // A do-while, so that zero still writes one "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// 2026-12-12T19:00:00.123456Z
void append_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps times before the epoch on the correct day, so the time of day
  // passed to hh_mm_ss is never negative.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{micros - day};
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, hms.hours().count(), 2);
  out.push_back(':');
  append_digits(out, hms.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, hms.seconds().count(), 2);
  out.push_back('.');
  // subseconds counts microseconds here because the time was floored to microseconds; 123
  // microseconds is written as "000123".
  append_digits(out, hms.subseconds().count(), 6);
  out.push_back('Z');
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  // Reading each byte as unsigned char keeps bytes of 0x80 and above out of the control-character
  // test, so multi-byte UTF-8 passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        append(out, "\\\"");
        break;
      case '\\':
        append(out, "\\\\");
        break;
      case '\n':
        append(out, "\\n");
        break;
      case '\r':
        append(out, "\\r");
        break;
      case '\t':
        append(out, "\\t");
        break;
      case '\0':
        append(out, "\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Records before an install go to standard error, uncoloured, filtered by "info". Never
// destroyed: threads may still log while static objects are torn down at exit.
Logger& fallback_logger() {
  // A function-local static is initialised only once, even when several threads log for the first
  // time together; Filter{} means info for every target.
  static Logger* logger = new Logger(Filter{}, {FdOutput::standard_error(false)});
  return *logger;
}

std::atomic<Logger*> g_installed{nullptr};  // set once by install(), then never changed

}  // namespace

// Uses the same escaping as quoted() fields, so a text reads identically here and in a log line.
std::string debug_quote(std::string_view text) {
  fmt::memory_buffer out;
  append_debug_quoted(out, text);
  return fmt::to_string(out);
}

// text and owned differ only in where the characters are stored. custom calls the stored formatter
// on the object pointer, so the object must still be alive when the line is written; this holds
// within the logging call's full expression.
void Field::append_value(fmt::memory_buffer& out) const {
  switch (kind_) {
    case Kind::text:
      if (debug_) {
        append_debug_quoted(out, text_);
      } else {
        append(out, text_);
      }
      return;
    case Kind::owned:
      if (debug_) {
        append_debug_quoted(out, owned_);
      } else {
        append(out, owned_);
      }
      return;
    case Kind::signed_int:
      fmt::format_to(std::back_inserter(out), "{}", number_.i);
      return;
    case Kind::unsigned_int:
      fmt::format_to(std::back_inserter(out), "{}", number_.u);
      return;
    case Kind::floating:
      fmt::format_to(std::back_inserter(out), "{}", number_.d);
      return;
    case Kind::boolean:
      append(out, number_.b ? "true" : "false");
      return;
    case Kind::custom:
      format_(out, object_);
      return;
  }
}

// Starts from an empty list so the default info directive is dropped. Empty parts are skipped,
// which makes "info,,debug" and a trailing comma acceptable. A bare level adds a directive for
// every target, and a part with "=" adds a target directive. One bad part, such as "=debug" or
// "a=loud", rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  f.directives_.clear();
  bool have_default = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(part);
        if (!l) return std::nullopt;
        f.directives_.push_back({"", *l});
        have_default = true;
      } else {
        auto name = trim(part.substr(0, eq));
        auto l = parse_level(trim(part.substr(eq + 1)));
        if (name.empty() || !l) return std::nullopt;
        f.directives_.push_back({std::string(name), *l});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A filter made only of target directives leaves every other target at error, as is usual
  // for per-target filters.
  if (!have_default) f.directives_.push_back({"", Level::error});
  // For example, "pellwick_transport=debug" gives [pellwick_transport=debug, every target=error].
  return f;
}

Filter Filter::from_variable(const char* value) {
  // An unset variable and an unparsable text both give the default info filter, and nothing is
  // logged about the bad text.
  if (value == nullptr) return Filter{};
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : Filter{};
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Later directives win ties, so "a=debug,a=warn" ends at warn.
    if (target_covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  // The longest covering directive wins. With "pellwick_transport=debug,warn", the target
  // "pellwick_transport::p2p_probe" ends at debug and "viewer_app_lib" at warn, so an info record
  // passes for the first and is dropped for the second. When no directive covers the target, the
  // ceiling is info.
  Level ceiling = best != nullptr ? best->level : Level::info;
  // off is never enabled, and an off directive lets nothing through because every real level sorts
  // above it.
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(ceiling);
}

Level Filter::max_level() const {
  // Logger uses this as a quick upper bound. For "pellwick_transport=debug,warn" it is debug, so
  // trace records skip both the lock and the directive scan.
  Level m = Level::off;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

std::shared_ptr<FdOutput> FdOutput::standard_error(bool ansi) {
  // Not owned, so the destructor leaves standard error open.
  return std::make_shared<FdOutput>(STDERR_FILENO, false, ansi);
}

Result<std::shared_ptr<FdOutput>> FdOutput::open_append(const std::filesystem::path& path, Links links) {
  // With refuse, O_NOFOLLOW makes open fail when the final path component is a symbolic link.
  // O_CLOEXEC keeps the descriptor out of programs the process executes, and the 0644 mode applies
  // only when the file is created.
  const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | no_follow, 0644);
  // errno is read straight after open, before any other call can change it.
  if (fd < 0) return fail(std::strerror(errno));
  return std::make_shared<FdOutput>(fd, true, false);
}

FdOutput::~FdOutput() {
  if (owned_) ::close(fd_);
}

void FdOutput::write(std::string_view line) {
  // The lock is held for the whole loop, so a line split by partial writes is finished before
  // another thread's line starts.
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    // A short write advances the view and the loop writes the rest. EINTR retries the same call;
    // any other error drops what remains of the line.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // dropped: write failures never reach the code that logged
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemoryOutput::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

// Returns a copy taken under the lock, so tests can read it while other threads keep writing.
std::vector<std::string> MemoryOutput::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void format_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields, bool ansi) {
  // The parts go in this order: time, level, target with a colon, message, then each field as a
  // space, name, "=" and value. With ansi, each styled part is followed by a reset, so the plain
  // line is the same text without the escape sequences. Fields keep their given order, and their
  // names are never escaped.
  if (ansi) append(out, kDim);
  append_time(out, time);
  if (ansi) append(out, kReset);
  out.push_back(' ');
  if (ansi) append(out, level_colour(level));
  append(out, level_text(level));
  if (ansi) append(out, kReset);
  out.push_back(' ');
  if (ansi) append(out, kDim);
  append(out, target);
  out.push_back(':');
  if (ansi) append(out, kReset);
  out.push_back(' ');
  append(out, message);
  for (const auto& f : fields) {
    out.push_back(' ');
    if (ansi) append(out, kItalic);
    append(out, f.name);
    if (ansi) {
      append(out, kReset);
      append(out, kDim);
    }
    // With ansi, only the "=" is dimmed, between the italic name and the unstyled value.
    out.push_back('=');
    if (ansi) append(out, kReset);
    f.append_value(out);
  }
  // The line break is always the last byte; format_record depends on this when it cuts the break
  // off.
  out.push_back('\n');
}

// A null clock is replaced with system_clock::now so record() can always call it, and max_level_
// starts from the given filter.
Logger::Logger(Filter filter, std::vector<std::shared_ptr<Output>> outputs, Clock clock)
    : max_level_(filter.max_level()),
      filter_(std::move(filter)),
      outputs_(std::move(outputs)),
      clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

bool Logger::enabled(Level level, std::string_view target) const {
  // This is the fast path: one relaxed load and a comparison in enum order. Only records at or
  // below the most verbose directive take the shared lock and scan the filter.
  if (level == Level::off || level > max_level_.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(mu_);
  return filter_.enabled(level, target);
}

void Logger::set_filter(Filter filter) {
  std::unique_lock lock(mu_);
  // The maximum and the filter change together under the exclusive lock. A reader that passed the
  // relaxed check using the old maximum still has the new filter decide, under the shared lock.
  max_level_.store(filter.max_level(), std::memory_order_relaxed);
  filter_ = std::move(filter);
}

void Logger::record(Level level, std::string_view target, std::string_view message,
                    std::span<const Field> fields) const {
  if (!enabled(level, target)) return;
  try {
    // The time is read once, so every output shows the same timestamp for one record.
    auto now = clock_();
    // At most two lines: plain and coloured, each formatted once whatever the number of outputs.
    fmt::memory_buffer lines[2];
    bool formatted[2] = {false, false};
    for (const auto& output : outputs_) {
      // style indexes the two buffers, 0 for plain and 1 for ANSI. With three plain outputs and
      // one coloured output, format_line runs twice.
      int style = output->ansi() ? 1 : 0;
      if (!formatted[style]) {
        format_line(lines[style], now, level, target, message, fields, style == 1);
        formatted[style] = true;
      }
      output->write(std::string_view(lines[style].data(), lines[style].size()));
    }
  } catch (...) {
    // A record that cannot be formatted or written is dropped; logging never fails its caller.
  }
}

Result<void> install(std::unique_ptr<Logger> logger) {
  if (!logger) return fail("no logger to install");
  Logger* expected = nullptr;
  // Only the first install changes the pointer from null. The acq_rel exchange pairs with the
  // acquire load in current(), so a thread that loads the pointer sees the fully built logger. On
  // failure the unique_ptr still owns the logger and destroys it on return.
  if (!g_installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return fail("a process-wide logger is already installed");
  }
  logger.release();  // lives for the rest of the process
  return {};
}

Result<void> install_shared(Logger& logger) {
  Logger* expected = nullptr;
  // Stores the caller's logger without taking ownership. Because the pointer is never cleared,
  // that logger must outlive all logging in the process.
  if (!g_installed.compare_exchange_strong(expected, &logger, std::memory_order_acq_rel)) {
    return fail("a process-wide logger is already installed");
  }
  return {};
}

Logger& current() {
  Logger* installed = g_installed.load(std::memory_order_acquire);
  // Before any install, this function, the free set_filter and init_from_env all act on the
  // fallback logger. A filter set at that point does not carry over to a logger installed later.
  return installed != nullptr ? *installed : fallback_logger();
}

void set_filter(Filter filter) { current().set_filter(std::move(filter)); }

void init_from_env() { set_filter(Filter::from_variable(std::getenv(filter_variable))); }

bool enabled(Level level, std::string_view target) { return current().enabled(level, target); }

std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields, bool ansi) {
  fmt::memory_buffer out;
  format_line(out, time, level, target, message, std::span<const Field>(fields.begin(), fields.size()), ansi);
  // Drops the final byte, which is the line break format_line always appends.
  return std::string(out.data(), out.size() - 1);
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields) {
  // Uses the system clock rather than an installed logger's clock, and always formats without
  // colour.
  return format_record(std::chrono::system_clock::now(), level, target, message, fields);
}

void record(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The Field objects in the initializer list live until the end of the caller's full expression,
  // so the span stays valid for the whole record.
  current().record(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace pv::log
