// The compact widget in the real engine against a small backend: it shows
// after a sign-in at its size and kept above, grows with its task panel and
// shrinks back, searches once per pause in typing, stops a task with and
// without a tracker transition, follows a real drag of its left edge and of
// its bar under a window manager, and hides itself when its snapshot load
// says the session expired, leaving the settings file alone. Snapshots at
// 520 and 350 px in both locales go to $CORVANE_SHOT_DIR when it is set.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/page_session.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::reply_line;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::is_window_notice;
using corvane::testing::json_quoted;
using corvane::testing::ProbeReply;
using corvane::testing::read_file;
using corvane::testing::RecordedRequest;
using corvane::testing::store_session;
using corvane::testing::wait_until;
using corvane::testing::WindowManager;
using corvane::testing::XServer;

namespace {

constexpr std::string_view kWidget = "widget-compact";

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_minutes_ago(int minutes) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The current task: a Jira issue, optionally away or paused.
std::string current_task(std::string_view extra = "") {
  return R"({"provider":"jira","external_id":"10001","external_key":"ENG-42","title":"Ship the onboarding checklist for new teams",)"
         R"("url":"https://acme.atlassian.net/browse/ENG-42","selected_at":")" +
         iso_minutes_ago(83) + R"(","active_seconds":1800,"idle_seconds":120)" + std::string(extra) + "}";
}

std::string teammate(std::string_view id, std::string_view name, std::string_view status, std::string_view task) {
  return std::string(R"({"user_id":")") + std::string(id) + R"(","display_name":")" + std::string(name) +
         R"(","email":")" + std::string(id) + R"(@acme.test","role":"member","status":")" + std::string(status) +
         R"(","away_reason":null,"last_seen_at":null,"idle_since":null,"current":)" + std::string(task) + "}";
}

std::string bootstrap(std::string_view current) {
  const std::string task_of_bo = R"({"provider":"linear","external_id":"l1","external_key":"APP-7","title":"Billing page copy",)"
                                 R"("url":null,"selected_at":")" + iso_minutes_ago(12) + R"(","paused_at":null})";
  return std::string(R"({"user":{"id":"u-me","display_name":"Ana Lima","email":"ana@acme.test","locale":null},)"
                     R"("role":"member","team":{"id":"team-1","name":"Acme","slug":"acme"},)"
                     R"("tasks":[{"id":"t1","provider":"jira","external_id":"10001","external_key":"ENG-42","title":"Ship the onboarding checklist for new teams","url":null},)"
                     R"({"id":"t2","provider":"linear","external_id":"l2","external_key":"APP-9","title":"Fix the invoice rounding","url":null}],)"
                     R"("current":)") +
         std::string(current) + R"(,"team_snapshot":[)" + teammate("u-me", "Ana Lima", "online", "null") + "," +
         teammate("u-bo", "Bo Chen", "online", task_of_bo) + "," + teammate("u-cy", "Cy Ortiz", "meeting", "null") + "," +
         teammate("u-di", "Di Park", "offline", "null") + "," + teammate("u-ed", "Ed Rossi", "focus", "null") +
         R"(],"activity_today":{"active_seconds":9000,"idle_seconds":1200}})";
}

