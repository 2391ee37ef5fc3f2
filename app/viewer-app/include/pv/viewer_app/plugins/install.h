#pragma once
// Puts the modules and the saved-host commands into the application: the modules on the shell
// builder (GTK dialogs over the main window, the desktop's handlers through GIO, a restart that
// starts this executable again), the two commands on the core.

#include <functional>

#include "pv/viewer_app/core.h"
#include "pv/viewer_app/shell/gtk_shell.h"

namespace pv::viewer_app::plugins {

// `main_window` gives the GtkWindow* the dialogs are modal over (null until the window exists).
void add_application_plugins(shell::ShellBuilder& builder, std::function<void*()> main_window);

// saved_host_password_set / saved_host_password_get on the core's credential store.
void add_saved_host_commands(Core& core);

}  // namespace pv::viewer_app::plugins
