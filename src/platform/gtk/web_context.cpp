// The one web context both windows share, so they share storage and one
// network process. The web settings are data: one table, applied to every
// window's web view.

#include <array>

#include "files.hpp"
#include "log.hpp"
#include "platform/gtk/exit.hpp"
#include "platform/gtk/page_extensions.hpp"
#include "platform/gtk/shell.hpp"
#include "platform/gtk/web_settings.hpp"

namespace corvane::gtk {

void prepare_web_processes() {
  prepare_engine_options();
  prepare_ui_process_without_gl();
}

Result<void> init_web_context(Shell& shell, const std::filesystem::path& data_dir) {
  std::filesystem::path base = data_dir / "webview";
  // WebKit makes its files and folders under the mask (0644, 0755); made
  // owner-only first, these two folders keep everything inside them from
  // others.
  CV_TRY_VOID(files::create_private_dir(base));
  CV_TRY_VOID(files::create_private_dir(base / "cache"));
  std::string data = base.string();
  std::string cache = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (manager == nullptr) return fail("could not create the web view's data store");
  shell.context = new_web_context_without_gl(manager);
  g_object_unref(manager);
  if (shell.context == nullptr) return fail("could not create the web context");
  // Every page is in memory already; caching resources would only grow the processes.
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Without the extension the pages work the same, their process only wakes more often.
  std::optional<std::filesystem::path> extensions = page_extension_dir(remembered_executable());
  if (!extensions)
    log::debug("shell", "no page-process extension beside the program", {{"program", remembered_executable()}});
  slow_engine_scavengers(shell.context, extensions ? extensions->c_str() : nullptr);
  register_page_scheme(shell.context);
  install_downloads(shell.context);

  shell.settings = webkit_settings_new();
  apply_web_settings(shell.settings);
  return {};
}

}  // namespace corvane::gtk
