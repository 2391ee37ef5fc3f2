/*
 * Tests pv::log from directive parsing to bytes on disk. Filters decide by level and target,
 * format_record builds each line, Logger filters and then formats once per output style, FdOutput
 * appends to files, and install sends the free functions through one process-wide Logger.
 * fixed_clock pins timestamps so whole lines compare exactly, Counted shows whether a field was
 * formatted at all, and TempDir gives file tests a scratch directory.
 */
#include "pv/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono;
using pv::log::Filter;
using pv::log::Level;

// 2026-12-12T19:00:00.123456Z
constexpr auto kFixedTime = sys_days{year{2026} / 12 / 12} + hours{19} + microseconds{123456};

// Cast to the clock's own duration type so it can serve as a Logger's clock; every record it
// stamps carries the same instant.
system_clock::time_point fixed_clock() { return time_point_cast<system_clock::duration>(kFixedTime); }

// A value whose text can only be produced by its formatter, which counts its calls.
struct Counted {
  // A pointer rather than a count, so any copy of the value still bumps the one counter the test
  // owns.
  std::atomic<int>* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Each call adds one to the counter and writes the fixed text "counted" through the string_view
  // formatter, whose parse this specialisation inherits.
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the pattern in place and creates the directory, so the
  // pattern lives in a mutable string and path_ comes from its result.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-log-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads in binary mode so the bytes, line ends included, come back exactly as written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directive with the longest matching target decides, a target covers others only across a ::
// boundary, and a bare level sets the default. So pellwick_transport::quic at debug passes through
// pellwick_transport=debug, while pellwick_transport::p2p_probe at warn is held back by its own
// error directive.
TEST(LogFilter, MostSpecificDirectiveDecidesAndCoversTargetsBelow) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::info, "viewer_app_lib", false},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::warn, "viewer_app_lib", true},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::debug, "pellwick_transport", true},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::trace, "pellwick_transport", false},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::debug, "pellwick_transport::quic",
       true},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::warn,
       "pellwick_transport::p2p_probe", false},
      {"warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error", Level::error,
       "pellwick_transport::p2p_probe", true},
      // A name that only shares a prefix is not below the target.
      {"warn,pellwick_transport=debug", Level::debug, "pellwick_transport_extra", false},
      {"warn,pellwick_transport=debug", Level::debug, "pellwick_transport:x", false},
      // Order does not matter: the more specific directive wins wherever it stands.
      {"pellwick_transport::p2p_probe=trace,pellwick_transport=error", Level::trace, "pellwick_transport::p2p_probe",
       true},
      {"pellwick_transport::p2p_probe=trace,pellwick_transport=error", Level::warn, "pellwick_transport", false},
      // The main module at debug, everything else at info.
      {"info,viewer_app_lib=debug", Level::debug, "viewer_app_lib", true},
      {"info,viewer_app_lib=debug", Level::debug, "viewer_app_lib::state", true},
      {"info,viewer_app_lib=debug", Level::debug, "pellwick_viewer_core", false},
      {"info,viewer_app_lib=debug", Level::info, "pellwick_viewer_core", true},
      {"info,viewer_app_lib=debug", Level::error, "clipboard_diag", true},
      // A level alone applies to every target; off drops everything.
      {"trace", Level::trace, "anything::below", true},
      {"off", Level::error, "viewer_app_lib", false},
      {"debug,viewer_app_lib=off", Level::error, "viewer_app_lib::native_ws", false},
      {"debug,viewer_app_lib=off", Level::debug, "Gtk", true},
      // Target directives alone leave the rest at error.
      {"pellwick_transport=debug", Level::warn, "viewer_app_lib", false},
      {"pellwick_transport=debug", Level::error, "viewer_app_lib", true},
      // Blanks around parts are ignored.
      {" warn , viewer_app_lib = trace ", Level::trace, "viewer_app_lib", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
  // max_level is the most verbose level any directive lets through: debug here, above the warn
  // default. A filter that is only off reports off.
  EXPECT_EQ(Filter::parse("warn,pellwick_transport=debug")->max_level(), Level::debug);
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::off);
}

