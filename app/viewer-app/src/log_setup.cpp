#include "pv/viewer_app/log_setup.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "pv/base/log.h"
#include "pv/viewer_app/private_folder.h"

namespace pv::viewer_app {

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// The user's own folder in the system's temporary folder.
std::filesystem::path user_temporary(const EnvLookup& env) {
  auto tmp = env("TMPDIR");
  return user_temporary_folder(tmp && !tmp->empty() ? *tmp : "/tmp", ::geteuid());
}

}  // namespace

std::filesystem::path log_folder(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local) / "Pellwick";
  // The XDG base directories: a relative XDG_STATE_HOME is invalid and ignored.
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/') {
    return std::filesystem::path(*state) / "Pellwick";
  }
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local/state/Pellwick";
  return user_temporary(env) / "Pellwick";
}

bool stderr_colours(const EnvLookup& env) {
  auto no_color = env("NO_COLOR");
  return !no_color || no_color->empty();
}

Result<void> install_logging(const EnvLookup& env) {
  auto filter_text = env(log::filter_variable);
  log::Filter filter = log::Filter::from_variable(filter_text ? filter_text->c_str() : nullptr);

  std::filesystem::path folder = log_folder(env);
  // In the shared temporary folder the user's own folder must be private first: a folder or link
  // someone else put there under its name would otherwise receive the log. The file itself is never
  // taken through a link there, and the folder is reached by its resolved path, which no one else
  // can redirect once it has been checked.
  Result<std::string> usable = folder.string();
  const bool in_temporary = folder.parent_path() == user_temporary(env);
  if (in_temporary) {
    usable = private_folder(folder.parent_path().string());
    if (usable) folder = std::filesystem::path(*usable) / folder.filename();
  }
  const std::filesystem::path file = folder / log_file_name;
  std::error_code ignored;  // a folder that cannot be made shows up as the file failing to open
  if (usable) std::filesystem::create_directories(folder, ignored);

  std::vector<std::shared_ptr<log::Output>> outputs{log::FdOutput::standard_error(stderr_colours(env))};
  const auto links = in_temporary ? log::FdOutput::Links::refuse : log::FdOutput::Links::follow;
  auto opened =
      usable ? log::FdOutput::open_append(file, links) : Result<std::shared_ptr<log::FdOutput>>(fail(usable.error()));
  if (opened) outputs.push_back(*opened);

  if (auto r = log::install(std::make_unique<log::Logger>(std::move(filter), std::move(outputs))); !r) return r;
  if (auto r = install_glib_log_forwarding(); !r) return r;

  if (opened) {
    log::info(log::target::app, "viewer tracing also writes to file", {log::field("path", file)});
  } else {
    log::warn(log::target::app, "could not open viewer.log; stderr only",
              {log::field("error", opened.error()), log::field("path", file)});
  }
  return {};
}

}  // namespace pv::viewer_app
