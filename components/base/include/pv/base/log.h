#pragma once
// Structured logging: a level, a target naming the component that speaks, a short message and
// named fields. Per-target level directives come from the PV_LOG environment variable
// ("info", "pellwick_transport=debug,warn"); a directive for a target also covers the targets
// below it ("pellwick_transport" covers "pellwick_transport::p2p_probe").
//
// A record below the filter costs one relaxed atomic load and a comparison: fields hold their
// values unformatted (views, numbers, a pointer to the object) and are turned into text only
// when the record is written. Build fields inside the logging call; a Field refers to the value
// it was made from and must not outlive the full expression.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pv/base/error.h"

namespace pv::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The environment variable holding the level directives.
inline constexpr const char* filter_variable = "PV_LOG";

// Targets of the system's own components.
namespace target {
inline constexpr std::string_view app = "viewer_app_lib";
inline constexpr std::string_view multi_session = "viewer_app_lib::multi_session";
inline constexpr std::string_view native_ws = "viewer_app_lib::native_ws";
inline constexpr std::string_view state = "viewer_app_lib::state";
inline constexpr std::string_view clipboard_diag = "clipboard_diag";
inline constexpr std::string_view webview2_guard = "pellwick_webview2_guard::windows_impl";
inline constexpr std::string_view clipboard_files = "pellwick_clipboard_files";
inline constexpr std::string_view core = "pellwick_viewer_core";
inline constexpr std::string_view transport = "pellwick_transport";
inline constexpr std::string_view p2p_probe = "pellwick_transport::p2p_probe";
}  // namespace target

// The debug form of a text: double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// One named field of a record. A display value is written as plain text; a debug value is a
// text written quoted with escapes. The value stays unformatted until the record is written.
class Field {
 public:
  // Appends the value's text (display or debug form) to `out`.
  void append_value(fmt::memory_buffer& out) const;

  std::string_view name;

 private:
  enum class Kind : std::uint8_t { text, owned, signed_int, unsigned_int, floating, boolean, custom };
  using Formatter = void (*)(fmt::memory_buffer&, const void*);

  Field(std::string_view n, Kind k) : name(n), kind_(k) {}

  Kind kind_;
  bool debug_ = false;
  std::string_view text_;  // text: the caller's characters
  std::string owned_;      // owned: a text handed over by value
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
  } number_{};
  const void* object_ = nullptr;  // custom: the caller's object, written by `format_`
  Formatter format_ = nullptr;

  friend Field field(std::string_view, std::string_view);
  friend Field field(std::string_view, std::string&&);
  friend Field field(std::string_view, const std::filesystem::path&);
  friend Field field(std::string_view, const Error&);
  friend Field quoted(std::string_view, std::string_view);
  template <class T>
  friend Field make_number_field(std::string_view, T);
  template <class T>
  friend Field make_custom_field(std::string_view, const T&);
};

// A text written plainly: paths, error descriptions, addresses.
inline Field field(std::string_view name, std::string_view text) {
  Field f(name, Field::Kind::text);
  f.text_ = text;
  return f;
}
inline Field field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
// A text handed over by value is kept by the field (a move, no copy).
inline Field field(std::string_view name, std::string&& text) {
  Field f(name, Field::Kind::owned);
  f.owned_ = std::move(text);
  return f;
}
inline Field field(std::string_view name, const std::filesystem::path& path) { return field(name, path.string()); }
// An error value shows its outermost context text only, not the chain of causes beneath it.
inline Field field(std::string_view name, const Error& error) { return field(name, std::string_view(error.message())); }

template <class T>
Field make_number_field(std::string_view name, T value) {
  if constexpr (std::same_as<T, bool>) {
    Field f(name, Field::Kind::boolean);
    f.number_.b = value;
    return f;
  } else if constexpr (std::floating_point<T>) {
    Field f(name, Field::Kind::floating);
    f.number_.d = static_cast<double>(value);
    return f;
  } else if constexpr (std::is_signed_v<T>) {
    Field f(name, Field::Kind::signed_int);
    f.number_.i = static_cast<std::int64_t>(value);
    return f;
  } else {
    Field f(name, Field::Kind::unsigned_int);
    f.number_.u = static_cast<std::uint64_t>(value);
    return f;
  }
}

template <class T>
Field make_custom_field(std::string_view name, const T& value) {
  Field f(name, Field::Kind::custom);
  f.object_ = &value;
  f.format_ = [](fmt::memory_buffer& out, const void* object) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(object));
  };
  return f;
}

// Numbers and booleans, written as fmt writes them.
template <class T>
requires(Integer<T> || std::floating_point<T> || std::same_as<T, bool>) Field field(std::string_view name, T value) {
  return make_number_field(name, value);
}