// The team's backend. Its snapshot can be swapped, or made to fail the way a
// server reports an expired session without the core wiping anything.
class Backend {
 public:
  HttpReply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    const std::string route = r.method + " " + r.path;
    if (route == "POST /api/auth/device/login")
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600,"refresh_token":"ref-1",)"
                                  R"("team_id":"team-1","team_slug":"acme","team_name":"Acme"})");
    if (route == "POST /api/auth/device/refresh")
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
    if (route == "GET /api/agent/bootstrap") {
      if (expired_) return HttpReply::json(500, R"({"error":"session_expired"})");
      return HttpReply::json(200, bootstrap_);
    }
    if (route == "GET /api/tasks/search") {
      searches_.push_back({r.query, wall_ms()});
      return HttpReply::json(200, R"({"tasks":[],"partial":false})");
    }
    if (route == "GET /api/tasks/suggested") return HttpReply::json(200, "[]");
    if (route == "POST /api/tasks/clear") {
      clears_.push_back(r.body);
      return HttpReply::json(200, "{}");
    }
    if (route == "GET /api/integrations/auto-transition")
      return HttpReply::json(200, R"({"jira":{"onStart":"In Progress","onStop":"Paused","onDone":"Done"},)"
                                  R"("linear":null,"currentPrevStatus":"To Do"})");
    if (r.method == "POST" || r.method == "PATCH") return HttpReply::json(200, "{}");
    return HttpReply::empty(404);
  }

  void set_bootstrap(std::string b) {
    std::lock_guard lock(mu_);
    bootstrap_ = std::move(b);
  }
  void expire() {
    std::lock_guard lock(mu_);
    expired_ = true;
  }
  struct Search {
    std::string query;
    long long at_ms;
  };
  std::vector<Search> searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }
  std::vector<std::string> clears() const {
    std::lock_guard lock(mu_);
    return clears_;
  }

 private:
  mutable std::mutex mu_;
  std::string bootstrap_ = bootstrap(current_task());
  bool expired_ = false;
  std::vector<Search> searches_;
  std::vector<std::string> clears_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false, keep_above = false;
};

class WidgetInEngine : public corvane::testing::AgentFixture {
 protected:
  // A stored session whose settings say the widget was left open.
  void stored_session() { store_session(data_dir(), {.widget_visible = true}); }

  void start(bool window_manager = false) {
    x = std::make_unique<XServer>();
    if (window_manager) wm = std::make_unique<WindowManager>(*x);
    ASSERT_TRUE(start_probe(server.base_url()).running());
  }

  // The widget page once it shows the snapshot's task.
  void wait_widget_loaded() {
    ProbeReply r = probe->wait_js(
        "return window.__old !== true && document.querySelector('main')?.dataset.route === 'widget-compact' && "
        "document.fonts.status === 'loaded' && document.querySelector('.task-title') !== null",
        60s, kWidget);
    ASSERT_TRUE(r.ok) << reply_line(r) << "\n" << diagnostics();
  }

  std::string js(std::string_view body, std::string_view label = kWidget) {
    ProbeReply r = probe->eval(body, label);
    EXPECT_TRUE(r.ok) << body << " -> " << reply_line(r) << "\n" << diagnostics();
    return r.ok ? json::write(r.value) : failed_reply(r);
  }

  std::optional<Geometry> geometry() {
    ProbeReply r = probe->win(kWidget);
    if (!r.ok || !r.value.is_object()) return std::nullopt;
    auto num = [&](const char* k) {
      const json::Value* v = r.value.find(k);
      return v ? std::stoi(json::write(*v)) : 0;
    };
    auto flag = [&](const char* k) {
      const json::Value* v = r.value.find(k);
      return v && v->kind == json::Kind::Bool && v->boolean;
    };
    return Geometry{num("x"), num("y"), num("width"), num("height"), flag("visible"), flag("keep_above")};
  }

  // Waits until the window's geometry satisfies `pred`; the last one seen.
  Geometry wait_geometry(const std::function<bool(const Geometry&)>& pred, std::chrono::milliseconds t = 30s) {
    Geometry last;
    wait_until(
        [&] {
          auto g = geometry();
          if (g) last = *g;
          return g && pred(*g);
        },
        t);
    return last;
  }

  void click(std::string_view selector) {
    js("document.querySelector(" + json_quoted(selector) + ").click(); return null");
  }

  Backend backend;
  HttpServer server{[this](const RecordedRequest& r) { return backend.answer(r); }};
  std::unique_ptr<WindowManager> wm;
};

std::string show(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y) + (g.visible ? " visible" : " hidden") + (g.keep_above ? " above" : "");
}

