#pragma once
// Real panels for the tray tests, and the screen's pixels to judge the icon
// by:
//
//   corvane::testing::XfcePanel panel(*x, bus, home.root / "panel", /*dark=*/true);
//   auto shot = corvane::testing::capture(x->display(), {0, 0, 1280, 30});
//
// XfcePanel is Debian's xfce4-panel with its systray plugin alone, which
// hosts status notifier items (it owns the watcher's name on `bus`) and
// XEmbed icons (it owns the screen's tray selection), with xfconfd on the
// same bus holding its configuration. The panel lies along the top edge,
// 30 px high, in the light theme or its dark variant.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"

namespace corvane::testing {

class SessionBus;

// Screen pixels as 0xRRGGBB, top row first.
struct Capture {
  ScreenRect at;
  std::vector<std::uint32_t> pixels;
  std::uint32_t pixel(int x, int y) const { return pixels[std::size_t(y * at.width + x)]; }
  bool operator==(const Capture& o) const { return pixels == o.pixels; }
};

// The root window's pixels in `rect`; empty when the server cannot be read.
Capture capture(const std::string& display, ScreenRect rect);
// Writes `rect` of the screen as a PNG, scaled by `zoom` (ImageMagick's
// import); false when that failed.
bool save_png(const std::string& display, ScreenRect rect, const std::filesystem::path& png, int zoom = 1);
// Whether a window owns the screen's XEmbed tray selection.
bool xembed_tray_owned(const std::string& display);
// Sets _NET_SYSTEM_TRAY_COLORS on the tray's window, as a tray announces the
// colour its icons should draw in (`rgb` the foreground, the other three as
// well); false without a tray.
bool set_tray_foreground(const std::string& display, std::uint32_t rgb);
// Whether `name` has an owner on the bus at `address`.
bool bus_name_owned(const std::string& address, const std::string& name);

class XfcePanel {
 public:
  // Throws std::runtime_error when the panel does not come up with both hosts.
  XfcePanel(const XServer& x, const SessionBus& bus, const std::filesystem::path& home, bool dark);
  ~XfcePanel();
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;

  static constexpr ScreenRect kStrip{0, 0, 1280, 30};

 private:
  ProcessGroup xfconfd_;
  ProcessGroup panel_;
};

}  // namespace corvane::testing
