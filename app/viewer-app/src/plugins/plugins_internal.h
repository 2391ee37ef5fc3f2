/*
 * Declares one factory per plugin module, each returning a shared shell::Plugin, for
 * make_plugins() to build its set from. Modules that depend on host services receive them as
 * arguments: a path environment, dialog and opener objects, a relaunch callback, or a bundle type.
 * The remaining factories take no arguments.
 */
#pragma once
// The modules' factories, for make_plugins().

#include <memory>

#include "pv/viewer_app/plugins/plugins.h"

namespace pv::viewer_app::plugins {

std::shared_ptr<shell::Plugin> make_event_plugin();
std::shared_ptr<shell::Plugin> make_window_plugin();
std::shared_ptr<shell::Plugin> make_webview_plugin();
std::shared_ptr<shell::Plugin> make_path_plugin(PathEnvironment env);
std::shared_ptr<shell::Plugin> make_fs_plugin();
std::shared_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs);
std::shared_ptr<shell::Plugin> make_opener_plugin(std::shared_ptr<Opener> opener);
std::shared_ptr<shell::Plugin> make_process_plugin(std::function<Result<void>()> relaunch);
std::shared_ptr<shell::Plugin> make_app_plugin(std::optional<std::string> bundle_type);
std::shared_ptr<shell::Plugin> make_updater_plugin();
std::shared_ptr<shell::Plugin> make_resources_plugin();
// image, menu, tray: every command answers not_supported_text.
std::shared_ptr<shell::Plugin> make_unsupported_plugin(std::string module);

}  // namespace pv::viewer_app::plugins
