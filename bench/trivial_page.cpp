// The memory floor for memory_bench: one 324x628 window holding an empty
// page, with the web context and web settings the agent's shell uses (its own
// website-data store, the document-viewer cache model, hardware acceleration
// off, the same settings table). Whatever the agent needs beyond this is its
// own doing. Keep the table equal to the shell's in
// src/platform/gtk/web_context.cpp.
//
// Writes "loaded" on standard output once the page has finished loading and
// then runs until it is killed. Usage: trivial_page DATA_FOLDER

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Flag {
  const char* property;
  gboolean value;
};

constexpr Flag kSettings[] = {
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("loaded\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trivial_page DATA_FOLDER\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "trivial_page: cannot open display\n");
    return 1;
  }
  std::string data = std::string(argv[1]) + "/webview";
  std::string cache = data + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSettings* settings = webkit_settings_new();
  for (const Flag& f : kSettings) g_object_set(settings, f.property, f.value, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 324, 628);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><head></head><body></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
