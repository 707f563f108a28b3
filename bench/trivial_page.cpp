// The memory floor for memory_bench: one 324x628 window holding an empty
// page, with the web context and web settings the agent's shell uses (its own
// website-data store, the document-viewer cache model, hardware acceleration
// off, the same settings table, the script engine's compilers off). Whatever
// the agent needs beyond this is its own doing. Keep the table and the
// environment equal to the shell's in src/platform/gtk/web_context.cpp.
//
// With WINDOWS 2 a second window of 520x42 joins it, its view related to the
// first so both pages share one web process, as the agent's popover and
// widget do: the floor for the agent with both windows loaded.
//
// Writes "loaded" on standard output once every page has finished loading
// and then runs until it is killed. Usage: trivial_page DATA_FOLDER [WINDOWS]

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

int pages_loading = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || --pages_loading != 0) return;
  std::fputs("loaded\n", stdout);
  std::fflush(stdout);
}

constexpr const char* kEmptyPage = "<!doctype html><html><head></head><body></body></html>";

GtkWidget* page_window(GtkWidget* view, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  ++pages_loading;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const bool two = argc == 3 && std::string(argv[2]) == "2";
  if (argc != 2 && !(argc == 3 && (two || std::string(argv[2]) == "1"))) {
    std::fprintf(stderr, "usage: trivial_page DATA_FOLDER [1|2]\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "trivial_page: cannot open display\n");
    return 1;
  }
  g_setenv("JSC_useJIT", "false", FALSE);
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

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            nullptr));
  gtk_widget_show_all(page_window(view, 324, 628));
  if (two) {
    GtkWidget* second =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings", settings, nullptr));
    gtk_widget_show_all(page_window(second, 520, 42));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(second), kEmptyPage, "about:blank");
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kEmptyPage, "about:blank");
  gtk_main();
  return 0;
}
