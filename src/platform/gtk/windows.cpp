// Windows by label: built from the window table, shown and hidden, moved and
// sized for the pages, and described for the probe. Closing a window hides
// it; nothing here destroys one.

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "icons.hpp"
#include "log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/origin.hpp"
#include "platform/gtk/screen_cover.hpp"
#include "platform/gtk/shell.hpp"
#include "platform/gtk/tray.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::window";
// A window kept inside the work area is moved up, rather than cut to less
// than this, when it stands too near the area's bottom.
constexpr int kLeastFitHeight = 240;
// How often one show answers a window manager that placed the window anew,
// and for how long after the map.
constexpr int kRestoreMoves = 3;
constexpr guint kRestoreSettleMs = 1000;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  hide(*w->shell, *w);
  if (const auto& closed = w->shell->app->events().window_closed) closed(w->label);
  return TRUE;
}

// A re-mapped window is put back where it stood when the window manager
// places it anew, while the watch that the server's map of this show started
// runs (for a moment after the map): configures of an earlier map (shown and
// hidden again quickly) may still come, in any order with this one's. At
// most `kRestoreMoves` times a show: one that keeps it elsewhere has the last
// word.
void answer_placement(GtkWidget* widget, Window& w) {
  if (!w.restore_at || w.restore_timer == 0) return;
  auto [x, y] = *w.restore_at;
  if ((x == w.x && y == w.y) || w.restore_moves >= kRestoreMoves) return;
  ++w.restore_moves;
  log::debug(kTarget, "window placed anew by the window manager; moving it back", {{"label", w.label}});
  // Straight to the server: GtkWindow drops a move to the place it last
  // asked for, which is this one.
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_move(gdk, x, y);
  w.x = x;
  w.y = y;
}

void end_restore_watch(Window& w) {
  if (w.restore_timer) g_source_remove(w.restore_timer);
  w.restore_timer = 0;
}

gboolean on_restore_settled(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->restore_timer = 0;
  w->restore_at.reset();
  return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_window_get_position(GTK_WINDOW(widget), &w->x, &w->y);
  w->placed = true;
  answer_placement(widget, *w);
  return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A map of an earlier show, hidden since, starts nothing.
  if (!w->restore_at || !gtk_widget_get_visible(widget)) return FALSE;
  end_restore_watch(*w);
  w->restore_timer = g_timeout_add(kRestoreSettleMs, on_restore_settled, w);
  gtk_window_get_position(GTK_WINDOW(widget), &w->x, &w->y);
  answer_placement(widget, *w);
  return FALSE;
}

// The page's first frame is laid out once its load has finished and its
// fonts are in: a layout forced then is the one the first paint draws.
constexpr std::string_view kFirstLayout = "await document.fonts.ready; return document.documentElement.offsetHeight;";
// A page that never gets there still shows, empty or not, after this long.
constexpr guint kFirstFrameWaitMs = 5000;

void reveal(Shell& shell, Window& w);

void on_first_layout(Window& w, unsigned generation) {
  if (generation != w.load_generation) return;  // a newer load is under way
  w.drawn = true;
  if (w.show_pending) reveal(*w.shell, w);
}

// The engine may end a page process that is still starting, on a loaded
// machine, without telling the view: the load it carried never commits and
// the window stays empty for good. Our pages commit as soon as their process
// runs them (they come from memory), so one that has not within this long is
// loaded again, in a process the engine starts for it.
constexpr guint kLoadStartWaitMs = 10000;
constexpr int kLoadRetries = 3;

void load_home(Window& w);

gboolean on_load_start_overdue(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->start_timer = 0;
  if (w->load_retries >= kLoadRetries) {
    log::error(kTarget, "page never started loading", {{"label", w->label}});
    return G_SOURCE_REMOVE;
  }
  ++w->load_retries;
  log::warn(kTarget, "page did not start loading in time; loading it again", {{"label", w->label}});
  load_home(*w);
  return G_SOURCE_REMOVE;
}

