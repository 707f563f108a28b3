// The tray glyph on light and dark panels, judged by the pixels on screen:
// in `trayer`, which names no colour for its icons (the glyph that reads on
// both, until the test names one on the tray's window), and in Debian's xfce4-panel, whose systray hosts the icon as a
// status notifier item (the host draws the symbolic icon in its text
// colour) and as an XEmbed icon (drawn in _NET_SYSTEM_TRAY_COLORS).
// Pictures of each land in shots/tray/ beside the probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/panels.hpp"
#include "support/status_notifier.hpp"
#include "support/x_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::Capture;
using corvane::testing::HttpServer;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::ScreenRect;
using corvane::testing::SessionBus;
using corvane::testing::wait_until;
using corvane::testing::XServer;

namespace {

int luma(std::uint32_t rgb) {
  int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
  return (r * 299 + g * 587 + b * 114) / 1000;
}

// A pixel "stands out" when its brightness differs from the panel behind it
// by this much of 255: what a glance tells apart.
constexpr int kStandsOut = 96;
// A drawn glyph has about a hundred such pixels; a white one on a light
// panel has none.
constexpr int kEnoughPixels = 20;

struct Verdict {
  int standing_out = 0;       // pixels that stand out from the panel
  std::uint32_t panel = 0;    // the panel's colour
  ScreenRect icon;            // where the glyph was found
};

// The icon inside `cap`, whose commonest colour is the panel's.
Verdict judge_against_commonest(const Capture& cap) {
  std::map<std::uint32_t, int> counts;
  for (auto p : cap.pixels) ++counts[p];
  Verdict v;
  int most = 0;
  for (auto [p, n] : counts)
    if (n > most) most = n, v.panel = p;
  for (auto p : cap.pixels) v.standing_out += std::abs(luma(p) - luma(v.panel)) >= kStandsOut;
  v.icon = cap.at;
  return v;
}

// The icon as what changed in `now` from `before` (the panel without it),
// each pixel judged against the panel's own pixel behind it.
Verdict judge_against_before(const Capture& before, const Capture& now) {
  Verdict v;
  int x0 = now.at.width, y0 = now.at.height, x1 = -1, y1 = -1;
  for (int y = 0; y < now.at.height; ++y)
    for (int x = 0; x < now.at.width; ++x) {
      std::uint32_t was = before.pixel(x, y), is = now.pixel(x, y);
      if (was == is) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      v.panel = was;
      v.standing_out += std::abs(luma(is) - luma(was)) >= kStandsOut;
    }
  if (x1 >= 0) v.icon = {now.at.x + x0, now.at.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  return v;
}

// Pixels of a strong red, a colour the glyph has only when a tray asks for it.
int reddish(const Capture& cap) {
  int n = 0;
  for (auto p : cap.pixels) n += ((p >> 16) & 0xff) > 160 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90;
  return n;
}

std::string hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb);
  return text;
}

