// The memory floor for memory_bench: one 324x628 window holding an empty
// page, with the web context and web settings the agent's shell uses (its own
// website-data store, the document-viewer cache model, hardware acceleration
// off, the same settings table, the script engine's compilers off). Whatever
// the agent needs beyond this is its own doing (bench/floor_web.hpp).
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

#include "floor_web.hpp"

namespace {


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
  corvane::bench::prepare_floor_process();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "trivial_page: cannot open display\n");
    return 1;
  }
  WebKitWebContext* context = corvane::bench::floor_context(argv[1]);

  WebKitSettings* settings = corvane::bench::floor_settings();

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
