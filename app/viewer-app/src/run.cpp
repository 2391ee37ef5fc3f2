#include "pv/viewer_app/run.h"

#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/log.h"
#include "pv/viewer_app/command_line.h"
#include "pv/viewer_app/log_setup.h"

namespace pv::viewer_app {

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  auto read = read_command_line(args);
  if (const auto* exit = std::get_if<CliExit>(&read)) {
    std::FILE* stream = exit->stream == CliExit::Stream::standard_output ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->exit_code;
  }
  apply_launch_overrides(std::get<Cli>(read));

  if (auto installed = install_logging(process_environment()); !installed) {
    std::fprintf(stderr, "fatal error: failed to set global default subscriber: %s\n",
                 installed.error().to_string().c_str());
    return 101;
  }

  log::info(log::target::app, "window shell not built yet; exiting");
  return 0;
}

}  // namespace pv::viewer_app
