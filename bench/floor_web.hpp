#pragma once
// The web context and settings of the floor programs (trivial_page,
// pages_host): the agent's shell's own (its own website-data store, the
// document-viewer cache model, hardware acceleration off, the same settings
// table, the script engine's compilers off). Keep them equal to
// src/platform/gtk/web_context.cpp.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

namespace corvane::bench {

struct WebFlag {
  const char* property;
  gboolean value;
};

inline constexpr WebFlag kFloorSettings[] = {
    {"enable-javascript", TRUE},
    {"enable-html5-local-storage", TRUE},
    {"enable-developer-extras", FALSE},
    {"enable-write-console-messages-to-stdout", FALSE},
    {"enable-page-cache", FALSE},
    {"enable-webgl", FALSE},
    {"enable-back-forward-navigation-gestures", FALSE},
    {"javascript-can-open-windows-automatically", FALSE},
    {"allow-file-access-from-file-urls", FALSE},
    {"allow-universal-access-from-file-urls", FALSE},
    {"allow-modal-dialogs", FALSE},
    {"media-playback-requires-user-gesture", TRUE},
};

// The context over `data_folder`/webview; call after gtk_init.
inline WebKitWebContext* floor_context(const std::string& data_folder) {
  g_setenv("JSC_useJIT", "false", FALSE);
  std::string data = data_folder + "/webview";
  std::string cache = data + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

inline WebKitSettings* floor_settings() {
  WebKitSettings* settings = webkit_settings_new();
  for (const WebFlag& f : kFloorSettings) g_object_set(settings, f.property, f.value, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace corvane::bench