TEST_F(WidgetInEngine, SignInShowsItAt520x42AboveAndTheTaskPanelGrowsItUntilClosed) {
  start();
  ASSERT_TRUE(probe->wait_js("return document.querySelector('main')?.dataset.route === 'tray'", 60s).ok) << diagnostics();
  EXPECT_EQ(js(R"(const r = await window.__corvane.post({cmd: "sign_in_with_password",
                    args: {args: {email: "ana@acme.test", password: "pw", device_label: "laptop"}}});
                  return r.ok)",
               "tray"),
            "true");
  Geometry g = wait_geometry([](const Geometry& g) { return g.visible && g.width == 520 && g.height == 42; });
  EXPECT_TRUE(g.visible && g.width == 520 && g.height == 42 && g.keep_above) << show(g);
  wait_widget_loaded();

  click(".task-button");
  // The window is exactly the capsule: nothing below it, nothing cut off.
  ProbeReply fitted = probe->wait_js("return window.innerHeight > 100 && document.querySelector('.picker-row') !== null && "
                                     "Math.ceil(document.querySelector('.capsule').getBoundingClientRect().height) === "
                                     "window.innerHeight",
                                     30s, kWidget);
  ASSERT_TRUE(fitted.ok) << reply_line(fitted) << "\n" << js("return [window.innerHeight, document.querySelector('.capsule').getBoundingClientRect().height]");
  const int inner = std::stoi(js("return window.innerHeight"));
  g = wait_geometry([&](const Geometry& g) { return g.height == inner; });
  EXPECT_EQ(g.height, inner) << show(g);
  EXPECT_EQ(g.width, 520);

  click(".task-button");
  g = wait_geometry([](const Geometry& g) { return g.height == 42; });
  EXPECT_EQ(g.height, 42) << show(g);
  EXPECT_EQ(g.width, 520);
}

TEST_F(WidgetInEngine, TypingSearchesOnceAfterThePauseAndOffersToCreateTheQueryInBothLocales) {
  stored_session();
  start();
  wait_widget_loaded();
  click(".task-button");
  ASSERT_TRUE(probe->wait_js("return document.querySelector('.picker-input') !== null", 30s, kWidget).ok);
  // The second key comes 100 ms after the first, inside the 250 ms pause; the
  // page reports when each really came, as a loaded machine can stretch the
  // 100 ms past the pause. Then a search for the first text may come before
  // the one for the whole, or not: a page held up past both timers runs the
  // earlier one, the second key, first, and that key restarts the pause.
  const std::string typed = js(R"(const input = document.querySelector('.picker-input');
      const type = (v) => { input.value = v; input.dispatchEvent(new InputEvent('input', {bubbles: true})); };
      type('ab');
      const first = Date.now();
      await new Promise((ok) => setTimeout(ok, 100));
      type('abc');
      return first + ' ' + Date.now();)");
  long long first_at = 0, typed_at = 0;
  ASSERT_EQ(std::sscanf(typed.c_str(), "\"%lld %lld\"", &first_at, &typed_at), 2) << typed;
  const long long gap = typed_at - first_at;
  const std::size_t most = gap < 200 ? 1 : 2;
  const auto searched_whole = [&] {
    auto s = backend.searches();
    return std::ranges::any_of(s, [](const auto& one) { return one.query.find("q=abc") != std::string::npos; });
  };
  ASSERT_TRUE(wait_until(searched_whole, 20s)) << diagnostics();
  // Long enough for a stray further search to have come.
  ASSERT_TRUE(probe->wait_js("await new Promise((ok) => setTimeout(ok, 600)); return true", 10s, kWidget).ok);
  auto searches = backend.searches();
  ASSERT_LE(searches.size(), most) << "keys " << gap << " ms apart";
  EXPECT_NE(searches.back().query.find("q=abc"), std::string::npos) << searches.back().query;
  EXPECT_GE(searches.back().at_ms - typed_at, 245) << "the search went out before the pause ended";
  EXPECT_EQ(js("return document.querySelector('.picker-create .picker-title').textContent"), R"("Create “abc”")");

  js("window.__old = true; localStorage.setItem('NEXT_LOCALE', 'pt-BR'); location.reload(); return null");
  wait_widget_loaded();
  click(".task-button");
  ASSERT_TRUE(probe->wait_js("return document.querySelector('.picker-input') !== null", 30s, kWidget).ok);
  js(R"(const input = document.querySelector('.picker-input');
        input.value = 'abc'; input.dispatchEvent(new InputEvent('input', {bubbles: true})); return null)");
  EXPECT_EQ(js("return document.querySelector('.picker-create .picker-title').textContent"), R"("Criar “abc”")");
}

