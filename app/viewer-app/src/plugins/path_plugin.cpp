// The path module: the user's folders and the path texts.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/viewer_app/plugins/paths.h"
#include "pv/viewer_app/private_folder.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Invocation;
using detail::PluginContext;

// If getcwd fails, for example when the path does not fit the 4096-byte buffer, "/" is used as the
// working folder.
std::string current_dir() {
  std::array<char, 4096> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

using detail::Call;
using detail::key_arg;

// The directory number defaults to 0, which base_directory_from_number refuses. A call missing
// that key is therefore rejected rather than mapped to a folder.
struct ResolveDirectoryArgs {
  std::uint64_t directory = 0;
  std::optional<std::string> path;
  // The keys tuple pairs each JSON key name with the member it fills.
  static constexpr auto keys =
      std::tuple{key_arg("directory", &ResolveDirectoryArgs::directory), key_arg("path", &ResolveDirectoryArgs::path)};
};
using PathsArgs = detail::OneKey<"paths", std::vector<std::string>>;
using OnePathArgs = detail::OneKey<"path", std::string>;
// The ext key is optional; when it is absent the basename is returned unstripped.
struct BasenameArgs {
  std::string path;
  std::optional<std::string> ext;
  static constexpr auto keys = std::tuple{key_arg("path", &BasenameArgs::path), key_arg("ext", &BasenameArgs::ext)};
};

// Every command answers at once, with a JSON text or the error's text.
class PathPlugin final : public detail::TablePlugin<PathPlugin> {
 public:
  explicit PathPlugin(PathEnvironment env) : env_(std::move(env)) {}
  std::string_view name() const override { return "path"; }

 private:
  // Only a successful string is turned into a JSON string text; an error goes on to answer
  // unchanged.
  static void answer_text(Call& call, Result<std::string> r) {
    if (r) r = detail::to_json_text(*r);
    detail::answer(call.inv.reply, std::move(r));
  }

  // Resolution goes number, then folder, then the private-folder check for temp, then an optional
  // join with the relative path. The first failure carries through to the answer.
  void resolve_directory_of(ResolveDirectoryArgs a, Call& call) {
    // An unknown number is rejected as an invalid "directory" argument, naming the number, before
    // any folder lookup.
    auto which = base_directory_from_number(a.directory);
    if (!which) {
      call.inv.reply.reject(
          bridge::invalid_args_text("directory", call.command, "unknown folder number " + std::to_string(a.directory)));
      return;
    }
    auto folder = resolve_directory(*which, env_);
    // The temporary folder is handed out only once it is there and this user's alone.
    if (folder && *which == BaseDirectory::temp) folder = private_folder(*folder);
    // An empty or missing path leaves the folder as is. Otherwise join_paths normalizes the
    // result, so "a/../b" under /home/u gives "/home/u/b".
    if (folder && a.path && !a.path->empty()) folder = join_paths({*folder, *a.path});
    answer_text(call, std::move(folder));
  }

  // join and resolve.
  void combine(PathsArgs a, Call& call) {
    // One handler serves both rows, told apart by the command name. "resolve" reads the process's
    // working folder at call time, so its answer depends on the current directory.
    answer_text(call, call.command == "join" ? join_paths(a.value) : resolve_paths(a.value, current_dir()));
  }

  void normalize(OnePathArgs a, Call& call) { answer_text(call, normalize_path(a.value)); }
  void dirname(OnePathArgs a, Call& call) { answer_text(call, dirname_of(a.value)); }
  void extname(OnePathArgs a, Call& call) { answer_text(call, extname_of(a.value)); }
  void is_absolute(OnePathArgs a, Call& call) {
    // "true" and "false" are already JSON text, so they skip the string conversion in answer_text.
    detail::answer(call.inv.reply, std::string(is_absolute_path(a.value) ? "true" : "false"));
  }
  void basename(BasenameArgs a, Call& call) {
    // The optional string is turned into an optional string_view that points into the argument
    // struct, which outlives the call.
    answer_text(call, basename_of(a.path, a.ext ? std::optional<std::string_view>(*a.ext) : std::nullopt));
  }

  PathEnvironment env_;

 public:
  // The module's commands, after the handlers they name.
  using P = PathPlugin;
  // The table maps each command name to its handler; "join" and "resolve" both lead to combine.
  static constexpr Row commands[] = {
      detail::body_row<&P::resolve_directory_of>("resolve_directory"),
      detail::body_row<&P::combine>("join"),
      detail::body_row<&P::normalize>("normalize"),
      detail::body_row<&P::combine>("resolve"),
      detail::body_row<&P::dirname>("dirname"),
      detail::body_row<&P::basename>("basename"),
      detail::body_row<&P::extname>("extname"),
      detail::body_row<&P::is_absolute>("is_absolute"),
  };
};

}  // namespace

std::shared_ptr<shell::Plugin> make_path_plugin(PathEnvironment env) {
  return std::make_shared<PathPlugin>(std::move(env));
}

}  // namespace pv::viewer_app::plugins