void load_home(Window& w) {
  g_clear_handle_id(&w.start_timer, g_source_remove);
  w.start_timer = g_timeout_add(kLoadStartWaitMs, on_load_start_overdue, &w);
  webkit_web_view_load_uri(w.view, w.home_url.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Committed, or ended without (a failure): either way the process ran it.
  if ((event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) && w->start_timer) {
    g_clear_handle_id(&w->start_timer, g_source_remove);
    w->load_retries = 0;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    w->loaded = false;
    w->load_failed = false;
    w->drawn = false;
    ++w->load_generation;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = !w->load_failed;
    evaluate_in_page(*w, std::string(kFirstLayout), [w, generation = w->load_generation](const Result<std::string>&) {
      on_first_layout(*w, generation);
    });
  }
}

gboolean on_first_frame_overdue(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->reveal_timer = 0;
  if (w->show_pending) {
    log::warn(kTarget, "page not drawn in time; showing its window anyway", {{"label", w->label}});
    reveal(*w->shell, *w);
  }
  return G_SOURCE_REMOVE;
}

void cancel_reveal(Window& w) {
  w.show_pending = false;
  w.focus_pending = false;
  if (w.reveal_timer) g_source_remove(w.reveal_timer);
  w.reveal_timer = 0;
}

// The work area of the monitor under the window's top edge, logical pixels.
GdkRectangle work_area_at(GtkWindow* win, int x, int y, int width) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkRectangle area{0, 0, 0, 0};
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->load_failed = true;
  log::warn(kTarget, "page load failed", {{"label", w->label}, {"uri", uri ? uri : ""}, {"e", error->message}});
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->loaded = false;
  log::error(kTarget, "page process ended; reloading",
             {{"label", w->label}, {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory"}});
  load_home(*w);
}

// A page asking for a new web view (window.open, target=_blank) gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void set_default_icon(GtkWindow* win) {
  auto rgba = icons::window_icon_rgba();
  if (rgba.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
}

struct EdgeName {
  std::string_view name;
  GdkWindowEdge edge;
};
constexpr std::array<EdgeName, 8> kEdges{{
    {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
    {"North", GDK_WINDOW_EDGE_NORTH},
    {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
    {"West", GDK_WINDOW_EDGE_WEST},
    {"East", GDK_WINDOW_EDGE_EAST},
    {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    {"South", GDK_WINDOW_EDGE_SOUTH},
    {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
}};

Point pointer_position(GtkWindow* win) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
  Point p{0, 0};
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
  return p;
}

void pin_size(GtkWindow* win, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void set_visible_mirror(Window& w, bool visible) { w.shell->app->mirror_window(w.label, visible); }

// A view whose window was never shown has no allocation, and its page lays
// out in a 0x0 viewport: the first layout a held show waits for, and the
// height the page asks for, would be for no width at all, and the window's
// first frame after it maps a whole new layout. Given the window's size
// now, the page lays out for it while hidden.
void size_unmapped_view(GtkWidget* view, int width, int height) {
  gtk_widget_get_preferred_size(view, nullptr, nullptr);
  GtkAllocation size{0, 0, width, height};
  gtk_widget_size_allocate(view, &size);
}

}  // namespace

Shell::Shell() = default;
Shell::~Shell() = default;

Window* Shell::find(std::string_view label) {
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

void Shell::notify_window(const Window& w, std::string_view op) {
  if (observer) observer->on_window(w.label, op);
}

namespace {

Result<Window*> build_window(Shell& shell, const app_config::WindowConfig& c, WebKitWebView* related) {
  if (shell.find(c.label)) return fail("a window with label `" + std::string(c.label) + "` already exists");
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = &shell;
  w->label = std::string(c.label);
  w->resizable = c.resizable;
  w->decorated = c.decorations;
  w->skip_taskbar = c.skip_taskbar;
  w->keep_above = c.always_on_top;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (win == nullptr) return fail("the window system refused a new window");
  w->window = win;
  std::string title(c.title);
  gtk_window_set_title(win, title.c_str());
  gtk_window_set_default_size(win, c.width, c.height);
  gtk_window_set_decorated(win, c.decorations);
  // A fixed size is told to the window manager as equal minimum and maximum
  // sizes: GTK's own non-resizable mode pins the window to its content's
  // request and ignores later resizes.
  if (!c.resizable) pin_size(win, c.width, c.height);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_focus_on_map(win, c.focus);
  set_default_icon(win);
  if (c.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))))
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }

  WebKitUserContentManager* content = make_bridge_content(shell, *w);
  // A related view inherits its context and shares its web process.
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                      shell.settings, "user-content-manager", content, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                                      "settings", shell.settings, "user-content-manager", content,
                                                      nullptr));
  g_object_unref(content);
  w->view = view;
  connect_page_messages(*w);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  size_unmapped_view(GTK_WIDGET(view), c.width, c.height);
  if (shell.cover && shell.cover->covered()) gtk_widget_set_child_visible(GTK_WIDGET(view), FALSE);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  install_navigation_policy(view);

  shell.windows.push_back(std::move(owned));
  shell.app->mirror_window(w->label, false);
  w->home_url = page_url(c.route);
  load_home(*w);
  if (c.visible) show(shell, *w);
  return w;
}

}  // namespace

Result<Window*> create_window(Shell& shell, const app_config::WindowConfig& c) {
  Window* w = CV_TRY(build_window(shell, c, nullptr));
  // The popover opens at the tray, whose panel may leave little room.
  if (w->label == kTrayLabel) w->fit_work_area = true;
  return w;
}

Result<Window*> create_widget_window(Shell& shell) {
  constexpr app_config::WindowConfig kWidget{
      kWidgetLabel, kWidgetRoute, "Corvane widget", 520, 42,
      /*visible*/ true, /*decorations*/ false, /*transparent*/ true, /*shadow*/ false,
      /*resizable*/ false, /*focus*/ true, /*always_on_top*/ true, /*skip_taskbar*/ true};
  Window* tray = shell.find(kTrayLabel);
  Window* w = CV_TRY(build_window(shell, kWidget, tray ? tray->view : nullptr));
  w->min_width = 320;
  w->min_height = 42;
  w->max_width = 2400;
  w->max_height = 320;
  return w;
}

Window& add_window_record(Shell& shell, std::string label, bool visible) {
  auto owned = std::make_unique<Window>();
  owned->shell = &shell;
  owned->label = std::move(label);
  owned->visible = visible;
  Window& w = *owned;
  shell.windows.push_back(std::move(owned));
  set_visible_mirror(w, visible);
  return w;
}

bool is_visible(const Window& w) { return w.window ? gtk_widget_get_visible(GTK_WIDGET(w.window)) : w.visible; }

namespace {

// Maps a window whose show was held, where it belongs, with the focus it
// was asked to take.
void reveal(Shell& shell, Window& w) {
  bool focus_now = w.focus_pending;
  guint32 time = w.focus_time;
  cancel_reveal(w);
  if (w.place_at_icon && shell.tray) shell.tray->place_popover(w);
  w.place_at_icon = false;
  end_restore_watch(w);
  if (w.restore_at) {
    auto [x, y] = *w.restore_at;
    w.restore_moves = 0;
    gtk_window_move(w.window, x, y);
    w.x = x;
    w.y = y;
  }
  gtk_widget_show(GTK_WIDGET(w.window));
  // GTK drops a move made while the window was unmapped when it matches a
  // request it sent before the unmap, so the place is asked for again.
  if (w.placed) gtk_window_move(w.window, w.x, w.y);
  set_visible_mirror(w, true);
  if (focus_now) gtk_window_present_with_time(w.window, time);
}

}  // namespace

void show(Shell& shell, Window& w) {
  if (!w.window) {
    w.visible = true;
    set_visible_mirror(w, true);
  } else if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) {
    if (w.drawn) {
      reveal(shell, w);
    } else {
      // Not visible yet: a click meanwhile shows it rather than hiding it.
      set_visible_mirror(w, false);
      w.show_pending = true;
      if (w.reveal_timer == 0) w.reveal_timer = g_timeout_add(kFirstFrameWaitMs, on_first_frame_overdue, &w);
    }
  }
  shell.notify_window(w, "show");
}