TEST_F(WidgetInEngine, DoneSendsItsTransitionAndThePlainClearSendsNone) {
  stored_session();
  start();
  wait_widget_loaded();
  click(".task-button");
  ASSERT_TRUE(probe->wait_js("return document.querySelector('.stop-done') !== null", 30s, kWidget).ok) << diagnostics();
  click(".stop-done");
  ASSERT_TRUE(wait_until([&] { return backend.clears().size() == 1; }, 20s)) << diagnostics();
  // The stop closed the panel; the snapshot still has the task, so the clear button stays.
  ASSERT_TRUE(probe->wait_js("return document.querySelector('.task-panel') === null && "
                             "document.querySelector('.clear-btn')?.disabled === false",
                             30s, kWidget)
                  .ok);
  click(".clear-btn");
  ASSERT_TRUE(wait_until([&] { return backend.clears().size() == 2; }, 20s)) << diagnostics();
  auto clears = backend.clears();
  EXPECT_NE(clears[0].find(R"("stopTransition":"done")"), std::string::npos) << clears[0];
  EXPECT_EQ(clears[1].find("stopTransition"), std::string::npos) << clears[1];
}

TEST_F(WidgetInEngine, DraggingTheLeftEdgeStopsAtTheLeastWidthWithTheRightEdgeStillAndTheBarMovesIt) {
  stored_session();
  start(/*window_manager=*/true);
  wait_widget_loaded();
  Geometry g = wait_geometry([](const Geometry& g) { return g.visible && g.width == 520 && g.height == 42; });
  ASSERT_EQ(g.width, 520) << show(g);
  const std::string display = x->display();
  auto at = [](int px, int py) { return std::vector<std::string>{"mousemove", "--sync", std::to_string(px), std::to_string(py)}; };

  // The bar first: a press on the avatar moves the whole window. The moves
  // start once the page has seen the press and a later shell operation came
  // back: the shell answers a page's operations in order, so by then it has
  // handed the drag to the window manager. (After that drag the engine never
  // sees the button's release; the second press comes as a mouse event only.)
  js("for (const t of ['pointerdown', 'mousedown']) window.addEventListener(t, () => { window.__pressed = true; }, true); "
     "return null");
  const std::string_view pressed_and_drag_sent =
      "if (window.__pressed !== true) return false; "
      "await window.__corvane.post({op: 'window.scale_factor'}); window.__pressed = false; return true";
  const Geometry before_move = g;
  ASSERT_TRUE(corvane::testing::xdotool(display, at(g.x + 25, g.y + 21)));
  ASSERT_TRUE(corvane::testing::xdotool(display, {"mousedown", "1"}));
  ASSERT_TRUE(probe->wait_js(pressed_and_drag_sent, 20s, kWidget).ok) << show(g) << diagnostics();
  for (int step = 1; step <= 10; ++step)
    ASSERT_TRUE(corvane::testing::xdotool(display, at(g.x + 25 + step * 15, g.y + 21 + step * 8)));
  ASSERT_TRUE(corvane::testing::xdotool(display, {"mouseup", "1"}));
  g = wait_geometry([&](const Geometry& g) { return g.x >= before_move.x + 140 && g.y >= before_move.y + 70; });
  EXPECT_NEAR(g.x - before_move.x, 150, 10) << show(g);
  EXPECT_NEAR(g.y - before_move.y, 80, 10) << show(g);
  EXPECT_EQ(g.width, 520);

  // Then the left edge, 300 px to the right: the width stops at 320.
  const Geometry before = g;
  const int right = before.x + before.width;
  ASSERT_TRUE(corvane::testing::xdotool(display, at(before.x + 3, before.y + 21)));
  ASSERT_TRUE(corvane::testing::xdotool(display, {"mousedown", "1"}));
  ASSERT_TRUE(probe->wait_js(pressed_and_drag_sent, 20s, kWidget).ok) << show(before) << diagnostics();
  for (int step = 1; step <= 15; ++step)
    ASSERT_TRUE(corvane::testing::xdotool(display, at(before.x + 3 + step * 20, before.y + 21)));
  ASSERT_TRUE(corvane::testing::xdotool(display, {"mouseup", "1"}));
  g = wait_geometry([&](const Geometry& g) { return g.width == 320 && g.x + g.width == right; });
  EXPECT_EQ(g.width, 320) << show(g);
  EXPECT_EQ(g.x + g.width, right) << show(g);
  EXPECT_EQ(g.y, before.y);
  EXPECT_EQ(g.height, 42);
}

