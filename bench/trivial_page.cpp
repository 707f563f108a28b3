// The trivial floor of memory_bench and idle_bench: one 324x628 window holding
// an empty page, with the web context and web settings the agent's shell uses
// (its own website-data store, the document-viewer cache model, hardware
// acceleration off, the same settings table, the script engine's compilers
// off). Whatever the agent needs beyond this is its own doing
// (bench/floor_web.hpp).
//
// With 2 a second window of 520x42 joins it, its view related to the
// first so both pages share one web process, as the agent's popover and
// widget do: the floor for the agent with both windows loaded.
//
// With "dot" there is only one 520x42 window, the widget's size, its page
// holding nothing but a 6-px dot that turns dim and full every 800 ms, as
// the widget's live dot does with the pages' beat (web/src/lib/beat.ts): what
// this engine charges for the blink itself, with nothing else on the page
// (idle_bench's widget state).
//
// Writes "loaded" on standard output once every page has finished loading
// and then runs until it is killed. Usage: trivial_page DATA_FOLDER [1|2|dot]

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
constexpr const char* kDotPage =
    "<!doctype html><html><head><style>"
    "body{margin:0;background:#1d2027}"
    "i{position:absolute;left:14px;top:18px;width:6px;height:6px;border-radius:50%;background:#3fb950}"
    "i.dim{background:color-mix(in srgb,#3fb950 25%,transparent)}"
    "</style></head><body><i></i><script>"
    "setInterval(() => document.querySelector('i').classList.toggle('dim'), 800);"
    "</script></body></html>";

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
  const std::string mode = argc == 3 ? argv[2] : "1";
  const bool two = mode == "2", dot = mode == "dot";
  if (argc < 2 || argc > 3 || !(two || dot || mode == "1")) {
    std::fprintf(stderr, "usage: trivial_page DATA_FOLDER [1|2|dot]\n");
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
  if (dot) {
    gtk_widget_show_all(page_window(view, 520, 42));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kDotPage, "about:blank");
    gtk_main();
    return 0;
  }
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