void hide(Shell& shell, Window& w) {
  if (w.window) {
    cancel_reveal(w);
    end_restore_watch(w);
    w.place_at_icon = false;
    if (gtk_widget_get_visible(GTK_WIDGET(w.window))) {
      // Hidden again before the window manager has placed it, it reads as
      // wherever the server has it meanwhile (0,0 under openbox): the place
      // it was shown to go to stays the one to come back to.
      if (!w.restore_at) {
        int x = 0, y = 0;
        gtk_window_get_position(w.window, &x, &y);
        w.restore_at = std::pair{x, y};
      }
      gtk_widget_hide(GTK_WIDGET(w.window));
    }
  } else {
    w.visible = false;
  }
  set_visible_mirror(w, false);
  shell.notify_window(w, "hide");
}

void focus(Shell& shell, Window& w) {
  // Presenting a hidden window would show it; focus alone must not. A held
  // show takes the focus with it.
  if (w.window && gtk_widget_get_visible(GTK_WIDGET(w.window))) {
    gtk_window_present_with_time(w.window, gtk_get_current_event_time());
  } else if (w.show_pending) {
    w.focus_pending = true;
    w.focus_time = gtk_get_current_event_time();
  }
  shell.notify_window(w, "focus");
}

void set_size(Window& w, int width, int height) {
  if (!w.window) return;
  if (w.min_width) width = std::max(width, w.min_width);
  if (w.min_height) height = std::max(height, w.min_height);
  if (w.max_width) width = std::min(width, w.max_width);
  if (w.max_height) height = std::min(height, w.max_height);
  w.asked_height = height;
  bool moved = false;
  if (w.fit_work_area) {
    if (!w.placed) gtk_window_get_position(w.window, &w.x, &w.y);
    GdkRectangle area = work_area_at(w.window, w.x, w.keep_bottom ? *w.keep_bottom - 1 : w.y, width);
    if (area.height > 0) {
      const int top = area.y, bottom = area.y + area.height;
      height = std::min(height, area.height);
      if (w.keep_bottom) {
        w.keep_bottom = std::clamp(*w.keep_bottom, top + 1, bottom);
        height = std::min(height, *w.keep_bottom - top);
      } else if (w.y + height > bottom || w.y < top) {
        // Anchored at its top edge, it ends at the area's bottom: taller,
        // the page scrolls. Too near the bottom for that, it moves up.
        int y = std::clamp(w.y, top, bottom);
        if (bottom - y < std::min(height, kLeastFitHeight)) y = std::max(top, bottom - height);
        height = std::min(height, bottom - y);
        moved = y != w.y;
        w.y = y;
      }
    }
  }
  if (!w.resizable) pin_size(w.window, width, height);
  gtk_window_resize(w.window, width, height);
  if (w.keep_bottom) {
    w.y = *w.keep_bottom - height;
    moved = true;
  }
  if (moved) gtk_window_move(w.window, w.x, w.y);
}

