#pragma once
// The tray icon "main": its menu, the left click that shows or hides the
// popover under it, and the popover's focus handling. Two back ends stand
// behind one small interface: a StatusNotifierItem of our own on the session
// bus (most current panels) and GtkStatusIcon in an XEmbed tray. The one in
// use is chosen at start; with neither host present the icon waits for the
// first one to appear. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "glyph.hpp"
#include "app_handle.hpp"
#include "platform/popover.hpp"

namespace corvane::gtk {

struct Shell;
struct Window;
class Tray;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::string_view kind() const = 0;  // "sni" or "xembed"
  // The icon's rectangle on screen in physical pixels, when the back end
  // knows it (never under a status notifier host).
  virtual std::optional<shell::PixelRect> geometry() = 0;
  // A left press and release at the icon's centre, handed to the back end's
  // own handlers as its host would deliver them.
  virtual void click() = 0;
  // The menu's entries changed.
  virtual void menu_changed() = 0;
};

// The StatusNotifierItem with its com.canonical.dbusmenu export. `bus` is the
// session bus. It registers with the watcher whenever one (re)appears.
std::unique_ptr<TrayBackend> make_status_notifier_item(Tray& tray, GDBusConnection* bus);
// A StatusNotifierWatcher owns its name on `bus` right now.
bool status_notifier_watcher_present(GDBusConnection* bus);

// The XEmbed icon; it embeds whenever a tray manager (re)appears.
std::unique_ptr<TrayBackend> make_status_icon(Tray& tray);
// An XEmbed tray manager owns the screen's system-tray selection right now.
bool xembed_tray_present();

class Tray {
 public:
  explicit Tray(Shell& shell);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Decodes the glyph, offers it to notifier hosts as a symbolic icon, builds
  // the menu and starts the back end. A glyph that does not decode is an
  // error; a desktop without any tray is not, nor a theme folder that cannot
  // be written (the hosts get pixels alone then).
  Result<void> start(const TrayMenu& menu);
  void set_menu(const TrayMenu& menu);

  // Set-up: the popover's focus handling.
  void attach_popover(Window& popover);
  // Unless pinned, puts the popover at the icon as well as its place is
  // known: the icon's rectangle, the last point its host gave, or the pointer.
  void place_popover(Window& popover);

  const TrayMenu& entries() const { return entries_; }
  GtkMenu* menu() const { return menu_; }
  // The glyph for a panel of unknown colour (it reads on light and dark).
  GdkPixbuf* glyph() const { return glyph_; }
  // The glyph in a panel's foreground colour, or glyph() without one; the
  // caller owns the reference.
  GdkPixbuf* glyph_in(std::optional<glyph::Colour> foreground) const;
  // The icon theme folder that holds the glyph as kTrayIconName; empty when
  // it could not be written.
  const std::string& icon_theme_path() const { return icon_theme_; }

  // "sni", "xembed" or "none" (no host has taken the icon yet).
  std::string_view backend() const;
  std::optional<shell::PixelRect> geometry();
  // A click through the back end in use; false without one.
  bool click();
  bool has_item(std::string_view id) const;

  // From the back ends and the menu.
  void item_chosen(std::string_view id);
  // The left button's release over the icon (or Activate at a point).
  void icon_clicked(shell::PixelRect icon);
  // Our menu at a screen point in physical pixels (SNI's ContextMenu).
  void popup_menu_at(int x, int y);
  // A back end that was waiting for its host now has one.
  void went_live(TrayBackend& which);
  Shell& shell() { return shell_; }
  // The session bus, null without one.
  GDBusConnection* bus() const { return bus_; }

 private:
  void rebuild_menu();
  void on_focus_out();
  static void active_changed_cb(GObject* window, GParamSpec*, gpointer self);
  static void unmapped_cb(GtkWidget*, gpointer self);
  static void item_activated_cb(GtkMenuItem* item, gpointer self);

  Shell& shell_;
  TrayMenu entries_;
  GtkMenu* menu_ = nullptr;
  GdkPixbuf* glyph_ = nullptr;
  glyph::Image shape_;
  std::string icon_theme_;
  GDBusConnection* bus_ = nullptr;
  // While no host is known both wait; the first to go live stays.
  std::unique_ptr<TrayBackend> sni_;
  std::unique_ptr<TrayBackend> xembed_;
  TrayBackend* chosen_ = nullptr;
  Window* popover_ = nullptr;
  bool focus_armed_ = false;  // the popover gained the focus since it was shown
  // A notifier host's last point at the icon (Activate, ContextMenu).
  std::optional<shell::PixelRect> last_point_;
  shell::FocusLossClicks focus_clicks_;
};

// Moves the popover under the icon (or above it over a bottom panel), in
// physical pixels, inside the work area of the icon's monitor.
void position_under_tray_icon(Window& w, shell::PixelRect icon);

}  // namespace corvane::gtk
