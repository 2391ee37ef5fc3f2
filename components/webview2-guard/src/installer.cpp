#include "pv/webview2_guard/installer.h"

#include <fmt/format.h>

#include <utility>

#include "pv/base/log.h"

namespace pv::webview2_guard {

std::string windows_fallback_folder(std::optional<std::string_view> system_root) {
  return fmt::format("{}\\Temp", system_root.value_or("C:\\Windows"));
}

std::filesystem::path choose_installer_path(Platform& platform) {
  if (auto temp = platform.temp_folder(); temp && platform.create_folders(*temp)) {
    return *temp / installer_file_name;
  }
  // If this folder cannot be made either, writing the file fails and says why.
  std::filesystem::path fallback = platform.fallback_folder();
  (void)platform.create_folders(fallback);
  return fallback / installer_file_name;
}

std::string describe_exit_status(const ExitStatus& status) {
  if (!status.code) return fmt::format("signal: {}", status.signal);
  if ((*status.code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", *status.code);
  return fmt::format("exit code: {}", *status.code);
}

Result<void> install_webview2_runtime(Platform& platform) {
  // Nothing is fetched for an installer the platform would never run.
  if (auto allowed = platform.installer_allowed(); !allowed) return allowed;

  const std::filesystem::path installer = choose_installer_path(platform);

  // The body lives only until it is on disk.
  {
    auto body = platform.download(bootstrapper_url);
    if (!body) return fail(std::move(body.error()));
    if (auto written = platform.write_file(installer, *body); !written) return written;
  }

  if (auto verified = platform.verify_installer(installer); !verified) return verified;

  log::info(log::target::webview2_guard, "running WebView2 bootstrapper", {log::field("path", installer)});
  auto status = platform.run_and_wait(installer, bootstrapper_arguments);
  if (!status) return fail(std::move(status.error()));
  if (!status->success())
    return fail(fmt::format("WebView2 bootstrapper exited with {}", describe_exit_status(*status)));
  return {};
}

}  // namespace pv::webview2_guard
