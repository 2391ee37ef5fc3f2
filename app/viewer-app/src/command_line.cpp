/*
 * Parses the viewer's arguments into a Cli, or into a CliExit that holds the exit code, the stream
 * and the text to print when the launch should stop instead. read_command_line walks the arguments
 * once and accepts only --conductor with a value, help and version. Help and version end parsing
 * at once, so later arguments are never checked. apply_launch_overrides then carries a parsed
 * conductor into the process environment.
 */
#include "pv/viewer_app/command_line.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace pv::viewer_app {
namespace {

constexpr std::string_view kAbout = "Pellwick viewer (GUI)";
constexpr std::string_view kConductorHelp =
    "Override the conductor URL for this launch. Precedence: CLI > `PV_CONDUCTOR_URL` env var > persisted state > "
    "compile-time default. Not persisted \u2014 next launch without the flag reverts";
constexpr std::string_view kConductorExample = "Example: `viewer-app --conductor https://conductor.example.com`.";
constexpr std::string_view kConductor = "--conductor <URL>";

// Takes the file name of argv[0], so "/opt/bin/foo" gives "foo". An empty argument list, or a path
// with no file name such as one ending in a slash, falls back to command_name.
std::string program_name(std::span<const std::string_view> args) {
  if (args.empty()) return std::string(command_name);
  auto name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string(command_name) : name;
}

// Every usage problem exits with usage_error_exit_code on standard error and prints a short usage
// line rather than the full help.
CliExit usage_error(std::string_view program, std::string_view problem) {
  return CliExit{
      usage_error_exit_code, CliExit::Stream::standard_error,
      fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", problem, program)};
}

CliExit unexpected_argument(std::string_view program, std::string_view arg) {
  return usage_error(program, fmt::format("unexpected argument '{}' found", arg));
}

CliExit help(std::string_view program, bool long_form) {
  return CliExit{0, CliExit::Stream::standard_output, long_form ? long_help(program) : short_help(program)};
}

CliExit version() {
  return CliExit{0, CliExit::Stream::standard_output, fmt::format("{} {}\n", command_name, command_version)};
}

// What the parser takes for an option rather than a value: anything starting with "-" except "-" itself.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

std::string short_help(std::string_view program) {
  return fmt::format(
      "{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n"
      "      {}  {}\n"
      "  -h, --help             Print help (see more with '--help')\n"
      "  -V, --version          Print version\n",
      kAbout, program, kConductor, kConductorHelp);
}

std::string long_help(std::string_view program) {
  return fmt::format(
      "{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n"
      "      {}\n"
      "          {}.\n"
      "\n"
      "          {}\n"
      "\n"
      "  -h, --help\n"
      "          Print help (see a summary with '-h')\n"
      "\n"
      "  -V, --version\n"
      "          Print version\n",
      kAbout, program, kConductor, kConductorHelp, kConductorExample);
}

// Index 0 is the program itself, so scanning starts at 1. Each option is checked as it is met, so
// the first problem found is the one reported.
std::variant<Cli, CliExit> read_command_line(std::span<const std::string_view> args) {
  const std::string program = program_name(args);
  Cli cli;
  bool options_ended = false;  // after "--" every argument is a positional one, and there are none
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Rejects a bare word, a lone "-", and any argument after "--", because no positional
    // arguments are taken.
    if (options_ended || !looks_like_option(arg)) return unexpected_argument(program, arg);
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.starts_with("--")) {
      // Splits at the first '=', so "--conductor=a=b" gives the name "--conductor" and the value
      // "a=b". An empty value after '=' is still taken.
      auto eq = arg.find('=');
      std::string_view name = arg.substr(0, eq);
      std::optional<std::string_view> joined;
      if (eq != std::string_view::npos) joined = arg.substr(eq + 1);
      if (name == "--help" || name == "--version") {
        if (joined) {
          return usage_error(program,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected", *joined, name));
        }
        return name == "--help" ? help(program, true) : version();
      }
      if (name != "--conductor") return unexpected_argument(program, arg);
      // A second --conductor is refused even when it carries the same URL.
      if (cli.conductor) {
        return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times", kConductor));
      }
      if (joined) {
        cli.conductor = std::string(*joined);
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        cli.conductor = std::string(args[++i]);
      } else {
        return usage_error(program, fmt::format("a value is required for '{}' but none was supplied", kConductor));
      }
      continue;
    }
    // A cluster of short flags ("-hV"), taken in order.
    for (char c : arg.substr(1)) {
      // Every branch returns, so the first character decides the result: "-hV" prints short help,
      // "-Vh" prints the version, and "-x" reports "-x".
      if (c == 'h') return help(program, false);
      if (c == 'V') return version();
      return unexpected_argument(program, fmt::format("-{}", c));
    }
  }
  return cli;
}

void apply_launch_overrides(const Cli& cli) {
  // The overwrite flag 1 replaces any value already in the environment. Nothing is set when no
  // conductor was given.
  if (cli.conductor) ::setenv("PV_CONDUCTOR_URL", cli.conductor->c_str(), 1);
}

}  // namespace pv::viewer_app
