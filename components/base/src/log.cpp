#include "pv/base/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pv::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  if (s == "off") return Level::off;
  if (s == "error") return Level::error;
  if (s == "warn") return Level::warn;
  if (s == "info") return Level::info;
  if (s == "debug") return Level::debug;
  if (s == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

const char* level_text(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "  OFF";
}

struct Global {
  std::shared_mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::logger> out = [] {
    auto logger = std::make_shared<spdlog::logger>("pv", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    return logger;
  }();
};

Global& global() {
  static Global g;
  return g;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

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
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target_covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  Level ceiling = best != nullptr ? best->level : Level::info;
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(ceiling);
}

Level Filter::max_level() const {
  Level m = Level::off;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

void set_filter(Filter filter) {
  auto& g = global();
  std::unique_lock lock(g.mu);
  g.filter = std::move(filter);
}

void init_from_env() {
  const char* v = std::getenv("PV_LOG");
  std::optional<Filter> f;
  if (v != nullptr) f = Filter::parse(v);
  set_filter(f ? std::move(*f) : Filter{});
}

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::shared_lock lock(g.mu);
  return g.filter.enabled(level, target);
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                 level_text(level), target, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.debug ? debug_quote(f.value) : f.value;
  }
  return line;
}

void record(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  global().out->info(format_record(level, target, message, fields));
}

}  // namespace pv::log
