// The tray icon in an XEmbed system tray (GtkStatusIcon): the left button's
// release goes to the icon handler, the right button opens our menu, and the
// icon's geometry places the popover. GtkStatusIcon is deprecated in GTK 3
// but remains the only XEmbed client GTK has.

#include <gtk/gtk.h>

#include <string>

#include "log.hpp"
#include "platform/gtk/tray.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <gdk/gdkx.h>

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::tray";

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayBackend {
 public:
  explicit StatusIcon(Tray& tray) : tray_(tray) {
    icon_ = gtk_status_icon_new_from_pixbuf(tray.glyph());
    gtk_status_icon_set_name(icon_, "corvane");
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIcon() override {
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
    if (embedded) self->tray_.went_live(*self);
  }

  Tray& tray_;
  GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<TrayBackend> make_status_icon(Tray& tray) { return std::make_unique<StatusIcon>(tray); }

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  int number = gdk_x11_screen_get_screen_number(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(number);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

}  // namespace corvane::gtk
