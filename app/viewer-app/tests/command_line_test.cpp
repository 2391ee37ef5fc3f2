/*
 * Tests read_command_line, which turns an argument list into either a Cli holding the optional
 * conductor value or a CliExit carrying an exit code, an output stream and the exact text to
 * print. Help and version requests exit with 0 on standard output; usage errors exit with 2 on
 * standard error and end in a fixed usage line and hint. Arguments are read left to right, so
 * whichever request or error comes first decides the outcome. The two help renderers are checked
 * against the same texts, and apply_launch_overrides against the environment variable it writes.
 */
#include "pv/viewer_app/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <vector>

namespace {

using pv::viewer_app::Cli;
using pv::viewer_app::CliExit;
using pv::viewer_app::read_command_line;

// The -h text: each option and its description share one line, the description starting in a fixed
// column.
const char kShortHelp[] =
    "Pellwick viewer (GUI)\n"
    "\n"
    "Usage: pellwick-viewer [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --conductor <URL>  Override the conductor URL for this launch. Precedence: CLI > `PV_CONDUCTOR_URL` env "
    "var > persisted state > compile-time default. Not persisted \xE2\x80\x94 next launch without the flag reverts\n"
    "  -h, --help             Print help (see more with '--help')\n"
    "  -V, --version          Print version\n";

// The --help text: each description sits on its own indented lines, with a blank line between
// options.
const char kLongHelp[] =
    "Pellwick viewer (GUI)\n"
    "\n"
    "Usage: pellwick-viewer [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --conductor <URL>\n"
    "          Override the conductor URL for this launch. Precedence: CLI > `PV_CONDUCTOR_URL` env var > persisted "
    "state > compile-time default. Not persisted \xE2\x80\x94 next launch without the flag reverts.\n"
    "\n"
    "          Example: `viewer-app --conductor https://conductor.example.com`.\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n";

// Wraps the call so each case can give its arguments as a braced list.
std::variant<Cli, CliExit> read_args(std::vector<std::string_view> args) { return read_command_line(args); }

TEST(CommandLine, AcceptsTheConductorOptionInBothFormsTakingTheValueAsGiven) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> conductor;
  } cases[] = {
      {{"/opt/pellwick/pellwick-viewer"}, std::nullopt},
      {{"pellwick-viewer", "--conductor", "https://c.example.com"}, "https://c.example.com"},
      {{"pellwick-viewer", "--conductor=https://c.example.com/a=b"}, "https://c.example.com/a=b"},
      {{"pellwick-viewer", "--conductor="}, ""},
      {{"pellwick-viewer", "--conductor", " not a url "}, " not a url "},
      {{"pellwick-viewer", "--conductor", "-"}, "-"},
      {{"pellwick-viewer", "--conductor=--help"}, "--help"},
      {{"pellwick-viewer", "--conductor", "x", "--"}, "x"},
      {{}, std::nullopt},
  };
  // The value is taken verbatim: only the first '=' splits, empty, spaced, dash-only and
  // option-like values are kept, a trailing "--" is accepted, and an empty list with no program
  // name still parses.
  for (const auto& c : cases) {
    auto r = read_args(c.args);
    // The message names the first argument after the program name, or nothing when there is none.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(std::get<Cli>(r).conductor, c.conductor);
  }
}

TEST(CommandLine, HelpAndVersionTextsAreExactAndGoToStandardOutput) {
  struct Case {
    std::vector<std::string_view> args;
    std::string text;
  } cases[] = {
      {{"/usr/bin/pellwick-viewer", "-h"}, kShortHelp},
      {{"pellwick-viewer", "--help"}, kLongHelp},
      {{"pellwick-viewer", "-V"}, "viewer-app 0.1.0\n"},
      // The command name, not the executable's file name.
      {{"./pellwick-viewer", "--version"}, "viewer-app 0.1.0\n"},
      // Arguments are taken in order: a request before a bad argument wins.
      {{"pellwick-viewer", "--conductor", "x", "-h", "--bogus"}, kShortHelp},
      {{"pellwick-viewer", "-hV"}, kShortHelp},
      {{"pellwick-viewer", "-Vh"}, "viewer-app 0.1.0\n"},
  };
  // In a flag cluster the first letter wins: -hV prints the short help, -Vh prints the version.
  for (const auto& c : cases) {
    auto r = read_args(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.args[1];
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.exit_code, 0) << c.args[1];
    EXPECT_EQ(exit.stream, CliExit::Stream::standard_output) << c.args[1];
    EXPECT_EQ(exit.text, c.text) << c.args[1];
  }
  // The conductor option's short help as it stands in the help: 185 bytes, no closing full stop.
  std::string_view short_help(kShortHelp);
  auto start = short_help.find("Override");
  // The length is the newline's position minus the start of "Override"; 185 counts bytes, not
  // characters.
  auto line = short_help.substr(start, short_help.find('\n', start) - start);
  EXPECT_EQ(line.size(), 185u);
  // The renderers take the command name that appears in the usage line.
  EXPECT_EQ(pv::viewer_app::short_help("pellwick-viewer"), kShortHelp);
  EXPECT_EQ(pv::viewer_app::long_help("pellwick-viewer"), kLongHelp);
}

