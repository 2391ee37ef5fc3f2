// The path module: the user's folders and the path texts.

#include <unistd.h>

#include <algorithm>
#include <array>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/viewer_app/plugins/paths.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

std::string current_dir() {
  std::array<char, 4096> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

class PathPlugin final : public shell::Plugin {
 public:
  explicit PathPlugin(PathEnvironment env) : env_(std::move(env)) {}
  std::string_view name() const override { return "path"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext&) override {
    static constexpr std::string_view known[] = {"resolve_directory", "join",     "normalize", "resolve",
                                                 "dirname",           "basename", "extname",   "is_absolute"};
    if (std::find(std::begin(known), std::end(known), command) == std::end(known)) return false;
    detail::answer(inv.reply, run(command, inv));
    return true;
  }

 private:
  Result<std::string> run(std::string_view command, Invocation& inv) const {
    const bridge::ArgReader args(command, inv.body, inv.channels);
    auto text = [](Result<std::string> r) -> Result<std::string> {
      if (!r) return r;
      return detail::to_json_text(*r);
    };
    if (command == "resolve_directory") {
      auto dir = args.required<std::uint64_t>("directory");
      auto path = args.optional<std::string>("path");
      if (!dir) return fail(std::move(dir.error()));
      if (!path) return fail(std::move(path.error()));
      auto which = base_directory_from_number(*dir);
      if (!which) {
        return fail(bridge::invalid_args_text("directory", command, "unknown folder number " + std::to_string(*dir)));
      }
      auto folder = resolve_directory(*which, env_);
      if (!folder) return folder;
      if (*path && !(*path)->empty()) return text(join_paths({*folder, **path}));
      return text(std::move(folder));
    }
    if (command == "join" || command == "resolve") {
      auto paths = args.required<std::vector<std::string>>("paths");
      if (!paths) return fail(std::move(paths.error()));
      return text(command == "join" ? join_paths(*paths) : resolve_paths(*paths, current_dir()));
    }
    auto path = args.required<std::string>("path");
    if (command == "normalize") return path ? text(normalize_path(*path)) : path;
    if (command == "dirname") return path ? text(dirname_of(*path)) : path;
    if (command == "extname") return path ? text(extname_of(*path)) : path;
    if (command == "is_absolute") {
      if (!path) return path;
      return std::string(is_absolute_path(*path) ? "true" : "false");
    }
    if (command == "basename") {
      auto ext = args.optional<std::string>("ext");
      if (!path) return path;
      if (!ext) return fail(std::move(ext.error()));
      return text(basename_of(*path, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
    }
    return fail("unknown");
  }

  PathEnvironment env_;
};

}  // namespace

std::shared_ptr<shell::Plugin> make_path_plugin(PathEnvironment env) { return std::make_shared<PathPlugin>(std::move(env)); }

}  // namespace pv::viewer_app::plugins
