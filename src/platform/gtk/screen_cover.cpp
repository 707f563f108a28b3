/*
 * Combines separate reports of a shield over the screen into one covered state and runs a callback
 * only when that state flips. The constructor sets up one source per desktop saver service when
 * there is a bus, and one for the X server when its saver extension is present. Signals, vanished
 * bus names and X events go through source_says, which updates that source's flag; recompute then
 * ORs the flags. A user seen at the screen clears them all together.
 */
#include "platform/gtk/screen_cover.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "log.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

namespace corvane::gtk {

// Callbacks hold this object's raw address, so each one lives on the heap and stays put while the
// vector grows. For the X server's source, signal and watch stay 0, and the destructor skips them.
struct ScreenCover::Source {
  ScreenCover* owner = nullptr;
  std::string name;
  bool active = false;
  guint signal = 0;
  guint watch = 0;
};

namespace {

constexpr std::string_view kTarget = "shell::screen";

// The screen-saver services of the common desktops; each names its interface
// after its bus name and sends "ActiveChanged" (a boolean) when its shield
// goes up or down.
constexpr std::array<const char*, 5> kSaverServices{
    "org.freedesktop.ScreenSaver",  // KDE, light-locker
    "org.gnome.ScreenSaver",
    "org.cinnamon.ScreenSaver",
    "org.mate.ScreenSaver",
    "org.xfce.ScreenSaver",
};

void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  // The subscription matches names, not argument types, and g_variant_get requires a matching
  // format.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  auto* source = static_cast<ScreenCover::Source*>(data);
  source->owner->source_says(*source, active != FALSE);
}

// GDBus also calls this when the name has no owner as the watch starts; the flag is then already
// false and nothing happens.
void on_name_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* source = static_cast<ScreenCover::Source*>(data);
  source->owner->source_says(*source, false);
}

}  // namespace

// The X server's saver going on or off; every other event goes on to GDK.
struct ScreenCover::XEvents {
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<ScreenCover*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (e->type == self->x_notify_event_) {
      const auto* n = reinterpret_cast<const XScreenSaverNotifyEvent*>(e);
      // Other states, such as a cycle, match neither test and leave the flag alone.
      if (n->state == ScreenSaverOn) self->source_says(*self->x_source_, true);
      if (n->state == ScreenSaverOff) self->source_says(*self->x_source_, false);
    }
    return GDK_FILTER_CONTINUE;
  }
};

ScreenCover::ScreenCover(GDBusConnection* bus, Changed changed) : changed_(std::move(changed)) {
  if (bus != nullptr) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    for (const char* name : kSaverServices) {
      auto source = std::make_unique<Source>();
      source->owner = this;
      source->name = name;
      // With the name as the sender, the bus and GDBus both take the signal
      // only from the name's current owner.
      source->signal = g_dbus_connection_signal_subscribe(bus_, name, name, "ActiveChanged", nullptr, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_active_changed, source.get(),
                                                          nullptr);
      source->watch = g_bus_watch_name_on_connection(bus_, name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     on_name_vanished, source.get(), nullptr);
      sources_.push_back(std::move(source));
    }
  }

  GdkDisplay* display = gdk_display_get_default();
  // Returning early leaves x_source_ null, which tells the destructor that no filter was added.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(x, &event_base, &error_base)) return;
  auto source = std::make_unique<Source>();
  source->owner = this;
  source->name = "X server";
  x_source_ = source.get();
  sources_.push_back(std::move(source));
  // The server assigns the extension's event base at run time, so the number cannot be a constant.
  x_notify_event_ = event_base + ScreenSaverNotify;
  ::Window root = DefaultRootWindow(x);
  XScreenSaverSelectInput(x, root, ScreenSaverNotifyMask);
  gdk_window_add_filter(nullptr, XEvents::filter, this);
  if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
    // Events report changes only, so a saver already on must be asked for. In that case recompute
    // runs the callback before the constructor returns.
    if (XScreenSaverQueryInfo(x, root, info) != 0 && info->state == ScreenSaverOn) x_source_->active = true;
    XFree(info);
  }
  recompute();
}

ScreenCover::~ScreenCover() {
  // Callbacks stop before the sources they point to are freed; the bus reference goes last because
  // unsubscribing needs it.
  if (x_source_ != nullptr) gdk_window_remove_filter(nullptr, XEvents::filter, this);
  for (auto& s : sources_) {
    if (s->signal != 0) g_dbus_connection_signal_unsubscribe(bus_, s->signal);
    if (s->watch != 0) g_bus_unwatch_name(s->watch);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
}

void ScreenCover::user_seen() {
  for (auto& s : sources_) s->active = false;
  recompute();
}

void ScreenCover::source_says(Source& source, bool active) {
  if (source.active == active) return;
  source.active = active;
  log::debug(kTarget, "screen saver", {{"source", source.name}, {"active", active ? "true" : "false"}});
  recompute();
}

// With two sources active, one going off leaves the OR true and nothing runs; the second makes it
// false and the callback gets false.
void ScreenCover::recompute() {
  bool now = false;
  for (const auto& s : sources_) now = now || s->active;
  if (now == covered_) return;
  // Stored before the callback, so covered() already gives the new answer inside it.
  covered_ = now;
  log::info(kTarget, now ? "screen covered: the pages count as hidden" : "screen uncovered");
  if (changed_) changed_(now);
}

}  // namespace corvane::gtk