TEST_F(WidgetInEngine, HiddenAndShownAgainItComesBackWhereItWasMovedUnderAWindowManager) {
  stored_session();
  start(/*window_manager=*/true);
  wait_widget_loaded();
  Geometry g = wait_geometry([](const Geometry& g) { return g.visible && g.width == 520; });
  ASSERT_TRUE(g.visible) << show(g);
  // Moved the way a drag leaves it: by the window manager, not by the agent.
  ASSERT_TRUE(corvane::testing::xdotool(x->display(), {"search", "--name", "^Corvane widget$", "windowmove", "%@",
                                                       "700", "650"}));
  const Geometry moved = wait_geometry([&](const Geometry& now) {
    return now.x != g.x && now.y != g.y && std::abs(now.x - 700) < 40 && std::abs(now.y - 650) < 40;
  });
  ASSERT_LT(std::abs(moved.y - 650), 40) << show(moved) << diagnostics();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_widget"})")), R"({"ok":null})");
    ASSERT_FALSE(wait_geometry([](const Geometry& now) { return !now.visible; }).visible) << diagnostics();
    EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_widget"})")), R"({"ok":null})");
    // Mapped, the window manager may first put it elsewhere; it ends where it was.
    Geometry back = wait_geometry([&](const Geometry& now) {
      return now.visible && now.x == moved.x && now.y == moved.y;
    });
    EXPECT_TRUE(back.visible && back.x == moved.x && back.y == moved.y) << show(back) << " want " << show(moved);
  }

  // Toggled twice more at once, so it is hidden again before the window
  // manager has placed it: it still comes back where it was, not at 0,0.
  for (int toggle = 0; toggle < 3; ++toggle)
    EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_widget"})")), R"({"ok":null})");
  ASSERT_FALSE(wait_geometry([](const Geometry& now) { return !now.visible; }).visible) << diagnostics();
  EXPECT_EQ(reply_line(probe->call(R"({"menu":"toggle_widget"})")), R"({"ok":null})");
  Geometry back = wait_geometry([&](const Geometry& now) { return now.visible && now.x == moved.x && now.y == moved.y; });
  EXPECT_TRUE(back.visible && back.x == moved.x && back.y == moved.y) << show(back) << " want " << show(moved) << diagnostics();
}

TEST_F(WidgetInEngine, ASessionExpiredLoadHidesTheWidgetThroughItsWindowAndLeavesTheSettingsAlone) {
  stored_session();
  start();
  wait_widget_loaded();
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.visible; }).visible);
  const std::string settings = read_file(home.data_dir() / "state.json");
  backend.expire();
  // The next load, at once rather than at the 15 s poll: the page loads
  // again and starts with a snapshot load.
  js("location.reload(); return null");
  Geometry g = wait_geometry([](const Geometry& g) { return !g.visible; }, 40s);
  EXPECT_FALSE(g.visible) << diagnostics();
  EXPECT_TRUE(probe->wait_notice([](const json::Value& n) { return is_window_notice(n, kWidget, "hide"); }, 5s));
  EXPECT_EQ(read_file(home.data_dir() / "state.json"), settings);
  EXPECT_TRUE(fs::exists(home.data_dir() / "refresh-token"));
  // Nothing of the failure shows.
  EXPECT_EQ(js("return document.body.textContent.includes('session_expired')"), "false");
}

