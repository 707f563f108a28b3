// The tray icon, its menu and the popover it opens, on the real agent under
// a private X server: the menu's items through the probe, the XEmbed icon in
// `trayer`, the StatusNotifierItem against a watcher of the test's own on a
// private session bus, the placement of the popover under (or above) the
// icon, and the focus rule under a window manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "platform/popover.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/status_notifier.hpp"
#include "support/test_env.hpp"
#include "support/x_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::is_event_notice;
using corvane::testing::is_window_notice;
using corvane::testing::NotifierWatcher;
using corvane::testing::ProcessGroup;
using corvane::testing::SessionBus;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::RecordedRequest;
using corvane::testing::store_session;
using corvane::testing::store_state;
using corvane::testing::wait_until;
using corvane::testing::XClient;
using corvane::testing::XServer;

namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;

std::string show(const json::Value& v) { return json::write(v); }
int pixels(const json::Value* v) {
  if (v == nullptr || v->kind != json::Kind::Number) return -1;
  return v->number.type == json::Number::Type::I64 ? static_cast<int>(v->number.i) : static_cast<int>(v->number.u);
}

HttpReply backend(const RecordedRequest& r) { return corvane::testing::session_backend(r); }

class TrayAgent : public corvane::testing::AgentFixture {
 protected:
  void sign_in() { store_session(data_dir()); }

  // The agent on this test's X server, on its own session bus or on `bus`.
  Probe& start(const SessionBus* bus = nullptr, corvane::testing::EnvOverlay env = {}) {
    if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    return start_probe(server.base_url(), env);
  }

  // A helper program on this test's X server (a tray, a window manager).
  std::unique_ptr<ProcessGroup> run_on_display(const std::vector<std::string>& argv) {
    auto p = std::make_unique<ProcessGroup>();
    EXPECT_TRUE(p->start(argv, {{"DISPLAY", x->display()}})) << argv[0];
    return p;
  }