void set_position(Window& w, int x, int y) {
  if (!w.window) return;
  gtk_window_move(w.window, x, y);
  w.x = x;
  w.y = y;
  w.placed = true;
  w.keep_bottom.reset();
  w.place_at_icon = false;
  w.restore_at.reset();
}

void set_keep_above(Window& w, bool above) {
  w.keep_above = above;
  if (w.window) gtk_window_set_keep_above(w.window, above);
}

int scale_factor(const Window& w) { return w.window ? gtk_widget_get_scale_factor(GTK_WIDGET(w.window)) : 1; }

Size inner_size(const Window& w) {
  if (!w.window) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  int s = scale_factor(w);
  return {width * s, height * s};
}

Size outer_size(const Window& w) {
  if (!w.window) return {0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) return inner_size(w);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int s = scale_factor(w);
  return {frame.width * s, frame.height * s};
}

Point outer_position(const Window& w) {
  if (!w.window) return {0, 0};
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  int s = scale_factor(w);
  return {x * s, y * s};
}

Point inner_position(const Window& w) {
  if (!w.window) return {0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) return outer_position(w);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int s = scale_factor(w);
  return {x * s, y * s};
}

void start_dragging(Window& w) {
  if (!w.window) return;
  Point p = pointer_position(w.window);
  gtk_window_begin_move_drag(w.window, 1, p.x, p.y, gtk_get_current_event_time());
}

Result<void> start_resize_dragging(Window& w, std::string_view direction) {
  for (const EdgeName& e : kEdges) {
    if (e.name != direction) continue;
    if (w.window) {
      Point p = pointer_position(w.window);
      gtk_window_begin_resize_drag(w.window, e.edge, 1, p.x, p.y, gtk_get_current_event_time());
    }
    return {};
  }
  return fail("unknown resize direction `" + std::string(direction) + "`");
}

void set_screen_covered(Shell& shell, bool covered) {
  // Unmapped, a view keeps its size and its place in the window; the page
  // reports itself hidden and its timers for the screen stop.
  for (const auto& w : shell.windows)
    if (w->view) gtk_widget_set_child_visible(GTK_WIDGET(w->view), covered ? FALSE : TRUE);
}

WindowRecord record(const Window& w) {
  WindowRecord r;
  r.visible = is_visible(w);
  int s = scale_factor(w);
  if (w.window) {
    int x = w.x, y = w.y;
    if (!w.placed) gtk_window_get_position(w.window, &x, &y);
    r.x = x * s;
    r.y = y * s;
  }
  Size size = outer_size(w);
  r.width = size.width;
  r.height = size.height;
  r.keep_above = w.keep_above;
  r.decorated = w.decorated;
  r.skip_taskbar = w.skip_taskbar;
  if (w.view)
    if (const char* uri = webkit_web_view_get_uri(w.view)) r.uri = uri;
  return r;
}

}  // namespace corvane::gtk
