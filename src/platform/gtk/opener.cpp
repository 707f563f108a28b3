// The default browser, through GIO's handler for the URL's scheme.

#include "log.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {

void open_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    log::warn("shell::opener", "could not open the browser", {{"e", error ? error->message : "unknown"}});
    if (error) g_error_free(error);
  }
}

}  // namespace corvane::gtk
