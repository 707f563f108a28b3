// The default browser through xdg-open, started with an argument vector (a
// URL is never seen by a shell) and left to run on its own.

#include "log.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {

Result<void> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "could not start xdg-open";
    if (error) g_error_free(error);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace corvane::gtk
