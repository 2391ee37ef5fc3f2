// The opener on GIO: addresses through the desktop's default handler (what xdg-open does), and
// files shown in the file manager through org.freedesktop.FileManager1.ShowItems, or, when no file
// manager answers on the session bus, their folder opened with the default handler.

#include <gio/gio.h>

#include <memory>

#include "pv/base/log.h"
#include "pv/viewer_app/plugins/desktop_services.h"

namespace pv::viewer_app::plugins {
namespace {

// These deleters free or unref GLib objects on every return path, including the error paths.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

Result<void> launch_default(const std::string& uri) {
  GError* raw = nullptr;
  // A zero return means failure; the GError, if any, is taken over so it is freed after its
  // message is copied.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw) == 0) {
    std::unique_ptr<GError, GErrorFree> e(raw);
    return fail(std::string("open ") + uri + ": " + (e ? e->message : "no handler"));
  }
  return {};
}

// Returns an empty string when GIO gives no URI.
std::string file_uri(const std::string& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

class GioOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override { return launch_default(url); }

  // The fallback opens only the first path's parent folder. For "/" there is no parent, so the
  // path itself is opened.
  Result<void> reveal(const std::vector<std::string>& paths) override {
    if (paths.empty()) return fail("reveal_item_in_dir: no path given");
    if (show_items(paths)) return {};
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(paths.front().c_str()));
    std::unique_ptr<GFile, GObjectUnref> parent(g_file_get_parent(file.get()));
    std::unique_ptr<char, GFree> uri(g_file_get_uri(parent ? parent.get() : file.get()));
    return launch_default(uri.get());
  }

 private:
  // True when a file manager took the request.
  static bool show_items(const std::vector<std::string>& paths) {
    GError* raw = nullptr;
    // Without a session bus, the error is freed and the caller falls back to opening the folder.
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
      std::unique_ptr<GError, GErrorFree> e(raw);
      return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    // ShowItems takes URIs, so each path is converted first.
    for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    // The arguments are the URI list and an empty startup id; the call waits at most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    // Any call failure, including no service owning the name or a timeout, counts as "not taken"
    // and leads to the folder fallback.
    if (reply == nullptr) {
      std::unique_ptr<GError, GErrorFree> e(raw);
      log::debug(log::target::app, "opener: no file manager on the session bus; opening the folder",
                 {log::field("error", e ? e->message : "")});
      return false;
    }
    // Only the fact that a reply arrived matters, so it is released unread.
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

// The opener holds no state, so each call yields an independent instance.
std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace pv::viewer_app::plugins