class TrayGlyph : public corvane::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (IsSkipped()) return;
    shots = fs::path(CORVANE_PROBE_PATH).parent_path() / "shots" / "tray";
    fs::create_directories(shots);
    corvane::testing::store_session(data_dir());  // signed in: the popover stays hidden
  }

  // The XEmbed icon's rectangle, once the tray has left it in place for half
  // a second (a tray lays its icons out again after each embedding).
  std::optional<ScreenRect> embedded_icon() {
    std::optional<ScreenRect> icon, last;
    auto since = std::chrono::steady_clock::now();
    auto num = [](const json::Value& o, const char* key) {
      const json::Value* v = o.find(key);
      if (v == nullptr || v->kind != json::Kind::Number) return -1;
      return v->number.type == json::Number::Type::I64 ? int(v->number.i) : int(v->number.u);
    };
    bool settled = wait_until([&] {
      ProbeReply g = probe->call(R"({"tray":"geometry"})");
      if (!g.ok || !g.value.is_object()) return false;
      ScreenRect now{num(g.value, "x"), num(g.value, "y"), num(g.value, "width"), num(g.value, "height")};
      auto t = std::chrono::steady_clock::now();
      bool same = last && last->x == now.x && last->y == now.y && last->width == now.width &&
                  last->height == now.height && now.width > 0;
      if (!same) since = t;
      last = now;
      if (same) icon = now;
      return same && t - since >= 500ms;
    });
    if (!settled) return std::nullopt;
    return icon;
  }

  // `rect` once its pixels have held still for half a second and `drawn`
  // holds for them.
  Capture settled(ScreenRect rect, const std::function<bool(const Capture&)>& drawn) {
    Capture last;
    auto since = std::chrono::steady_clock::now();
    bool still = wait_until([&] {
      Capture now = corvane::testing::capture(x->display(), rect);
      auto t = std::chrono::steady_clock::now();
      if (!(now == last) || !drawn(now)) {
        last = std::move(now);
        since = t;
        return false;
      }
      return t - since >= 500ms;
    });
    EXPECT_TRUE(still) << "the screen at " << rect.x << "," << rect.y << " never settled into what was waited for";
    return last;
  }

  void picture(const std::string& name, ScreenRect icon) {
    ScreenRect around{std::max(icon.x - 24, 0), std::max(icon.y - 8, 0), icon.width + 48, icon.height + 16};
    EXPECT_TRUE(corvane::testing::save_png(x->display(), around, shots / (name + ".png"), 4)) << name;
  }

  void expect_stands_out(const Verdict& v, const std::string& what) {
    EXPECT_GE(v.standing_out, kEnoughPixels)
        << what << ": the glyph does not stand out from the panel " << hex(v.panel) << " (" << v.standing_out
        << " pixels at " << v.icon.x << "," << v.icon.y << " " << v.icon.width << "x" << v.icon.height << ")\n"
        << diagnostics();
  }

  // One X server for every case (a server started and ended per case only
  // adds to the load), and no tray left on it from the case before. A
  // client of ours stays connected throughout: a server whose last client
  // leaves resets itself and refuses whoever connects meanwhile.
  void fresh_tray_slot() {
    probe.reset();
    if (!x) {
      x = std::make_unique<XServer>();
      keeper = std::make_unique<corvane::testing::XClient>(x->display());
      ASSERT_TRUE(keeper->connected());
    }
    ASSERT_TRUE(wait_until([&] { return !corvane::testing::xembed_tray_owned(x->display()); }))
        << "the last case's tray is still there";
  }

  std::string tray_backend() {
    ProbeReply r = probe->call(R"({"tray":"backend"})");
    return r.ok && r.value.is_string() ? r.value.string : reply_line(r);
  }

  HttpServer server{corvane::testing::session_backend};
  fs::path shots;
  std::unique_ptr<corvane::testing::XClient> keeper;
};