  // {"tray":VERB}'s value as JSON text.
  std::string tray(std::string_view verb) {
    ProbeReply r = probe->call(R"({"tray":")" + std::string(verb) + R"("})");
    EXPECT_TRUE(r.ok) << reply_line(r);
    return r.ok ? show(r.value) : failed_reply(r);
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Rect> popover() {
    ProbeReply w = probe->win("tray");
    if (!w.ok || !w.value.is_object()) return std::nullopt;
    auto num = [&](const char* key) { return pixels(w.value.find(key)); };
    return Rect{num("x"), num("y"), num("width"), num("height")};
  }

  // The popover stands where the placement puts it for `icon` on the
  // 1280 x 800 screen, its bottom edge kept when it opened above the icon.
  void expect_placed_for(corvane::shell::PixelRect icon) {
    std::optional<Rect> at;
    bool placed = wait_until([&] {
      at = popover();
      if (!at) return false;
      auto want = corvane::shell::popover_position(icon, at->width, at->height,
                                                   corvane::shell::PixelRect{0, 0, 1280, 800});
      return at->x == want.x && at->y == want.y;
    });
    ASSERT_TRUE(at) << diagnostics();
    auto want = corvane::shell::popover_position(icon, at->width, at->height, corvane::shell::PixelRect{0, 0, 1280, 800});
    EXPECT_TRUE(placed) << "at (" << at->x << ", " << at->y << ") " << at->width << "x" << at->height << ", want ("
                        << want.x << ", " << want.y << ")\n"
                        << diagnostics();
    if (want.above)
      EXPECT_EQ(at->y + at->height, icon.y - 4);
    else
      EXPECT_EQ(at->y, icon.y + icon.height + 4);
  }

  // The XEmbed icon once its tray has laid it out.
  std::optional<corvane::shell::PixelRect> settled_icon() {
    auto icon = corvane::testing::settled_tray_icon(*probe);
    if (!icon) return std::nullopt;
    return corvane::shell::PixelRect{double(icon->x), double(icon->y), double(icon->width), double(icon->height)};
  }

  // A field of the window's record; empty when there is no such window.
  std::string win_field(std::string_view label, std::string_view key) {
    ProbeReply w = probe->win(label);
    if (!w.ok || !w.value.is_object() || !w.value.find(key)) return {};
    return show(*w.value.find(key));
  }

  bool wait_visible(std::string_view label, bool visible) {
    return wait_until([&] { return win_field(label, "visible") == (visible ? "true" : "false"); });
  }

  // A command of the agent called from the tray page: {"ok":..,"value"|"error":..}.
  json::Value command(std::string_view js_message) {
    ProbeReply r = probe->eval("return await window.__corvane.post(" + std::string(js_message) + ")");
    EXPECT_TRUE(r.ok) << reply_line(r);
    return r.ok ? r.value : json::Value::null();
  }

  HttpServer server{backend};
};

// ---------------------------------------------------------------------------
// The menu

TEST_F(TrayAgent, MenuItemsActOnThePopoverAndEachIsAnsweredBeforeItsActionRuns) {
  start();  // signed out: the popover is shown and focused
  ASSERT_TRUE(wait_visible("tray", true)) << diagnostics();

  EXPECT_EQ(reply_line(probe->call(R"({"menu":"nope"})")), R"({"err":"no menu item nope"})");
  // A separator is no item either.
  EXPECT_EQ(reply_line(probe->call(R"({"menu":""})")), R"({"err":"no menu item "})");

  EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  EXPECT_TRUE(wait_visible("tray", true)) << diagnostics();

  // Hidden again, then "Check for updates…" shows and focuses it before the
  // pages hear of the check.
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  ASSERT_TRUE(wait_visible("tray", false)) << diagnostics();
  std::size_t before = probe->notices().size();
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"check_updates"})")), R"({"ok":null})");
  ASSERT_TRUE(probe->wait_notice([](const json::Value& n) { return is_event_notice(n, "cv:check-updates"); }))
      << diagnostics();
  std::vector<std::string> after;
  auto notices = probe->notices();
  for (std::size_t i = before; i < notices.size(); ++i) after.push_back(show(notices[i]));
  ASSERT_GE(after.size(), 3u) << diagnostics();
  EXPECT_EQ(after[0], R"({"window":"tray","op":"show"})");
  EXPECT_EQ(after[1], R"({"window":"tray","op":"focus"})");
  EXPECT_EQ(after[2], R"({"event":"cv:check-updates","payload":null})");
  EXPECT_TRUE(wait_visible("tray", true));

  EXPECT_EQ(reply_line(probe->call(R"({"menu":"open_dashboard"})")), R"({"ok":null})");
  auto opened = probe->wait_notice([](const json::Value& n) { return n.find("open_url") != nullptr; });
  ASSERT_TRUE(opened) << diagnostics();
  EXPECT_EQ(show(*opened), R"({"open_url":")" + server.base_url() + R"(/"})");

  // Quit, signed out and without a task: the reply comes before the exit.
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"quit"})")), R"({"ok":null})");
  EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
  std::string transcript = probe->transcript();
  auto exit_at = transcript.find(R"({"exit":0})");
  ASSERT_NE(exit_at, std::string::npos) << transcript;
  EXPECT_LT(transcript.rfind(R"({"ok":null})"), exit_at) << transcript;
}

