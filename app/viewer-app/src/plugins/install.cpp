/*
 * Registers the viewer's plugins with the shell builder and adds the saved-host password commands
 * to the core. The plugins share one set of services: GTK dialogs parented to the main window, a
 * GIO opener and self-relaunch. Both password command names dispatch to a single shared
 * SavedHostPasswords object.
 */
#include "pv/viewer_app/plugins/install.h"

#include <memory>
#include <string>

#include "pv/viewer_app/plugins/dialogs_gtk.h"
#include "pv/viewer_app/plugins/plugins.h"
#include "pv/viewer_app/plugins/saved_host_passwords.h"

namespace pv::viewer_app::plugins {

void add_application_plugins(shell::ShellBuilder& builder, std::function<void*()> main_window) {
  PluginServices services;
  // The window getter may be empty, in which case dialogs get a null parent; otherwise the void
  // pointer it returns is cast to a GtkWindow.
  services.dialogs = make_gtk_dialogs([main_window = std::move(main_window)] {
    return static_cast<GtkWindow*>(main_window ? main_window() : nullptr);
  });
  services.opener = make_gio_opener();
  services.relaunch = relaunch_self;
  for (auto& plugin : make_plugins(std::move(services))) builder.plugin(std::move(plugin));
}

void add_saved_host_commands(Core& core) {
  // One object serves both commands; each lambda holds a shared_ptr copy, so it lives as long as
  // either registered command.
  auto commands = std::make_shared<SavedHostPasswords>(core.app_handle().state_context.credentials, core.runtime());
  for (std::string_view name : {saved_host_password_set_command, saved_host_password_get_command}) {
    core.add_command(std::string(name), [commands](bridge::Invocation inv) { commands->dispatch(std::move(inv)); });
  }
}

}  // namespace pv::viewer_app::plugins
