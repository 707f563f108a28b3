// The floor of idle_bench and memory_bench that shows our real pages: the
// popover's and the widget's pages from the build's embedded assets in the
// agent's two windows (the same sizes, the same transparent surfaces, the
// widget's view related to the popover's so both share one web process, the
// agent's web context and settings), but behind a fake bridge
// (bench/fake_bridge.js under the agent's own shim) that answers every call
// at once from a table, with
// no native side at all. Optionally the pages' crash library is injected
// before them as the agent does. Whatever the agent costs beyond this is its
// native side's doing.
//
// Usage: pages_host DATA_FOLDER SHIM_JS BRIDGE_JS TABLE_JSON [CRASH_JS]
// Writes "loaded" on standard output once both pages have loaded (both
// windows hidden), then reads commands on standard input, one per line:
//   show tray | hide tray | show widget | hide widget   -> "ok"
//   calls   -> "calls {"tray":{NAME:N...},"widget-compact":{...}}" (the bridge calls so far)
//   eval tray EXPRESSION | eval widget EXPRESSION -> "eval JSON" (the expression's value in
//              that page, as JSON; "eval null" when it has none)
// and ends at the end of its input. CORVANE_PAGES_HOST_SHOW=tray (or widget)
// shows that window at once, before its page loads, as a page with no
// native side paints as soon as it can.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "floor_web.hpp"

#include "pages.hpp"

namespace {

struct View {
  const char* label;
  const char* route;
  int width, height;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
};

View views[] = {{"tray", "/tray", 324, 628}, {"widget-compact", "/widget/compact", 520, 42}};
int pages_loading = 0;


std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void free_body(gpointer p) { delete static_cast<std::string*>(p); }

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = corvane::pages::serve(path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, served->content_type.c_str());
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || --pages_loading != 0) return;
  std::fputs("loaded\n", stdout);
  std::fflush(stdout);
}

View* find(const std::string& label) {
  for (View& v : views)
    if (label == v.label || (label == "widget" && std::string(v.label) == "widget-compact")) return &v;
  return nullptr;
}

struct CallsRead {
  int pending = 2;
  std::string out = "calls {";
};

void on_calls(GObject* object, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<CallsRead*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
  const char* label = static_cast<const char*>(g_object_get_data(object, "label"));
  if (read->out.back() != '{') read->out += ",";
  read->out += std::string("\"") + label + "\":";
  if (value != nullptr && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    read->out += s;
    g_free(s);
  } else {
    read->out += "null";
  }
  if (value != nullptr) g_object_unref(value);
  if (--read->pending == 0) {
    std::printf("%s}\n", read->out.c_str());
    std::fflush(stdout);
    delete read;
  }
}

void on_eval(GObject* object, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
  char* json = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
  std::printf("eval %s\n", json ? json : "null");
  std::fflush(stdout);
  g_free(json);
  if (value != nullptr) g_object_unref(value);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string cmd(line ? line : "");
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.starts_with("eval ")) {
    std::string rest = cmd.substr(5);
    std::size_t space = rest.find(' ');
    View* v = space == std::string::npos ? nullptr : find(rest.substr(0, space));
    if (v == nullptr) {
      std::printf("error unknown view: %s\n", cmd.c_str());
      std::fflush(stdout);
      return G_SOURCE_CONTINUE;
    }
    std::string script = rest.substr(space + 1);
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), -1, nullptr, nullptr, nullptr, on_eval, nullptr);
    return G_SOURCE_CONTINUE;
  }
  if (cmd == "calls") {
    auto* read = new CallsRead;
    constexpr const char* kScript = "JSON.stringify(window.__fakeBridgeCalls || {})";
    for (View& v : views)
      webkit_web_view_evaluate_javascript(v.web, kScript, -1, nullptr, nullptr, nullptr, on_calls, read);
    return G_SOURCE_CONTINUE;
  }
  std::size_t space = cmd.find(' ');
  View* v = space == std::string::npos ? nullptr : find(cmd.substr(space + 1));
  std::string verb = cmd.substr(0, space);
  if (v != nullptr && verb == "show") {
    gtk_widget_show(v->window);
  } else if (v != nullptr && verb == "hide") {
    gtk_widget_hide(v->window);
  } else {
    std::printf("error unknown command: %s\n", cmd.c_str());
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
  }
  std::puts("ok");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: pages_host DATA_FOLDER SHIM_JS BRIDGE_JS TABLE_JSON [CRASH_JS]\n");
    return 2;
  }
  corvane::bench::prepare_floor_process();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "pages_host: cannot open display\n");
    return 1;
  }
  std::string shim = slurp(argv[2]);
  const std::string bridge = slurp(argv[3]);
  const std::string table = slurp(argv[4]);
  const std::string crash = argc == 6 ? slurp(argv[5]) : std::string();
  while (!shim.empty() && (shim.back() == '\n' || shim.back() == ' ')) shim.pop_back();
  if (shim.empty() || bridge.empty() || table.empty()) {
    std::fprintf(stderr, "pages_host: cannot read the shim, the bridge script or its table\n");
    return 1;
  }

  WebKitWebContext* context = corvane::bench::floor_context(argv[1]);
  webkit_web_context_register_uri_scheme(context, "corvane", on_page_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "corvane");

  WebKitSettings* settings = corvane::bench::floor_settings();

  WebKitWebView* first = nullptr;
  for (View& v : views) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = bridge + "(" + table + ");\n" + shim + "(\"" + v.label + "\");\n";
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    if (!crash.empty()) {
      WebKitUserScript* c = webkit_user_script_new(crash.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, c);
      webkit_user_script_unref(c);
    }
    auto* view = first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                                      settings, "user-content-manager", content, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                      settings, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (first == nullptr) first = view;
    v.web = view;
    g_object_set_data(G_OBJECT(view), "label", const_cast<char*>(v.label));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    v.window = window;
    gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    // Never takes the focus: showing these must not hide the agent's popover beside them.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    ++pages_loading;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    std::string uri = std::string("corvane://localhost") + v.route;
    webkit_web_view_load_uri(view, uri.c_str());
  }
  if (const char* show = std::getenv("CORVANE_PAGES_HOST_SHOW"))
    if (View* v = find(show)) gtk_widget_show(v->window);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_main();
  return 0;
}