// Anything else fmt can format (addresses, enums with a formatter), formatted only when written.
template <class T>
requires(!Integer<T> && !std::floating_point<T> && !std::same_as<T, bool> &&
         !std::convertible_to<const T&, std::string_view> && !std::same_as<T, std::string> &&
         !std::same_as<T, std::filesystem::path> && !std::same_as<T, Error> && fmt::is_formattable<T>::value) Field
    field(std::string_view name, const T& value) {
  return make_custom_field(name, value);
}

// A text field written in debug form: quoted, with escapes.
inline Field quoted(std::string_view name, std::string_view text) {
  Field f(name, Field::Kind::text);
  f.text_ = text;
  f.debug_ = true;
  return f;
}

// A parsed level filter: the most specific directive that matches a record's target decides.
class Filter {
 public:
  // The filter used when the variable is absent or does not parse: info for every target.
  Filter() = default;
  // nullopt when the text does not parse as a whole.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter for the variable's value: "info" when absent or unparsable (silently).
  static Filter from_variable(const char* value);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  [[nodiscard]] Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_{{"", Level::info}};
};

// Where the lines of records go. write() is called from any thread with one whole line,
// line break included, and must write it in one piece or drop it; it never reports a failure.
class Output {
 public:
  virtual ~Output() = default;
  // Whether this output wants the line with ANSI colour and style codes.
  [[nodiscard]] virtual bool ansi() const = 0;
  virtual void write(std::string_view line) = 0;
};

// A file descriptor: one write(2) per line under the output's own lock, so lines from different
// threads never mix and a file opened for appending gets whole lines even when shared with a
// second process. Failed writes are dropped.
class FdOutput final : public Output {
 public:
  // Standard error; the descriptor is not closed by this object.
  static std::shared_ptr<FdOutput> standard_error(bool ansi);
  // Whether a link in the file's place is followed when it is opened.
  enum class Links { follow, refuse };
  // Opens (creating when missing) a file for appending; the error is the OS's description.
  static Result<std::shared_ptr<FdOutput>> open_append(const std::filesystem::path& path,
                                                       Links links = Links::follow);

  FdOutput(int fd, bool owned, bool ansi) : fd_(fd), owned_(owned), ansi_(ansi) {}
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  [[nodiscard]] bool ansi() const override { return ansi_; }
  void write(std::string_view line) override;

 private:
  std::mutex mu_;  // serialises writes from every thread
  int fd_;
  bool owned_;
  bool ansi_;
};

// Keeps every line in memory: for tests that look at what was logged.
class MemoryOutput final : public Output {
 public:
  explicit MemoryOutput(bool ansi = false) : ansi_(ansi) {}
  [[nodiscard]] bool ansi() const override { return ansi_; }
  void write(std::string_view line) override;
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  bool ansi_;
  mutable std::mutex mu_;           // guards lines_; writers are any thread
  std::vector<std::string> lines_;  // each with its line break
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The text of one record line with its line break: UTC time with microseconds, the level in
// five columns, the target, the message as given and the fields in order. With `ansi`, the time
// and target are dimmed, the level coloured by severity and field names in italics.
void format_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields, bool ansi);

// A filter in front of a set of outputs. Thread-safe: records come from every thread.
class Logger {
 public:
  explicit Logger(Filter filter, std::vector<std::shared_ptr<Output>> outputs,
                  Clock clock = std::chrono::system_clock::now);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // Filters first; formats the line only when it passes, once per style the outputs need.
  void record(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;
  void set_filter(Filter filter);
  // The most verbose level the filter lets through (for forwarding other logging systems).
  [[nodiscard]] Level max_level() const { return max_level_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Level> max_level_;  // lets records below every directive skip the lock
  mutable std::shared_mutex mu_;  // guards filter_: replaced by set_filter, read by every thread
  Filter filter_;
  std::vector<std::shared_ptr<Output>> outputs_;  // fixed at construction
  Clock clock_;                                   // fixed at construction
};

// The process-wide logger. Until one is installed, records go to standard error without
// colours, filtered by "info" (or by init_from_env / set_filter).
//
// Installs `logger` for the rest of the process. Fails when one was installed before; the
// installed logger is never replaced or destroyed.
Result<void> install(std::unique_ptr<Logger> logger);
// Installs `logger`, which another copy of this library in the same process owns (a module that
// links its own copy), so that both copies write through the one logger. Fails as install() does.
Result<void> install_shared(Logger& logger);
[[nodiscard]] Logger& current();

// Replaces the process-wide filter (tests and start-up). Thread-safe.
void set_filter(Filter filter);
// Reads PV_LOG into the process-wide filter; "info" when absent or unparsable.
void init_from_env();

[[nodiscard]] bool enabled(Level level, std::string_view target);

// The text of one record line, without the line break and without colour codes, at `time`.
std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields, bool ansi = false);
// The same at the current time.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields);

void record(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  record(Level::error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  record(Level::warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  record(Level::info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  record(Level::debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  record(Level::trace, t, m, f);
}

}  // namespace pv::log
