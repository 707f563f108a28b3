/*
 * Starts a desktop panel with its configuration service on a test's own display and bus, and reads
 * or changes what the X server and the bus show of it. The free functions each open a connection
 * of their own and close it before returning, so they share no state and work on any display or
 * bus address. The panel's constructor uses two of them to tell when both kinds of tray icon can
 * be hosted.
 */
#include "support/panels.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <stdexcept>

#include "support/status_notifier.hpp"

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// The panel's channel: one panel along the top with the systray alone.
std::string panel_channel(bool dark) {
  const char* mode = dark ? "true" : "false";
  // The number in plugin-ids and the name plugin-1 belong together: the panel loads the plugin
  // whose id it lists.
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value=")") + mode + R"("/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
}

}  // namespace

Capture capture(const std::string& display, ScreenRect rect) {
  // Starts with no pixels, which is also the answer when the display cannot be opened or the image
  // cannot be read.
  Capture out{rect, {}};
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return out;
  // `rect` must lie within the root window: otherwise the server answers BadMatch, and Xlib's
  // default error handler ends the process.
  XImage* img = XGetImage(x, DefaultRootWindow(x), rect.x, rect.y, unsigned(rect.width), unsigned(rect.height),
                          AllPlanes, ZPixmap);
  if (img != nullptr) {
    out.pixels.reserve(std::size_t(rect.width) * std::size_t(rect.height));
    // Row by row, the order that Capture::pixel() counts on with y * width + x. The mask keeps the
    // low 24 bits, so that equal colours compare equal.
    for (int y = 0; y < rect.height; ++y)
      for (int px = 0; px < rect.width; ++px) out.pixels.push_back(std::uint32_t(XGetPixel(img, px, y) & 0xffffff));
    XDestroyImage(img);
  }
  XCloseDisplay(x);
  return out;
}

bool save_png(const std::string& display, ScreenRect rect, const std::filesystem::path& png, int zoom) {
  std::filesystem::create_directories(png.parent_path());
  // The strip {0, 0, 1280, 30} becomes "1280x30+0+0", and a zoom of 2 becomes "200%".
  std::string crop = std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" + std::to_string(rect.x) +
                     "+" + std::to_string(rect.y);
  std::string scale = std::to_string(zoom * 100) + "%";
  ProcessGroup p;
  // "+repage" drops the offset left by the crop, and the point filter repeats pixels instead of
  // blending them, so enlarged icons keep their exact colours.
  if (!p.start({"import", "-display", display, "-window", "root", "-crop", crop, "+repage", "-filter", "point",
                "-resize", scale, png.string()},
               {}))
    return false;
  return p.wait(30s) == 0;
}

bool xembed_tray_owned(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  // A tray announces itself by owning this selection; the S0 at the end stands for screen 0.
  bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != None;
  XCloseDisplay(x);
  return owned;
}

bool set_tray_foreground(const std::string& display, std::uint32_t rgb) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  ::Window tray = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False));
  if (tray != None) {
    // Four colours of three channels, all set to `rgb`. Xlib takes format 32 data as an array of
    // long, even where long has 64 bits.
    long values[12];
    for (int i = 0; i < 12; i += 3) {
      // Multiplying by 257 stretches 8 bits to 16 over the full range: 0xff becomes 0xffff and
      // 0x80 becomes 0x8080.
      values[i] = long((rgb >> 16) & 0xff) * 257;
      values[i + 1] = long((rgb >> 8) & 0xff) * 257;
      values[i + 2] = long(rgb & 0xff) * 257;
    }
    XChangeProperty(x, tray, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values), 12);
    // Waits until the server has handled the change, so it is in place when the caller goes on.
    XSync(x, False);
  }
  XCloseDisplay(x);
  return tray != None;
}

bool bus_name_owned(const std::string& address, const std::string& name) {
  // A private connection to the given address, not GLib's shared session bus. The message bus flag
  // makes GLib send the Hello call that a bus expects first.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Stays FALSE when the call fails or takes longer than five seconds, so an error reads as "no
  // owner".
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

XfcePanel::XfcePanel(const XServer& x, const SessionBus& bus, const std::filesystem::path& home, bool dark) {
  const std::filesystem::path config = home / ".config";
  // Written before xfconfd starts, so the configuration is there when the panel asks for it.
  write_file(config / "xfce4" / "xfconf" / "xfce-perchannel-xml" / "xfce4-panel.xml", panel_channel(dark));
  std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  // The runtime folder must be open to its owner alone, as the XDG rules ask.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const EnvOverlay env{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"DISPLAY", x.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"SESSION_MANAGER", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
  };
  if (!xfconfd_.start({kXfconfd}, env)) throw std::runtime_error("xfconfd: cannot start it");
  // The panel is started only once the service holds its name, so that its first configuration
  // request finds this xfconfd.
  if (!wait_until([&] { return bus_name_owned(bus.address(), "org.xfce.Xfconf"); }))
    throw std::runtime_error("xfconfd: never took its name: " + xfconfd_.stderr_text());
  if (!panel_.start({"xfce4-panel", "--disable-wm-check"}, env)) throw std::runtime_error("xfce4-panel: cannot start it");
  // Also ends when the panel exits, to save waiting out the timeout. `up` can therefore be true
  // for a dead panel, which is why exited() is asked again below.
  bool up = wait_until([&] {
    return panel_.wait(0ms) != -1 || panel_.exited() || (bus_name_owned(bus.address(), "org.kde.StatusNotifierWatcher") &&
                               xembed_tray_owned(x.display()));
  });
  if (!up || panel_.exited())
    throw std::runtime_error("xfce4-panel: its tray hosts never came up (" + panel_.ending() +
                             "): " + panel_.stderr_text());
}

XfcePanel::~XfcePanel() {
  // The panel goes first, while the service it depends on is still running.
  panel_.terminate(5s);
  xfconfd_.terminate(5s);
}

}  // namespace corvane::testing
