#include "platform/gtk/tray.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <array>

#include "files.hpp"
#include "icons.hpp"
#include "log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/screen_cover.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::tray";

Result<GdkPixbuf*> decode_glyph() {
  auto png = icons::tray_glyph_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return fail("tray glyph: no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, error ? nullptr : &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  std::string text = error ? error->message : "no image";
  if (error) g_error_free(error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (pixbuf == nullptr) return fail("tray glyph: " + text);
  return pixbuf;
}

glyph::Image image_of(GdkPixbuf* pixbuf) {
  glyph::Image img;
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return img;
  img.width = gdk_pixbuf_get_width(pixbuf);
  img.height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  img.rgba.reserve(std::size_t(img.width) * std::size_t(img.height) * 4);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const guchar* p = px + std::size_t(y) * std::size_t(stride) + std::size_t(x) * std::size_t(channels);
      img.rgba.insert(img.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
    }
  return img;
}

GdkPixbuf* pixbuf_of(const glyph::Image& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The symbolic glyph in an icon theme folder of our own inside the data
// folder, for notifier hosts to load by name (IconThemePath) and colour as
// their panel's text. The running version writes its own copy, so a
// self-update that replaced only the executable still shows its glyph.
Result<std::filesystem::path> install_symbolic_glyph(const std::filesystem::path& data_dir) {
  const std::filesystem::path theme = data_dir / "icons";
  const std::filesystem::path file =
      theme / "hicolor" / "symbolic" / "apps" / (std::string(icons::kTrayIconName) + ".svg");
  auto svg = icons::tray_glyph_symbolic_svg();
  std::string_view bytes(reinterpret_cast<const char*>(svg.data()), svg.size());
  auto current = files::read_file(file);
  if (current && *current && **current == bytes) return theme;
  // Every level owner-only, the data folder too should it not exist yet.
  for (const auto& dir : {data_dir, theme, theme / "hicolor", theme / "hicolor" / "symbolic", file.parent_path()})
    CV_TRY_VOID(files::create_private_dir(dir));
  CV_TRY_VOID(files::write_file_atomic(file, bytes));
  return theme;
}

// Whether the X server gives the input focus to `window` or to a window
// inside it (GDK focuses a child of its toplevels). A round trip: the answer
// follows every request sent so far, a focus asked for included.
bool holds_x_focus(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window ours = gdk_x11_window_get_xid(gdk);
  ::Window at = None;
  int revert = 0;
  gdk_x11_display_error_trap_push(display);
  XGetInputFocus(x, &at, &revert);
  bool held = false;
  // PointerRoot (1) and None (0) are no window.
  while (at > PointerRoot) {
    if (at == ours) {
      held = true;
      break;
    }
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, at, &root, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    at = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return held;
}

bool pinned(GtkApp& app) {
  auto flag = app.tray_detached();
  return flag && flag->value.load();
}

}  // namespace

Tray::Tray(Shell& shell) : shell_(shell) {}

Tray::~Tray() {
  sni_.reset();
  xembed_.reset();
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (glyph_) g_object_unref(glyph_);
  if (bus_) g_object_unref(bus_);
}

Result<void> Tray::start(const TrayMenu& menu) {
  GdkPixbuf* decoded = CV_TRY(decode_glyph());
  shape_ = image_of(decoded);
  g_object_unref(decoded);
  if (shape_.rgba.empty()) return fail("tray glyph: not 8-bit RGB");
  glyph_ = pixbuf_of(glyph::outlined(shape_));
  if (auto dir = shell_.app->app_data_dir()) {
    if (auto theme = install_symbolic_glyph(*dir))
      icon_theme_ = theme->string();
    else
      log::warn(kTarget, "tray: cannot write the symbolic icon; notifier hosts get pixels only",
                {{"e", theme.error().display()}});
  }
  entries_ = menu;
  rebuild_menu();

  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    log::info(kTarget, "tray: no session bus, so no status notifier item", {{"e", error ? error->message : ""}});
    if (error) g_error_free(error);
  }

  if (bus_ && status_notifier_watcher_present(bus_)) {
    sni_ = make_status_notifier_item(*this, bus_);
    chosen_ = sni_.get();
  } else if (xembed_tray_present()) {
    xembed_ = make_status_icon(*this);
    chosen_ = xembed_.get();
  } else {
    log::warn(kTarget, "tray: no status notifier watcher and no system tray; the icon appears when one starts");
    if (bus_) sni_ = make_status_notifier_item(*this, bus_);
    xembed_ = make_status_icon(*this);
  }
  log::info(kTarget, "tray: icon created", {{"backend", std::string(backend())}});
  return {};
}

void Tray::went_live(TrayBackend& which) {
  if (chosen_) return;
  chosen_ = &which;
  log::info(kTarget, "tray: a host took the icon", {{"backend", std::string(which.kind())}});
  // The other one goes once the back end's own callback has returned.
  std::unique_ptr<TrayBackend>& other = (&which == sni_.get()) ? xembed_ : sni_;
  if (other) {
    auto* dropped = other.release();
    g_idle_add(
        [](gpointer data) {
          delete static_cast<TrayBackend*>(data);
          return G_SOURCE_REMOVE;
        },
        dropped);
  }
}

GdkPixbuf* Tray::glyph_in(std::optional<glyph::Colour> foreground) const {
  if (!foreground) return GDK_PIXBUF(g_object_ref(glyph_));
  return pixbuf_of(glyph::tinted(shape_, *foreground));
}

std::string_view Tray::backend() const { return chosen_ ? chosen_->kind() : std::string_view("none"); }

std::optional<shell::PixelRect> Tray::geometry() { return chosen_ ? chosen_->geometry() : std::nullopt; }

bool Tray::click() {
  if (!chosen_) return false;
  chosen_->click();
  return true;
}

bool Tray::has_item(std::string_view id) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const TrayMenuEntry& e) { return !e.separator() && e.id == id; });
}

