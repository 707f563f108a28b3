#pragma once
// The web context and settings of the floor programs (trivial_page,
// pages_host): the agent's shell's own (its own website-data store, the
// document-viewer cache model, the shell's own settings, the script engine's
// options, the page-process extension of the build tree, no GL in the
// program's own process). Keep the context equal to
// src/platform/gtk/web_context.cpp.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/web_settings.hpp"

namespace corvane::bench {


// Before gtk_init: the shell's own set-up of its process.
inline void prepare_floor_process() { corvane::gtk::prepare_ui_process_without_gl(); }

// The context over `data_folder`/webview; call after gtk_init.
inline WebKitWebContext* floor_context(const std::string& data_folder) {
  corvane::gtk::prepare_engine_options();
  std::string data = data_folder + "/webview";
  std::string cache = data + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = corvane::gtk::new_web_context_without_gl(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  corvane::gtk::slow_engine_scavengers(context, CORVANE_PAGE_EXTENSION_DIR);
  return context;
}

inline WebKitSettings* floor_settings() {
  WebKitSettings* settings = webkit_settings_new();
  corvane::gtk::apply_web_settings(settings);
  return settings;
}

}  // namespace corvane::bench