TEST(LogFilter, AbsentOrUnparsableValueMeansInfo) {
  // Unknown level names, empty targets or values, a second '=', and upper-case level names all
  // fail to parse; from_variable then falls back to info for every target, as it does for a null
  // value.
  for (const char* bad : {"loud", "x=", "=info", "info,pellwick=verbose", "a=b=c", "INFO"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
    Filter f = Filter::from_variable(bad);
    EXPECT_TRUE(f.enabled(Level::info, "viewer_app_lib")) << bad;
    EXPECT_FALSE(f.enabled(Level::debug, "viewer_app_lib")) << bad;
  }
  Filter absent = Filter::from_variable(nullptr);
  EXPECT_TRUE(absent.enabled(Level::info, "anything"));
  EXPECT_FALSE(absent.enabled(Level::debug, "anything"));
  EXPECT_EQ(absent.max_level(), Level::info);
  EXPECT_TRUE(Filter::from_variable("trace").enabled(Level::trace, "anything"));
}

// Level names are padded on the left to five characters, so WARN and INFO lines have two spaces
// after the timestamp; the Logger adds each line's trailing newline.
TEST(LogFormat, LineIsExactForEveryLevel) {
  struct Case {
    Level level;
    const char* line;
  } cases[] = {
      {Level::error, "2026-12-12T19:00:00.123456Z ERROR viewer_app_lib: m\n"},
      {Level::warn, "2026-12-12T19:00:00.123456Z  WARN viewer_app_lib: m\n"},
      {Level::info, "2026-12-12T19:00:00.123456Z  INFO viewer_app_lib: m\n"},
      {Level::debug, "2026-12-12T19:00:00.123456Z DEBUG viewer_app_lib: m\n"},
      {Level::trace, "2026-12-12T19:00:00.123456Z TRACE viewer_app_lib: m\n"},
  };
  auto out = std::make_shared<pv::log::MemoryOutput>();
  pv::log::Logger logger(*Filter::parse("trace"), {out}, fixed_clock);
  for (const auto& c : cases) logger.record(c.level, "viewer_app_lib", "m", {});
  auto lines = out->lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(LogFormat, TimeIsUtcWithSixDigitsOfMicroseconds) {
  struct Case {
    system_clock::time_point time;
    const char* stamp;
  } cases[] = {
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{7},
       "2026-01-02T03:04:05.000007Z"},
      // Sub-microsecond parts are cut, not rounded up into the next microsecond.
      {sys_days{year{1999} / 12 / 31} + nanoseconds{999}, "1999-12-31T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    // format_record returns the line without a newline. The stamp is UTC with microseconds
    // zero-padded to six digits, so 7 microseconds print as .000007.
    auto line = pv::log::format_record(c.time, Level::info, "t", "m", {});
    EXPECT_EQ(line, std::string(c.stamp) + "  INFO t: m");
  }
}

TEST(LogFormat, FieldsFollowTheMessageInOrderWithDisplayOrDebugForm) {
  std::string owned_later = "kept";
  pv::Error err = pv::Error("connection refused").context("connect to relay");
  std::atomic<int> calls{0};
  auto line = pv::log::format_record(
      kFixedTime, Level::warn, "viewer_app_lib", "invalid value; \"using\" default",
      {pv::log::field("key", std::string("PV_IDLE_TIMEOUT_SECS")), pv::log::quoted("value", "a\"b\n\\\t\x01\x7f"),
       pv::log::field("count", 3), pv::log::field("neg", -42), pv::log::field("max", UINT64_MAX),
       pv::log::field("ratio", 0.5), pv::log::field("on", true), pv::log::field("error", err),
       pv::log::field("path", std::filesystem::path("/tmp/a b/viewer.log")), pv::log::field("s", owned_later),
       pv::log::field("c", Counted{&calls}), pv::log::quoted("empty", "")});
  EXPECT_EQ(line,
            "2026-12-12T19:00:00.123456Z  WARN viewer_app_lib: invalid value; \"using\" default "
            "key=PV_IDLE_TIMEOUT_SECS value=\"a\\\"b\\n\\\\\\t\\u{1}\\u{7f}\" count=3 neg=-42 "
            "max=18446744073709551615 ratio=0.5 on=true error=connect to relay path=/tmp/a b/viewer.log s=kept "
            "c=counted empty=\"\"");
  // The length of 2 keeps the embedded NUL in the view; debug_quote writes it as \0.
  EXPECT_EQ(pv::log::debug_quote(std::string_view("\0x", 2)), "\"\\0x\"");
}

TEST(LogFormat, ColoursDimTimeAndTargetColourLevelAndItaliciseFieldNames) {
  // The final true turns on ANSI styling: time and target with its colon are dim, the level is
  // coloured, and a field name is italic with a dim '='. Message and values stay plain.
  auto line = pv::log::format_record(kFixedTime, Level::error, "pellwick_transport", "bind failed",
                                     {pv::log::field("port", 443)}, true);
  EXPECT_EQ(line,
            "\x1b[2m2026-12-12T19:00:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mpellwick_transport:\x1b[0m "
            "bind failed \x1b[3mport\x1b[0m\x1b[2m=\x1b[0m443");
  struct Case {
    Level level;
    const char* coloured;
  } cases[] = {{Level::trace, "\x1b[35mTRACE\x1b[0m"},
               {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
               {Level::info, "\x1b[32m INFO\x1b[0m"},
               {Level::warn, "\x1b[33m WARN\x1b[0m"}};
  // Each colour wraps the padded name, so the pad space of INFO and WARN sits inside the escape
  // codes.
  for (const auto& c : cases) {
    EXPECT_NE(pv::log::format_record(kFixedTime, c.level, "t", "m", {}, true).find(c.coloured), std::string::npos);
  }
}

TEST(LogLogger, FiltersBeforeFormattingAndFormatsOncePerStyle) {
  std::atomic<int> calls{0};
  auto plain = std::make_shared<pv::log::MemoryOutput>(false);
  auto plain2 = std::make_shared<pv::log::MemoryOutput>(false);
  auto coloured = std::make_shared<pv::log::MemoryOutput>(true);
  // Filter{} passes info and drops debug, as the two records below show; the three outputs use
  // only two styles.
  pv::log::Logger logger(Filter{}, {plain, coloured, plain2}, fixed_clock);

  // A dropped record must not format its fields, so the counter stays at zero.
  logger.record(Level::debug, "viewer_app_lib", "dropped", std::vector{pv::log::field("c", Counted{&calls})});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(plain->lines().empty());

  logger.record(Level::info, "viewer_app_lib", "kept", std::vector{pv::log::field("c", Counted{&calls})});
  EXPECT_EQ(calls, 2);  // once plain, once coloured
  ASSERT_EQ(plain->lines().size(), 1u);
  EXPECT_EQ(plain->lines()[0], "2026-12-12T19:00:00.123456Z  INFO viewer_app_lib: kept c=counted\n");
  EXPECT_EQ(plain2->lines(), plain->lines());
  ASSERT_EQ(coloured->lines().size(), 1u);
  EXPECT_NE(coloured->lines()[0].find("\x1b["), std::string::npos);

  // A wider filter set later takes effect, including for levels above the old ceiling.
  logger.set_filter(*Filter::parse("warn,viewer_app_lib::state=trace"));
  // The new filter replaces the old one whole: the default drops to warn and max_level rises from
  // info to trace.
  EXPECT_TRUE(logger.enabled(Level::trace, "viewer_app_lib::state"));
  EXPECT_FALSE(logger.enabled(Level::info, "viewer_app_lib"));
  EXPECT_EQ(logger.max_level(), Level::trace);
}

// Opening appends to the existing content, files get no ANSI styling, and the inner block closes
// the output before the file is read back. Open failures carry the system's error text for a
// missing parent, a directory as the path, and a regular file used as a directory.
TEST(LogOutput, FileAppendsKeepsContentAndReportsOpenFailures) {
  TempDir dir;
  auto path = dir.path() / "viewer.log";
  std::ofstream(path) << "earlier run\n";
  {
    auto out = pv::log::FdOutput::open_append(path);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_FALSE((*out)->ansi());
    (*out)->write("next line\n");
  }
  EXPECT_EQ(read_file(path), "earlier run\nnext line\n");

  struct Case {
    std::filesystem::path path;
    const char* error;
  } cases[] = {
      {dir.path() / "missing" / "viewer.log", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {path / "viewer.log", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto out = pv::log::FdOutput::open_append(c.path);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().to_string(), c.error);
  }

  // A link in the file's place is refused when asked, and its target left alone.
  const auto link = dir.path() / "linked.log";
  std::filesystem::create_symlink(path, link);
  // Links::refuse fails on the symbolic link, while the default open follows it; neither open
  // changes the target's content.
  auto refused = pv::log::FdOutput::open_append(link, pv::log::FdOutput::Links::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Too many levels of symbolic links");
  EXPECT_TRUE(pv::log::FdOutput::open_append(link));
  EXPECT_EQ(read_file(path), "earlier run\nnext line\n");
}

TEST(LogOutput, LinesFromManyThreadsAndTwoWritersNeverMix) {
  TempDir dir;
  auto path = dir.path() / "viewer.log";
  // Two separate outputs on one file, each behind its own Logger, so lines can collide across
  // outputs as well as across threads.
  auto first = pv::log::FdOutput::open_append(path);
  auto second = pv::log::FdOutput::open_append(path);  // a second instance appending to the same file
  ASSERT_TRUE(first && second);
  pv::log::Logger a(Filter{}, {*first});
  pv::log::Logger b(Filter{}, {*second});
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  const std::string padding(300, 'x');  // long enough that a split write would show
  {
    // The jthreads join when the vector leaves scope at the block's end, so every record is
    // written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads write through a, odd threads through b.
        const auto& logger = t % 2 == 0 ? a : b;
        for (int i = 0; i < kRecords; ++i) {
          logger.record(
              Level::info, "pellwick_viewer_core", "tick",
              std::vector{pv::log::field("thread", t), pv::log::field("i", i), pv::log::field("pad", padding)});
        }
      });
    }
  }
  std::istringstream in(read_file(path));
  std::regex line_re(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO pellwick_viewer_core: tick thread=\d i=\d+ pad=x{300})");
  int count = 0;
  // A torn or interleaved write would break the 300-x run or merge two lines; the count must reach
  // 8 x 500 = 4000.
  for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
  EXPECT_EQ(count, kThreads * kRecords);
}

// Only this test installs the process-wide logger.
TEST(LogGlobal, InstallsOnceAndRoutesTheFacadeThroughTheInstalledLogger) {
  auto out = std::make_shared<pv::log::MemoryOutput>();
  // The first install wins; a second install or install_shared is refused with the same message
  // and the first Logger stays in place.
  ASSERT_TRUE(pv::log::install(
      std::make_unique<pv::log::Logger>(Filter{}, std::vector<std::shared_ptr<pv::log::Output>>{out}, fixed_clock)));
  auto again =
      pv::log::install(std::make_unique<pv::log::Logger>(Filter{}, std::vector<std::shared_ptr<pv::log::Output>>{}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "a process-wide logger is already installed");
  pv::log::Logger other(Filter{}, {});
  auto shared = pv::log::install_shared(other);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().to_string(), "a process-wide logger is already installed");

  // target::core prints as pellwick_viewer_core. Under Filter{} this debug record is dropped; once
  // set_filter raises that target to debug, the later one is written.
  pv::log::debug(pv::log::target::core, "hidden");
  pv::log::warn(pv::log::target::core, "shown", {pv::log::field("addr", "10.0.0.1:443")});
  pv::log::set_filter(*Filter::parse("info,pellwick_viewer_core=debug"));
  EXPECT_TRUE(pv::log::enabled(Level::debug, pv::log::target::core));
  pv::log::debug(pv::log::target::core, "now shown");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{
                              "2026-12-12T19:00:00.123456Z  WARN pellwick_viewer_core: shown addr=10.0.0.1:443\n",
                              "2026-12-12T19:00:00.123456Z DEBUG pellwick_viewer_core: now shown\n"}));
}

}  // namespace