TEST_F(TrayGlyph, ANotifierHostIsOfferedTheSymbolicGlyphByNameFromAThemeFolderAndPixelsBeside) {
  struct Case {
    const char* name;
    bool folder_blocked;  // a file stands where the theme folder goes
  };
  const Case cases[] = {{"the theme folder is written", false}, {"it cannot be written", true}};
  const std::string svg = corvane::testing::read_file(fs::path(CORVANE_SOURCE_DIR) / "icons" / "tray-glyph-symbolic.svg");
  ASSERT_FALSE(svg.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.reset();
    fs::remove_all(data_dir() / "icons");
    if (c.folder_blocked) corvane::testing::write_file(data_dir() / "icons", "not a folder");
    SessionBus bus;
    corvane::testing::NotifierWatcher watcher(bus.address());
    start_probe(server.base_url(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(watcher.wait_registrations(1)) << diagnostics();
    EXPECT_EQ(watcher.icon_size(), (std::pair{22, 22}));
    auto name = watcher.text_property("IconName");
    auto theme = watcher.text_property("IconThemePath");
    ASSERT_TRUE(name && theme) << diagnostics();
    if (c.folder_blocked) {
      // No name the host could not find: the pixels alone.
      EXPECT_EQ(*name, "");
      EXPECT_EQ(*theme, "");
      EXPECT_NE(probe->stderr_text().find("cannot write the symbolic icon"), std::string::npos) << diagnostics();
    } else {
      EXPECT_EQ(*name, "app.corvane.agent-symbolic");
      EXPECT_EQ(fs::path(*theme), data_dir() / "icons");
      EXPECT_EQ(corvane::testing::read_file(fs::path(*theme) / "hicolor" / "symbolic" / "apps" / (*name + ".svg")), svg);
    }
    probe.reset();
  }
}

TEST_F(TrayGlyph, InTrayerTheGlyphStandsOutOnALightAndOnADarkPanel) {
  struct Case {
    const char* name;
    const char* tint;
  };
  const Case cases[] = {{"light", "0xf0f0f0"}, {"dark", "0x202020"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tray_slot();
    corvane::testing::ProcessGroup trayer;
    ASSERT_TRUE(trayer.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                              "24", "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint", c.tint},
                             {{"DISPLAY", x->display()}}));
    ASSERT_TRUE(wait_until([&] { return corvane::testing::xembed_tray_owned(x->display()); })) << trayer.stderr_text();
    start_probe(server.base_url());
    std::optional<ScreenRect> icon = embedded_icon();
    ASSERT_TRUE(icon) << "the icon never embedded\n" << diagnostics();
    EXPECT_EQ(tray_backend(), "xembed");
    // Drawn: not the panel's colour alone.
    Capture cap = settled(*icon, [](const Capture& c) {
      return std::any_of(c.pixels.begin(), c.pixels.end(), [&](std::uint32_t p) { return p != c.pixels.front(); });
    });
    ASSERT_FALSE(cap.pixels.empty()) << diagnostics();
    expect_stands_out(judge_against_commonest(cap), std::string("trayer, ") + c.name);
    picture(std::string("trayer-") + c.name, *icon);

    // The tray now names a foreground colour: the glyph takes it.
    ASSERT_TRUE(corvane::testing::set_tray_foreground(x->display(), 0xff0000));
    icon = embedded_icon();
    ASSERT_TRUE(icon) << diagnostics();
    Capture red = settled(*icon, [](const Capture& c) { return reddish(c) > 0; });
    EXPECT_GE(reddish(red), kEnoughPixels) << "the glyph did not take the tray's new colour\n" << diagnostics();
    picture(std::string("trayer-") + c.name + "-red", *icon);
    probe.reset();
  }
}

TEST_F(TrayGlyph, InXfcePanelTheGlyphTakesThePanelsColourAsANotifierItemAndAsAnXEmbedIcon) {
  if (!fs::exists("/usr/bin/xfce4-panel")) GTEST_SKIP() << "xfce4-panel is not installed";
  struct Case {
    const char* name;
    bool dark;
    const char* backend;
  };
  const Case cases[] = {
      {"light", false, "sni"},
      {"dark", true, "sni"},
      {"light", false, "xembed"},
      {"dark", true, "xembed"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("xfce-") + c.name + "-" + c.backend;
    SCOPED_TRACE(name);
    fresh_tray_slot();
    SessionBus bus;
    fs::path panel_home = home.root / ("panel-" + name);
    corvane::testing::XfcePanel panel(*x, bus, panel_home, c.dark);
    const ScreenRect strip = corvane::testing::XfcePanel::kStrip;
    // The panel alone, drawn: the background every icon pixel is judged on.
    Capture before = settled(strip, [](const Capture& cap) {
      std::map<std::uint32_t, std::size_t> counts;
      std::size_t most = 0;
      for (auto p : cap.pixels) most = std::max(most, ++counts[p]);
      return !cap.pixels.empty() && most * 10 >= cap.pixels.size() * 9;
    });
    ASSERT_FALSE(before.pixels.empty());

    // As a notifier item the agent joins the panel's bus; on a bus of its
    // own it finds no watcher and embeds in the panel's XEmbed tray.
    corvane::testing::EnvOverlay env;
    if (std::string_view(c.backend) == "sni") env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    start_probe(server.base_url(), env);
    ASSERT_TRUE(wait_until([&] { return tray_backend() == c.backend; }))
        << "backend " << tray_backend() << "\n" << diagnostics();
    Capture now =
        settled(strip, [&](const Capture& cap) {
          ScreenRect icon = judge_against_before(before, cap).icon;
          return icon.width > 0 && icon.width <= 64;
        });
    ASSERT_FALSE(now.pixels.empty()) << diagnostics();
    Verdict v = judge_against_before(before, now);
    expect_stands_out(v, name);
    EXPECT_LE(v.icon.width, 64) << "more than an icon changed on the panel";
    picture(name, v.icon);

    probe.reset();
  }
}

}  // namespace