// Pictures of what users see, looked at by hand: both panels and both
// prompts at the widest and the narrow layout, in both locales.
TEST_F(WidgetInEngine, SnapshotsOfThePanelsAndPromptsAt520And350InBothLocales) {
  const fs::path folder = corvane::testing::shot_folder(home.root / "shots");
  stored_session();
  start();
  wait_widget_loaded();

  struct View {
    const char* name;
    std::string current;
    const char* open;  // the button to press, or none
  };
  const View views[] = {
      {"task-panel", current_task(), ".task-button"},
      {"team-panel", current_task(), ".w-team-button"},
      {"away-prompt", current_task(R"(,"away_since":")" + iso_minutes_ago(25) + "\""), nullptr},
      {"paused-prompt", current_task(R"(,"paused_at":")" + iso_minutes_ago(5) + "\""), nullptr},
  };
  for (const char* locale : {"en", "pt-BR"}) {
    for (int width : {520, 350}) {
      for (const View& v : views) {
        const std::string tag = std::to_string(width) + "-" + v.name + "-" + locale;
        SCOPED_TRACE(tag);
        backend.set_bootstrap(bootstrap(v.current));
        js("window.__old = true; localStorage.setItem('NEXT_LOCALE', " + json_quoted(locale) +
           "); await window.__corvane.post({op: 'window.set_size', args: {width: " + std::to_string(width) +
           ", height: 42}}); location.reload(); return null");
        wait_widget_loaded();
        if (v.open) click(v.open);
        // Settled: the window holds the capsule exactly, at the asked width.
        ASSERT_TRUE(probe->wait_js("const c = document.querySelector('.capsule'); "
                                   "return document.querySelector('.strip, .w-panel') !== null && "
                                   "Math.ceil(c.getBoundingClientRect().height) === window.innerHeight && "
                                   "window.innerWidth === " + std::to_string(width) + " && "
                                   "document.getAnimations().every(a => a.playState !== 'running' || "
                                   "a.effect?.getTiming().iterations === Infinity)",
                                   30s, kWidget)
                        .ok)
            << js("return [window.innerWidth, window.innerHeight, document.querySelector('.capsule').getBoundingClientRect().height]");
        ASSERT_NO_FATAL_FAILURE(corvane::testing::write_shot(*probe, kWidget, folder / ("widget-" + tag + ".png")));
        if (width == 350) {
          // The narrow bar hides the elapsed time and keeps two dots.
          EXPECT_EQ(js("return [getComputedStyle(document.querySelector('.task-elapsed') ?? document.body).display, "
                       "[...document.querySelectorAll('.w-team-button .w-team-dot')].filter(d => "
                       "getComputedStyle(d).display !== 'none').length]"),
                    v.current.find("paused_at") == std::string::npos ? R"(["none",2])" : R"(["block",2])");
        }
      }
    }
  }
}

// The popover hosts the same picker under its current task, floating over
// the sections below it: the window keeps its height when it opens.
TEST_F(WidgetInEngine, ThePopoversPickerFloatsOverItsPanelInBothLocales) {
  const fs::path folder = corvane::testing::shot_folder(home.root / "shots");
  stored_session();
  start();
  wait_widget_loaded();
  for (const char* locale : {"en", "pt-BR"}) {
    SCOPED_TRACE(locale);
    js("window.__old = true; localStorage.setItem('NEXT_LOCALE', " + json_quoted(locale) +
           "); await window.__corvane.post({op: 'window.show'}); location.reload(); return null",
       "tray");
    ProbeReply loaded = probe->wait_js("return window.__old !== true && document.fonts.status === 'loaded' && "
                                       "document.querySelector('.tray-task-title') !== null",
                                       60s, "tray");
    ASSERT_TRUE(loaded.ok) << reply_line(loaded) << "\n" << diagnostics();
    ProbeReply settled = probe->wait_js("const h = window.innerHeight; await new Promise((ok) => setTimeout(ok, 300)); "
                                        "return h === window.innerHeight && h > 200",
                                        30s, "tray");
    ASSERT_TRUE(settled.ok) << reply_line(settled);
    const std::string height = js("return window.innerHeight", "tray");
    js("document.querySelector('.tray-picker-toggle').click(); return null", "tray");
    ASSERT_TRUE(probe->wait_js("return document.querySelector('.tray-picker .picker-row') !== null", 30s, "tray").ok)
        << diagnostics();
    EXPECT_EQ(js("return window.innerHeight", "tray"), height);
    ASSERT_NO_FATAL_FAILURE(
        corvane::testing::write_shot(*probe, "tray", folder / ("tray-picker-" + std::string(locale) + ".png")));
  }
}

}  // namespace