TEST_F(TrayAgent, MenuSignOutWipesTheSessionOrStopsAtTheFirstFailedDeletion) {
  struct Case {
    const char* name;
    bool token_undeletable;  // the token's path is a folder with a file in it
    bool wiped;
  };
  const Case cases[] = {
      {"both files deletable", false, true},
      {"the token file cannot be deleted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.reset();
    fs::remove_all(data_dir());
    if (c.token_undeletable)
      write_file(data_dir() / "refresh-token" / "keep", "x");
    else
      write_file(data_dir() / "refresh-token", "ref-1");
    store_state(data_dir(), {.widget_visible = true});
    start();
    if (!c.token_undeletable) {
      // Signed in: the widget comes back and the launch beat goes out.
      ASSERT_TRUE(wait_visible("widget-compact", true)) << diagnostics();
      ASSERT_TRUE(wait_until([&] { return server.request_count() > 0; })) << diagnostics();
    }
    ProbeReply loaded = probe->wait_js("return document.querySelector('main')?.dataset.route", 30s);
    ASSERT_TRUE(loaded.ok) << diagnostics();

    EXPECT_EQ(reply_line(probe->call(R"({"menu":"sign_out"})")), R"({"ok":null})");
    // The sign-out ran on the loop before this answer, which comes from it too.
    json::Value rows = command(R"({cmd: "recent_audit"})");
    const json::Value* list = rows.find("value");
    ASSERT_TRUE(list && list->kind == json::Kind::Array) << show(rows);
    bool recorded = !list->items.empty() && list->items[0].find("event_type") &&
                    list->items[0].find("event_type")->string == "sign_out";
    json::Value bootstrap = command(R"({cmd: "fetch_bootstrap"})");
    const json::Value* error = bootstrap.find("error");

    if (c.wiped) {
      EXPECT_FALSE(fs::exists(data_dir() / "refresh-token"));
      EXPECT_FALSE(fs::exists(data_dir() / "state.json"));
      EXPECT_TRUE(recorded) << show(rows);
      // The team is gone: the load is refused before it reaches the backend.
      ASSERT_NE(error, nullptr) << show(bootstrap);
      EXPECT_EQ(error->string, "not paired");
      EXPECT_TRUE(wait_visible("widget-compact", false)) << diagnostics();
    } else {
      EXPECT_TRUE(wait_until([&] { return probe->stderr_text().find("menu sign_out wipe failed") != std::string::npos; }))
          << diagnostics();
      EXPECT_TRUE(fs::exists(data_dir() / "state.json"));
      EXPECT_NE(read_file(data_dir() / "state.json").find("team-1"), std::string::npos);
      EXPECT_FALSE(recorded) << show(rows);
      ASSERT_NE(error, nullptr) << show(bootstrap);
      EXPECT_NE(error->string, "not paired") << "the team was forgotten after a failed deletion";
    }
  }
}

// ---------------------------------------------------------------------------
// The XEmbed icon

TEST_F(TrayAgent, IconEmbedsInAnXEmbedTrayAndClicksShowThePopoverUnderOrAboveItThenHideIt) {
  struct Case {
    const char* edge;  // where trayer sits
    bool above;        // the popover opens above the icon
  };
  const Case cases[] = {{"top", false}, {"bottom", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    probe.reset();
    x = std::make_unique<XServer>();
    sign_in();  // the popover starts hidden
    // The tray is up before the agent looks for one.
    auto trayer = corvane::testing::start_trayer(*x, c.edge);
    start();
    auto rect = settled_icon();
    ASSERT_TRUE(rect) << "the icon never embedded\n" << diagnostics();
    EXPECT_EQ(tray("backend"), R"("xembed")");
    EXPECT_EQ(rect->y < 400, !c.above) << rect->y;
    ASSERT_TRUE(wait_visible("tray", false));

    EXPECT_EQ(tray("click"), "null");
    EXPECT_TRUE(wait_visible("tray", true)) << diagnostics();
    expect_placed_for(*rect);
    if (c.above) {
      // Opened above the icon, it keeps its bottom edge while the page sets
      // its height, whether to a size asked for here or back to its content's.
      EXPECT_EQ(show(command(R"({op: "window.set_size", args: {width: 324, height: 400}})")),
                R"({"ok":true,"value":null})");
      std::optional<Rect> at;
      EXPECT_TRUE(wait_until([&] {
        at = popover();
        return at && at->height != 628 && at->y + at->height == rect->y - 4;
      })) << (at ? std::to_string(at->y) + " +" + std::to_string(at->height) : "no window") << "\n"
          << diagnostics();
    }
    EXPECT_EQ(tray("click"), "null");
    EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();
  }
}

// ---------------------------------------------------------------------------
// The status notifier item

TEST_F(TrayAgent, StatusNotifierItemRegistersExportsItsMenuAndActivateTogglesThePopoverAtThePoint) {
  SessionBus bus;
  NotifierWatcher watcher(bus.address());
  sign_in();
  start(&bus);
  ASSERT_TRUE(watcher.wait_registrations(1)) << diagnostics();
  EXPECT_EQ(tray("backend"), R"("sni")");
  EXPECT_EQ(tray("geometry"), "null");
  EXPECT_EQ(watcher.item_is_menu(), false);
  EXPECT_EQ(watcher.icon_size(), (std::pair{22, 22}));

  using Entry = NotifierWatcher::MenuEntry;
  const std::vector<Entry> english{{1, "Show / hide tray"}, {2, "Toggle floating widget"},
                                   {3, "Open dashboard\u2026"}, {4, "-"},
                                   {5, "Check for updates\u2026"}, {6, "-"},
                                   {7, "Sign out"}, {8, "-"},
                                   {9, "Quit Corvane"}};
  EXPECT_EQ(watcher.menu(), english);

  // Activate is the left click, at the point the panel gives.
  ASSERT_TRUE(wait_visible("tray", false));
  ASSERT_TRUE(watcher.activate(600, 30));
  EXPECT_TRUE(wait_visible("tray", true)) << diagnostics();
  expect_placed_for({600, 30, 0, 0});
  ASSERT_TRUE(watcher.activate(600, 30));
  EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();

  // A click in the exported menu runs its item: the popover opens at the
  // last point the host gave for the icon.
  ASSERT_TRUE(watcher.click_menu(1));
  EXPECT_TRUE(wait_visible("tray", true)) << diagnostics();
  expect_placed_for({600, 30, 0, 0});

  // A new language rebuilds the exported menu and says so.
  std::size_t updates = watcher.layout_updates();
  json::Value set = command(R"({cmd: "set_tray_locale", args: {locale: "pt-BR"}})");
  EXPECT_EQ(show(set), R"({"ok":true,"value":null})");
  EXPECT_TRUE(wait_until([&] { return watcher.layout_updates() > updates; })) << diagnostics();
  std::vector<Entry> portuguese = watcher.menu();
  ASSERT_EQ(portuguese.size(), 9u);
  EXPECT_EQ(portuguese[0].label, "Mostrar / ocultar bandeja");
  EXPECT_EQ(portuguese[4].label, "Verificar atualiza\u00e7\u00f5es\u2026");
  EXPECT_EQ(portuguese[8].label, "Encerrar o Corvane");
}

TEST_F(TrayAgent, TheFirstClickRightAfterTheIconAppearsShowsThePopoverOnceItsPageHasDrawn) {
  SessionBus bus;
  NotifierWatcher watcher(bus.address());
  start(&bus);  // signed out: the agent opens the popover itself at start
  ASSERT_TRUE(watcher.wait_registrations(1)) << diagnostics();
  const auto clicked = NotifierWatcher::Clock::now();
  const bool drawn_before = win_field("tray", "visible") == "true";
  ASSERT_TRUE(watcher.activate(900, 10));
  RecordProperty("click_after_icon_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              clicked - watcher.registrations().front().at)
                                                              .count()));
  // The click is sent as soon as the icon is there, which on any machine is
  // long before the page has drawn; a machine too slow for that shows
  // nothing of the fault.
  if (drawn_before) GTEST_SKIP() << "the popover had already drawn when the click went out";

  // It maps once, with its page laid out, and the click did not hide it.
  ASSERT_TRUE(wait_visible("tray", true)) << diagnostics();
  EXPECT_EQ(probe->eval("return document.readyState === 'complete' && !!document.querySelector('main.tray')")
                .value.boolean,
            true);
  auto hidden = [](const json::Value& n) { return is_window_notice(n, "tray", "hide"); };
  EXPECT_FALSE(probe->wait_notice(hidden, 1s)) << diagnostics();
  EXPECT_EQ(win_field("tray", "visible"), "true");
  expect_placed_for({900, 10, 0, 0});
}

TEST_F(TrayAgent, ThePopoverOpenedAtStartOrFromTheMenuLiesUnderTheXEmbedIcon) {
  x = std::make_unique<XServer>();
  auto trayer = corvane::testing::start_trayer(*x, "top");
  start();  // signed out: shown at start
  auto icon = settled_icon();
  ASSERT_TRUE(icon) << "the icon never embedded\n" << diagnostics();
  ASSERT_TRUE(wait_visible("tray", true)) << diagnostics();
  {
    SCOPED_TRACE("at start");
    expect_placed_for(*icon);
  }
  for (const char* item : {"toggle_tray", "check_updates"}) {
    SCOPED_TRACE(item);
    // Moved away first, as a pinned and dragged popover would have been.
    EXPECT_EQ(show(command(R"({op: "window.set_position", args: {x: 40, y: 500}})")), R"({"ok":true,"value":null})");
    ASSERT_TRUE(wait_until([&] {
      auto at = popover();
      return at && at->x == 40 && at->y == 500;
    })) << diagnostics();
    EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
    ASSERT_TRUE(wait_visible("tray", false)) << diagnostics();
    EXPECT_EQ(reply_line(probe->call(R"({"menu":")" + std::string(item) + R"("})")), R"({"ok":null})");
    ASSERT_TRUE(wait_visible("tray", true)) << diagnostics();
    expect_placed_for(*icon);
  }
}

TEST_F(TrayAgent, WithoutAnyTrayTheIconWaitsThenRegistersWithAWatcherAndAgainWhenItRestarts) {
  SessionBus bus;
  start(&bus);
  EXPECT_EQ(tray("backend"), R"("none")");
  EXPECT_EQ(tray("geometry"), "null");
  EXPECT_EQ(reply_line(probe->call(R"({"tray":"click"})")), R"({"err":"no tray icon"})");
  EXPECT_NE(probe->stderr_text().find("no status notifier watcher and no system tray"), std::string::npos)
      << diagnostics();
  // The menu is there all the same.
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");

  NotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.wait_registrations(1)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return tray("backend") == R"("sni")"; })) << diagnostics();

  watcher.restart();
  EXPECT_TRUE(watcher.wait_registrations(1)) << "no registration after the watcher restarted\n" << diagnostics();
}

