#pragma once
// The command line: one launch-time option, --conductor URL, which points this run at another
// conductor without touching the stored settings; plus the usual help and version requests.
// Read before logging exists, so nothing here logs.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pv::viewer_app {

// Launch overrides.
struct Cli {
  std::optional<std::string> conductor;  // the value of --conductor exactly as given; absent when not given
};

// The command line asked the process to end instead of starting: print `text` on the stream and
// exit with `exit_code` (0 for help and version, 2 for a usage error).
struct CliExit {
  enum class Stream { standard_output, standard_error };
  int exit_code;
  Stream stream;
  std::string text;
};

inline constexpr std::string_view command_name = "viewer-app";
inline constexpr std::string_view command_version = "0.1.0";
inline constexpr int usage_error_exit_code = 2;

// `args` are the process's arguments, the first naming the program (its file name is shown in
// usage lines). Arguments are taken in order, so "--help --bogus" prints help and "--bogus --help"
// is a usage error.
std::variant<Cli, CliExit> read_command_line(std::span<const std::string_view> args);

// The help texts for -h and --help; `program` is the name shown in the usage line.
std::string short_help(std::string_view program);
std::string long_help(std::string_view program);

// Puts --conductor into PV_CONDUCTOR_URL for this process (replacing an inherited value); leaves
// the environment alone when the option was not given. Call before any other thread exists.
void apply_launch_overrides(const Cli& cli);

}  // namespace pv::viewer_app
