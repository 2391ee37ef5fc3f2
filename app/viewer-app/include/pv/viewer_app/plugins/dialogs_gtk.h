#pragma once
// The dialogs of the application window on GTK 3. Main thread only.

#include <functional>
#include <memory>

#include "pv/viewer_app/plugins/desktop_services.h"

typedef struct _GtkWindow GtkWindow;

namespace pv::viewer_app::plugins {

// `parent` gives the window the dialogs are modal over at the moment one opens (null: none).
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace pv::viewer_app::plugins