// ---------------------------------------------------------------------------
// Focus, under a window manager

TEST_F(TrayAgent, AFocusMoveToAnotherWindowHidesThePopoverUnlessItIsPinned) {
  struct Case {
    const char* name;
    bool pinned;
  };
  const Case cases[] = {{"not pinned", false}, {"pinned", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.reset();
    x = std::make_unique<XServer>();
    corvane::testing::WindowManager wm(*x);
    // Signed out, so the popover opens focused at start.
    write_file(data_dir() / "state.json",
               std::string("{\"team_id\":null,\"device_label\":null,\"widget_visible\":false,\"tray_detached\":") +
                   (c.pinned ? "true" : "false") + ",\"online\":true,\"locale\":null}");
    start();
    ProbeReply focused = probe->wait_js("return document.hasFocus()", 30s);
    ASSERT_TRUE(focused.ok) << "the popover never had the focus\n" << diagnostics();

    // A new window takes the focus, as the window manager gives it one.
    auto other = run_on_display({"xmessage", "-name", "corvane-focus-thief", "another window"});
    ProbeReply lost = probe->wait_js("return !document.hasFocus()", 30s);
    ASSERT_TRUE(lost.ok) << "the focus never moved\n" << diagnostics();
    if (c.pinned) {
      // The page heard of the focus loss after the shell did.
      EXPECT_EQ(win_field("tray", "visible"), "true") << diagnostics();
      EXPECT_EQ(win_field("tray", "keep_above"), "true");
    } else {
      EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();
    }
  }
}

TEST_F(TrayAgent, AFocusOutTheServerDoesNotStandByLeavesThePopoverOpenAndARealLossStillHidesIt) {
  // Signed out, so the popover opens focused at start; no window manager.
  // Focus events a client sends are core events, which GDK reads only when
  // it takes its devices' events from the core protocol too.
  start(nullptr, {{"GDK_CORE_DEVICE_EVENTS", "1"}});
  ProbeReply focused = probe->wait_js("return document.hasFocus()", 30s);
  ASSERT_TRUE(focused.ok) << "the popover never had the focus\n" << diagnostics();
  XClient client(x->display());
  ASSERT_TRUE(client.connected());
  unsigned long popover_window = client.focused_toplevel();
  ASSERT_NE(popover_window, 0u);

  client.send_focus_out_and_in(popover_window);
  EXPECT_TRUE(wait_until([&] { return probe->stderr_text().find("a late focus-out") != std::string::npos; }))
      << diagnostics();
  EXPECT_EQ(win_field("tray", "visible"), "true") << diagnostics();

  ASSERT_TRUE(client.take_focus());
  EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();
}

}  // namespace