void Tray::set_menu(const TrayMenu& menu) {
  entries_ = menu;
  rebuild_menu();
  if (sni_) sni_->menu_changed();
  if (xembed_) xembed_->menu_changed();
}

void Tray::rebuild_menu() {
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  menu_ = GTK_MENU(gtk_menu_new());
  g_object_ref_sink(menu_);
  for (const TrayMenuEntry& e : entries_) {
    GtkWidget* item = e.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
    if (!e.separator()) {
      g_object_set_data_full(G_OBJECT(item), "corvane-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(item_activated_cb), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(GTK_WIDGET(menu_));
}

void Tray::item_activated_cb(GtkMenuItem* item, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
  if (id) static_cast<Tray*>(self)->item_chosen(id);
}

void Tray::item_chosen(std::string_view id) {
  if (const auto& chosen = shell_.app->events().menu_item) chosen(id);
}

void Tray::popup_menu_at(int x, int y) {
  // The host opens the menu at the icon: the popover may go there too.
  last_point_ = shell::PixelRect{double(x), double(y), 0, 0};
  if (!menu_) return;
  GdkWindow* root = gdk_get_default_root_window();
  int s = gdk_window_get_scale_factor(root);
  GdkRectangle at{x / std::max(s, 1), y / std::max(s, 1), 1, 1};
  gtk_menu_popup_at_rect(menu_, root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void Tray::icon_clicked(shell::PixelRect icon) {
  // Whoever clicked the icon sees the screen, whatever its saver last said.
  if (shell_.cover) shell_.cover->user_seen();
  GtkApp& app = *shell_.app;
  bool pin = pinned(app);
  Window* w = shell_.find(kTrayLabel);
  if (w == nullptr) return;
  if (!geometry()) last_point_ = icon;
  log::debug(kTarget, "tray: icon clicked", {{"visible", is_visible(*w) ? "true" : "false"}});
  if (is_visible(*w)) {
    hide(shell_, *w);
    return;
  }
  if (focus_clicks_.swallows(shell::FocusLossClicks::Clock::now())) return;
  if (!pin) position_under_tray_icon(*w, icon);
  show(shell_, *w);
  focus(shell_, *w);
}

void Tray::attach_popover(Window& popover) {
  popover_ = &popover;
  if (!popover.window) return;
  g_signal_connect(popover.window, "notify::is-active", G_CALLBACK(active_changed_cb), this);
  g_signal_connect(popover.window, "unmap", G_CALLBACK(unmapped_cb), this);
}

// Only a focus the popover gained since it was last shown counts, and only a
// loss the X server stands by: a focus-out may come late, after a quick hide
// and show again, and a fresh window may lose and regain it while it maps.
// Either way the server still gives the popover the focus, and it stays.
void Tray::active_changed_cb(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (gtk_window_is_active(GTK_WINDOW(window))) {
    self->focus_armed_ = true;
  } else if (self->focus_armed_) {
    if (holds_x_focus(GTK_WINDOW(window))) {
      log::debug(kTarget, "tray: a late focus-out; the popover still has the focus");
      return;
    }
    self->focus_armed_ = false;
    self->on_focus_out();
  }
}

void Tray::unmapped_cb(GtkWidget*, gpointer data) { static_cast<Tray*>(data)->focus_armed_ = false; }

void Tray::on_focus_out() {
  // The pin is read now: a change applies to the very next focus loss.
  if (popover_ == nullptr || pinned(*shell_.app) || !is_visible(*popover_)) return;
  log::debug(kTarget, "tray: the popover lost the focus; hiding it");
  hide(shell_, *popover_);
  focus_clicks_.hidden_by_focus_loss(shell::FocusLossClicks::Clock::now());
}

void Tray::place_popover(Window& w) {
  if (pinned(*shell_.app)) return;
  // The icon's own rectangle (XEmbed), else the last point its host gave,
  // else the pointer: a menu item was just chosen with it.
  std::optional<shell::PixelRect> at = geometry();
  if (!at) at = last_point_;
  if (!at && w.window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window)));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      int s = std::max(scale_factor(w), 1);
      at = shell::PixelRect{double(x) * s, double(y) * s, 0, 0};
    }
  }
  if (at) position_under_tray_icon(w, *at);
}

void position_under_tray_icon(Window& w, shell::PixelRect icon) {
  if (!w.window) return;
  int s = std::max(scale_factor(w), 1);
  Size outer = outer_size(w);
  std::optional<double> width;
  if (outer.width > 0) width = outer.width;
  std::optional<shell::PixelRect> work;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  int cx = static_cast<int>((icon.x + icon.width / 2) / s);
  int cy = static_cast<int>((icon.y + icon.height / 2) / s);
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, cx, cy)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    work = shell::PixelRect{double(area.x) * s, double(area.y) * s, double(area.width) * s,
                            double(area.height) * s};
  }
  // Placed anew, the popover may have room for the height its page asked.
  int asked = w.asked_height > 0 ? w.asked_height * s : outer.height;
  shell::PopoverSpot spot = shell::popover_position(icon, width, asked, work);
  set_position(w, spot.x / s, spot.y / s);
  int height = spot.max_height > 0 ? std::min(asked, spot.max_height) : asked;
  // Above a bottom panel the page's later height changes keep the bottom edge.
  if (spot.above) w.keep_bottom = (spot.y + height) / s;
  int logical_width = 0, logical_height = 0;
  gtk_window_get_size(w.window, &logical_width, &logical_height);
  set_size(w, logical_width, asked / s);
}

}  // namespace corvane::gtk
