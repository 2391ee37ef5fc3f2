/*
 * Routes each GLib structured log record into the viewer's logger. It maps GLib level flags to log
 * levels and pulls the domain and message out of the record's fields. install_glib_log_forwarding
 * sets this writer at most once per process.
 */
#include <glib.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "pv/base/log.h"
#include "pv/viewer_app/log_setup.h"

namespace pv::viewer_app {
namespace {

log::Level level_of(GLogLevelFlags flags) {
  // Checked from most severe down, so flags with several level bits get the highest level. Flags
  // with no bit listed here become debug.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::info;
  return log::Level::debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  // A negative length marks a NUL-terminated value; otherwise exactly length bytes are taken.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

// Called by GLib on whichever thread logged.
GLogWriterOutput forward(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer /*user_data*/) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      auto text = field_text(fields[i]);
      // An empty domain keeps the "glib" default. A record with no MESSAGE field logs an empty
      // message.
      if (!text.empty()) domain = text;
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  log::record(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

std::atomic<bool> g_forwarding{false};  // GLib takes one writer per process and aborts on a second

}  // namespace

Result<void> install_glib_log_forwarding() {
  if (g_forwarding.exchange(true)) return fail("GLib log forwarding is already installed");
  g_log_set_writer_func(forward, nullptr, nullptr);
  return {};
}

}  // namespace pv::viewer_app
