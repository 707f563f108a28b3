#include "platform/gtk/glib_log.hpp"

#include <glib.h>

#include <string>

#include "log.hpp"

namespace corvane::gtk {
namespace {

// A GTK-CRITICAL is a programming slip worth a breadcrumb, not a crash:
// critical and warning count as warn, message and info as info.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return log::Level::Error;
  if (flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_to_pipeline(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    auto* v = static_cast<const char*>(fields[i].value);
    std::string text = fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN")
      domain = std::move(text);
    else if (key == "MESSAGE")
      message = std::move(text);
  }
  log::emit(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() { g_log_set_writer_func(write_to_pipeline, nullptr, nullptr); }

}  // namespace corvane::gtk