TEST(CommandLine, UsageErrorsNameTheArgumentAndExitWithTwo) {
  // Every usage error is "error: ", the problem, then the usage line and the hint to try --help.
  auto expected = [](std::string_view problem) {
    return "error: " + std::string(problem) +
           "\n\nUsage: pellwick-viewer [OPTIONS]\n\nFor more information, try '--help'.\n";
  };
  struct Case {
    std::vector<std::string_view> args;
    std::string text;
  } cases[] = {
      {{"pellwick-viewer", "--bogus"}, expected("unexpected argument '--bogus' found")},
      {{"pellwick-viewer", "--bogus=1"}, expected("unexpected argument '--bogus=1' found")},
      {{"pellwick-viewer", "stray"}, expected("unexpected argument 'stray' found")},
      {{"pellwick-viewer", "-"}, expected("unexpected argument '-' found")},
      {{"pellwick-viewer", "-x"}, expected("unexpected argument '-x' found")},
      {{"pellwick-viewer", "--cond", "x"}, expected("unexpected argument '--cond' found")},
      {{"pellwick-viewer", "--", "--help"}, expected("unexpected argument '--help' found")},
      {{"pellwick-viewer", "--bogus", "--help"}, expected("unexpected argument '--bogus' found")},
      {{"pellwick-viewer", "--conductor"},
       expected("a value is required for '--conductor <URL>' but none was supplied")},
      {{"pellwick-viewer", "--conductor", "--help"},
       expected("a value is required for '--conductor <URL>' but none was supplied")},
      {{"pellwick-viewer", "--conductor", "a", "--conductor", "b"},
       expected("the argument '--conductor <URL>' cannot be used multiple times")},
      {{"pellwick-viewer", "--conductor=a", "--conductor="},
       expected("the argument '--conductor <URL>' cannot be used multiple times")},
      {{"pellwick-viewer", "--help=full"},
       expected("unexpected value 'full' for '--help' found; no more were expected")},
      {{"pellwick-viewer", "--conductor", "a", "extra"}, expected("unexpected argument 'extra' found")},
  };
  // Notable cases: an unknown option is quoted whole with its =value, a prefix such as --cond is
  // not expanded, anything after "--" is positional, a separate --help after --conductor is not
  // taken as its value, a second --conductor is refused even when empty, and --help refuses a
  // value.
  for (const auto& c : cases) {
    auto r = read_args(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.args[1];
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.exit_code, 2) << c.args[1];
    EXPECT_EQ(exit.stream, CliExit::Stream::standard_error) << c.args[1];
    EXPECT_EQ(exit.text, c.text) << c.args[1];
  }
}

// Cli{} leaves the inherited variable as it is; a given value replaces it.
TEST(CommandLine, ConductorOverrideReplacesTheInheritedVariableOnlyWhenGiven) {
  ::setenv("PV_CONDUCTOR_URL", "https://inherited.example.com", 1);
  pv::viewer_app::apply_launch_overrides(Cli{});
  EXPECT_STREQ(std::getenv("PV_CONDUCTOR_URL"), "https://inherited.example.com");
  pv::viewer_app::apply_launch_overrides(Cli{"https://cli.example.com"});
  EXPECT_STREQ(std::getenv("PV_CONDUCTOR_URL"), "https://cli.example.com");
  // An empty value still counts as given and sets the variable to an empty string.
  pv::viewer_app::apply_launch_overrides(Cli{""});
  EXPECT_STREQ(std::getenv("PV_CONDUCTOR_URL"), "");
  ::unsetenv("PV_CONDUCTOR_URL");
}

}  // namespace
