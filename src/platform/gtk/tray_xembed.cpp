// The tray icon in an XEmbed system tray (GtkStatusIcon): the left button's
// release goes to the icon handler, the right button opens our menu, and the
// icon's geometry places the popover. GtkStatusIcon is deprecated in GTK 3
// but remains the only XEmbed client GTK has. The glyph takes the colour the
// tray asks its icons to draw in (_NET_SYSTEM_TRAY_COLORS on the tray
// manager's window), again whenever that changes; a tray that names none
// gets the glyph that reads on light and dark.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log.hpp"
#include "platform/gtk/tray.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::tray";

// The window that owns the screen's system-tray selection, or 0.
::Window tray_manager(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  int number = gdk_x11_screen_get_screen_number(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(number);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
}

Atom colours_atom(GdkDisplay* display) {
  return gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS");
}

// The tray's foreground colour; none when it names none (or went away).
std::optional<glyph::Colour> tray_foreground(GdkDisplay* display, ::Window manager) {
  if (manager == 0) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  int status = XGetWindowProperty(x, manager, colours_atom(display), 0, 12, False, XA_CARDINAL, &type, &format,
                                  &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::vector<unsigned long> values;
  // Format 32 comes as longs, whatever their width.
  if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return glyph::tray_foreground(values);
}

std::string hex(glyph::Colour c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayBackend {
 public:
  explicit StatusIcon(Tray& tray) : tray_(tray) {
    icon_ = gtk_status_icon_new_from_pixbuf(tray.glyph());
    // Every X event passes here first: the tray's colour changing comes as
    // a property change on the tray manager's window.
    gdk_window_add_filter(nullptr, on_x_event, this);
    gtk_status_icon_set_name(icon_, "corvane");
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIcon() override {
    gdk_window_remove_filter(nullptr, on_x_event, this);
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  std::string_view kind() const override { return "xembed"; }

  std::optional<shell::PixelRect> geometry() override {
    GdkScreen* screen = nullptr;
    GdkRectangle area;
    if (!gtk_status_icon_is_embedded(icon_) || !gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr))
      return std::nullopt;
    int s = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
    return shell::PixelRect{double(area.x) * s, double(area.y) * s, double(area.width) * s,
                            double(area.height) * s};
  }

  void click() override {
    double x = 0, y = 0;
    if (auto g = geometry()) {
      GdkScreen* screen = gdk_screen_get_default();
      int s = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
      x = (g->x + g->width / 2) / s;
      y = (g->y + g->height / 2) / s;
    }
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.button = 1;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x_root = x;
      event->button.y_root = y;
      gboolean handled = FALSE;
      g_signal_emit_by_name(icon_, type == GDK_BUTTON_PRESS ? "button-press-event" : "button-release-event",
                            event, &handled);
      gdk_event_free(event);
    }
  }

  void menu_changed() override {}

 private:
  // The press is GtkStatusIcon's "activate"; the click counts on release.
  static gboolean on_press(GtkStatusIcon*, GdkEventButton*, gpointer) { return FALSE; }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (event->type != GDK_BUTTON_RELEASE || event->button != 1) return FALSE;
    auto icon = self->geometry();
    if (!icon) {
      int s = gdk_window_get_scale_factor(gdk_get_default_root_window());
      icon = shell::PixelRect{event->x_root * s, event->y_root * s, 0, 0};
    }
    self->tray_.icon_clicked(*icon);
    return TRUE;
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (GtkMenu* menu = self->tray_.menu())
      gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    bool embedded = gtk_status_icon_is_embedded(self->icon_);
    log::info(kTarget, embedded ? "tray: icon embedded" : "tray: icon left its tray");
    if (!embedded) return;
    self->follow_tray_colour();
    self->tray_.went_live(*self);
  }

  void follow_tray_colour() {
    GdkDisplay* display = gdk_display_get_default();
    ::Window manager = tray_manager(display);
    if (manager != manager_ && manager != 0) watch_properties(display, manager);
    manager_ = manager;
    std::optional<glyph::Colour> fg = tray_foreground(display, manager_);
    if (fg == colour_ && drawn_) return;
    colour_ = fg;
    drawn_ = true;
    log::debug(kTarget, "tray: the glyph's colour", {{"colour", fg ? hex(*fg) : "none, outlined"}});
    GdkPixbuf* pixbuf = tray_.glyph_in(fg);
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }

  // Adds property changes to what this connection hears from the tray's
  // window, keeping what GTK asked for there.
  static void watch_properties(GdkDisplay* display, ::Window manager) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(x, manager, &attrs)) XSelectInput(x, manager, attrs.your_event_mask | PropertyChangeMask);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type == PropertyNotify && self->manager_ != 0 && e->xproperty.window == self->manager_ &&
        e->xproperty.atom == colours_atom(gdk_display_get_default()))
      self->follow_tray_colour();
    return GDK_FILTER_CONTINUE;
  }

  Tray& tray_;
  GtkStatusIcon* icon_ = nullptr;
  ::Window manager_ = 0;  // the tray we are embedded in
  std::optional<glyph::Colour> colour_;
  bool drawn_ = false;  // the glyph was set for a tray
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<TrayBackend> make_status_icon(Tray& tray) { return std::make_unique<StatusIcon>(tray); }

bool xembed_tray_present() { return tray_manager(gdk_display_get_default()) != 0; }

}  // namespace corvane::gtk
