#include "pv/viewer_app/run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/error.h"
#include "pv/base/log.h"
#include "pv/viewer_app/command_line.h"
#include "pv/viewer_app/log_setup.h"
#include "pv/viewer_app/shell_module.h"
#include "pv/webview2_guard/guard.h"

namespace pv::viewer_app {

namespace {

// The window shell's folder: fixed relative to the executable, the same in the build folder and in
// an installation under any prefix.
Result<std::filesystem::path> shell_module_folder() {
  std::array<char, 4096> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return fail("cannot find this executable");
  return (std::filesystem::path(std::string(exe.data(), static_cast<std::size_t>(n))).parent_path() /
          PV_SHELL_MODULE_DIR)
      .lexically_normal();
}

// Opens the window shell's module (and with it WebKitGTK) and finds its entry.
Result<ShellModuleMain> load_shell_module(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / shell_module_file;
  // Never closed: the module runs the rest of the process, and toolkit libraries must not unload.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot load the window shell: ") + (why != nullptr ? why : file.string()));
  }
  auto* entry = reinterpret_cast<ShellModuleMain>(dlsym(module, shell_module_entry));
  if (entry == nullptr) return fail("cannot load the window shell: " + file.string() + " has no entry");
  return entry;
}

}  // namespace

int run(int argc, char** argv) {
  // 1. The command line; a help or version request or a usage error ends here.
  std::vector<std::string_view> args(argv, argv + argc);
  auto read = read_command_line(args);
  if (const auto* exit = std::get_if<CliExit>(&read)) {
    std::FILE* stream = exit->stream == CliExit::Stream::standard_output ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->exit_code;
  }
  // 2. The conductor override, while no other thread exists.
  apply_launch_overrides(std::get<Cli>(read));

  // 3. Logging.
  if (auto installed = install_logging(process_environment()); !installed) {
    std::fprintf(stderr, "fatal error: failed to set global default subscriber: %s\n",
                 installed.error().to_string().c_str());
    return 101;
  }

  // 4. The web-view runtime guard: it returns when the runtime is present, or says how to end.
  // Nothing of WebKitGTK is loaded before this point.
  if (auto guard = webview2_guard::ensure_webview2_runtime(webview2_guard::app_key); !guard.continue_launch()) {
    return *guard.exit_code;
  }

  // 5 to 9 in the window shell's module.
  auto folder = shell_module_folder();
  auto entry = folder ? load_shell_module(*folder) : Result<ShellModuleMain>(fail(std::move(folder.error())));
  if (!entry) {
    std::fprintf(stderr, "fatal error: error while building the application: %s\n", entry.error().to_string().c_str());
    return 101;
  }
  const std::string module_dir = folder->string();
  ShellModuleStart start;
  start.logger = &log::current();
  start.module_dir = module_dir.c_str();
  return (*entry)(&start);
}

}  // namespace pv::viewer_app
