#pragma once
// Structured logging: a level, a target naming the component that speaks, a short message and
// named fields. Per-target level directives come from the PV_LOG environment variable
// ("info", "pellwick_transport=debug,warn"); a directive for a target also covers the targets
// below it ("pellwick_transport" covers "pellwick_transport::p2p_probe").

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pv::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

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

// One named field. A display value is written as plain text; a debug value is a text written
// quoted with escapes.
struct Field {
  std::string_view name;
  std::string value;
  bool debug = false;
};

// The debug form of a text: double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// A field written as plain text (paths, error descriptions, numbers).
inline Field field(std::string_view name, std::string value) { return Field{name, std::move(value), false}; }
template <class T>
  requires(!std::convertible_to<T, std::string>)
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value), false};
}
// A text field written in debug form: quoted, with escapes.
inline Field quoted(std::string_view name, std::string_view text) { return Field{name, std::string(text), true}; }

// A parsed level filter: the most specific directive that matches a record's target decides.
class Filter {
 public:
  // The filter used when the variable is absent or does not parse: info for every target.
  Filter() = default;
  // nullopt when the text does not parse as a whole.
  static std::optional<Filter> parse(std::string_view directives);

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

// Replaces the process-wide filter (tests and start-up). Thread-safe.
void set_filter(Filter filter);
// Reads PV_LOG into the process-wide filter; "info" when absent or unparsable.
void init_from_env();

[[nodiscard]] bool enabled(Level level, std::string_view target);

// The text of one record line, without the line break and without colour codes.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields);

void record(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { record(Level::trace, t, m, f); }

}  // namespace pv::log
