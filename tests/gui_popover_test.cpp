// The tray popover in the real engine, against a fake backend and a real
// socket to a fake realtime service reached through CORVANE_SUPABASE_URL:
// sign-in, the team list live from broadcasts, load failures, away reasons,
// the standup, the window's height and the page policy letting the socket
// through. Snapshots of each state in both locales go to $CORVANE_SHOT_DIR
// when it is set, to be looked at.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/page_session.hpp"
#include "support/realtime_fake.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::json_quoted;
using corvane::testing::PageSession;
using corvane::testing::RealtimeFake;
using corvane::testing::RecordedRequest;
using corvane::testing::store_session;

namespace {


constexpr std::string_view kTopic = "realtime:team:team-1";

std::string iso_now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
  return buf;
}

// The team's backend. The snapshot follows what the test has broadcast, as
// the real service's does, so a reload in between never undoes a broadcast.
struct Backend {
  std::mutex mu;
  int bootstrap_status = 200;
  std::string bootstrap_error;
  std::string bea = R"("status":"away","last_seen_at":null)";
  std::string me_manual = R"("manual_status":null)";

  std::string bootstrap() {
    return R"({"user":{"id":"u-me","display_name":"Dana Prado","email":"dana@corvane.test","locale":null},)"
           R"("role":"owner","team":{"id":"team-1","name":"Core team","slug":"core"},"tasks":[],"current":null,)"
           R"("activity_today":{"active_seconds":5400,"idle_seconds":600},"team_snapshot":[)"
           R"({"user_id":"u-me","display_name":"Dana Prado","email":"dana@corvane.test","role":"owner","status":"online",)" +
           me_manual + R"(,"away_reason":null,"last_seen_at":null,"idle_since":null,"current":null},)"
           R"({"user_id":"u-bea","display_name":"Bea Lima","email":"bea@corvane.test","role":"member",)" + bea +
           R"(,"idle_since":null,"current":null},)"
           R"({"user_id":"u-cal","display_name":"Cal Ortiz","email":"cal@corvane.test","role":"member","status":"online",)"
           R"("last_seen_at":null,"idle_since":null,"current":{"title":"Fix the login page","selected_at":")" +
           iso_now() +
           R"("}},)"
           R"({"user_id":"u-eli","display_name":"Eli Sato","email":"eli@corvane.test","role":"member","status":"focus",)"
           R"("last_seen_at":null,"idle_since":null,"current":null},)"
           R"({"user_id":"u-fay","display_name":"Fay Moreau","email":"fay@corvane.test","role":"manager","status":"meeting",)"
           R"("last_seen_at":null,"idle_since":null,"current":null},)"
           R"({"user_id":"u-gus","display_name":"Gus Bauer","email":"gus@corvane.test","role":"member","status":"offline",)"
           R"("last_seen_at":null,"idle_since":null,"current":null}]})";
  }

  HttpReply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const std::string route = r.method + " " + r.path;
    if (route == "POST /api/auth/device/login") {
      if (r.body.find(R"("password":"right horse")") == std::string::npos) return HttpReply::json(401, R"({"error":"bad"})");
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600,"refresh_token":"ref-1",)"
                                  R"("team_id":"team-1","team_slug":"core","team_name":"Core team"})");
    }
    if (route == "POST /api/auth/device/refresh")
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
    if (route == "POST /api/auth/device/password-reset") return HttpReply::json(200, "{}");
    if (route == "GET /api/agent/bootstrap") {
      if (bootstrap_status != 200) return HttpReply::json(bootstrap_status, bootstrap_error);
      return HttpReply::json(200, bootstrap());
    }
    if (route == "GET /api/agent/realtime-token")
      return HttpReply::json(200, R"({"token":"rt-1","expires_at":)" + std::to_string(std::time(nullptr) + 3600) + "}");
    if (route == "POST /api/agent/heartbeat") return HttpReply::json(200, "{}");
    if (route == "PATCH /api/agent/me") return HttpReply::json(200, "{}");
    if (route == "GET /api/standups")
      return HttpReply::json(200, R"({"day":"2026-03-02","saved":null,"suggestion":"Shipped the sign-in fix"})");
    if (route == "PUT /api/standups") return HttpReply::json(200, "{}");
    return HttpReply::empty(404);
  }
};

class PopoverInEngine : public corvane::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (IsSkipped()) return;
    rt = std::make_unique<RealtimeFake>(CORVANE_SOURCE_DIR "/tests/support/realtime_fake.mjs");
  }
  void TearDown() override {
    page.reset();
    AgentFixture::TearDown();
  }

  void signed_in_before_start() { store_session(data_dir()); }

  // The page's channel is joined once it tracks on it: the client tracks only
  // after the server confirmed its latest join. A socket the page opened while
  // hidden and replaced when shown joins twice, back to back, and the client
  // drops a broadcast sent for the first of the two.
  bool channel_joined() { return rt->wait_frame("presence").has_value(); }

  // Signed in, the panel shown and the channel joined; from here every
  // snapshot load fails with a 500 and `body`.
  void start_with_loads_failing(std::string body) {
    signed_in_before_start();
    start();
    ASSERT_TRUE(panel_shown()) << page->diagnostics();
    ASSERT_TRUE(channel_joined()) << page->diagnostics();
    std::lock_guard lock(data.mu);
    data.bootstrap_status = 500;
    data.bootstrap_error = std::move(body);
  }

  void start(std::string_view locale = "en") {
    ASSERT_TRUE(start_probe(server.base_url(), {{"CORVANE_SUPABASE_URL", rt->url()},
                                                {"CORVANE_SUPABASE_ANON_KEY", "anon-test"}})
                    .running());
    page = std::make_unique<PageSession>(*probe, home.root / "shots");
    ASSERT_TRUE(page->wait("document.querySelector('main')?.dataset.route === 'tray' && document.fonts.status === 'loaded'"))
        << page->diagnostics();
    // Shown as a click on the tray icon would (signed in, the agent starts with it hidden).
    page->js("await window.__corvane.post({op: 'window.show'}); return null");
    ASSERT_TRUE(page->wait("window.innerWidth > 0")) << page->diagnostics();
    // Any refusal by the page policy from here on is kept.
    page->js("window.__violations = []; document.addEventListener('securitypolicyviolation', "
             "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return null");
    if (locale != "en") pick_locale(locale);
  }

  void pick_locale(std::string_view locale) {
    page->js("const s = document.querySelector('.locale-switcher select'); s.value = " + json_quoted(locale) +
             "; s.dispatchEvent(new Event('change', {bubbles: true})); return null");
    ASSERT_TRUE(page->wait("document.documentElement.lang === " + json_quoted(locale)));
  }

  bool panel_shown() { return page->wait("!!document.querySelector('[data-panel=signed-in] .mate')", 60s); }

  // The window follows the contents' height a moment after they change, up
  // to the screen's. The frame is never taller than the window, so until
  // then it only fits it, and its contents scroll.
  bool window_fits_contents() {
    return page->wait("((s) => window.innerWidth === 324 && s !== null && "
                      "(s.scrollHeight <= s.clientHeight || window.innerHeight >= screen.availHeight) && "
                      "window.innerHeight === "
                      "Math.ceil(parseFloat(getComputedStyle(document.querySelector('main.tray')).height)))"
                      "(document.querySelector('.tray-scroll'))");
  }

  // What `window_fits_contents` compares, for a failure's message.
  std::string heights() {
    return page->js("const s = document.querySelector('.tray-scroll'); return {width: window.innerWidth, "
                    "height: window.innerHeight, frame: getComputedStyle(document.querySelector('main.tray')).height, "
                    "scroll: s && [s.scrollHeight, s.clientHeight], screen: screen.availHeight}");
  }

  void click(std::string_view selector) {
    page->js("document.querySelector(" + json_quoted(selector) + ").click(); return null");
  }

  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  std::string text(std::string_view selector) {
    return page->js("return document.querySelector(" + json_quoted(selector) + ")?.textContent ?? null");
  }

  // Sets an input or text area the way typing does.
  void type(std::string_view selector, std::string_view value) {
    page->js("const el = document.querySelector(" + json_quoted(selector) + "); el.value = " + json_quoted(value) +
             "; el.dispatchEvent(new Event('input', {bubbles: true})); return null");
  }

  void broadcast(std::string_view event, std::string_view payload) {
    // A client reconnecting may briefly hold two sockets; the page takes a repeat as no change.
    ASSERT_GE(rt->broadcast(kTopic, event, payload), 1) << page->diagnostics();
  }

  std::string mate_status(std::string_view user) {
    return page->js("return document.querySelector('[data-user=" + std::string(user) + "]')?.dataset.status ?? null");
  }

  Backend data;
  HttpServer server{[this](const RecordedRequest& r) { return data.answer(r); }};
  std::unique_ptr<RealtimeFake> rt;
  std::unique_ptr<PageSession> page;
};

TEST_F(PopoverInEngine, SignsInWithAPasswordAfterAResetAndAWrongPassword) {
  start();
  ASSERT_TRUE(page->wait("!!document.querySelector('[data-panel=sign-in]')")) << page->diagnostics();
  page->shot("sign-in-en");

  // Three characters are no address: the form says so and sends nothing.
  type("input[name=email]", "  abc ");
  click(".forgot");
  EXPECT_EQ(text(".err-line"), R"("Enter your email above first, then click 'Forgot password?'.")");
  type("input[name=email]", " dana@corvane.test ");
  click(".forgot");
  ASSERT_TRUE(page->wait("!!document.querySelector('.info-line')")) << page->diagnostics();
  EXPECT_EQ(text(".info-line"), R"("If an account exists for dana@corvane.test, a reset link is on its way.")");
  EXPECT_EQ(text(".err-line"), "null");
  EXPECT_EQ(count("POST", "/api/auth/device/password-reset"), 1u);

  type("input[name=password]", "wrong");
  click(".sign-in-submit");
  ASSERT_TRUE(page->wait("document.querySelector('.err-line')?.textContent === 'Wrong email or password.'"))
      << text(".err-line");
  EXPECT_EQ(page->js("return [document.querySelector('input[name=email]').value, "
                     "document.querySelector('input[name=password]').value]"),
            R"(["dana@corvane.test","wrong"])");
  page->shot("sign-in-error-en");

  type("input[name=password]", "right horse");
  click(".sign-in-submit");
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  bool labelled = false;
  for (const auto& r : server.requests())
    if (r.path == "/api/auth/device/login" && r.body.find(R"("device_label":"Desktop agent")") != std::string::npos &&
        r.body.find(R"("email":"dana@corvane.test")") != std::string::npos)
      labelled = true;
  EXPECT_TRUE(labelled);

  // The channel opens over the socket the policy lets through.
  auto join = rt->wait_frame("phx_join");
  ASSERT_TRUE(join) << page->diagnostics();
  EXPECT_EQ(join->items[2].string, kTopic);
  EXPECT_EQ(page->js("return window.__violations"), "[]");

  // Signed in, a locale pick also reaches the profile on the server.
  pick_locale("pt-BR");
  ASSERT_TRUE(corvane::testing::wait_until([&] {
    for (const auto& r : server.requests())
      if (r.method == "PATCH" && r.path == "/api/agent/me" && r.body == R"({"locale":"pt-BR"})") return true;
    return false;
  })) << page->diagnostics();
}

TEST_F(PopoverInEngine, TeammatesFollowBroadcastsAndGoStaleByThePagesClock) {
  signed_in_before_start();
  start();
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  ASSERT_TRUE(rt->wait_frame("phx_join")) << page->diagnostics();
  // The track after the join carries the published status.
  auto track = rt->wait_frame("presence");
  ASSERT_TRUE(track);
  EXPECT_EQ(json::write(*track->items[4].find("payload")->find("status")), R"("online")");
  EXPECT_EQ(page->js("return window.__violations"), "[]");

  EXPECT_EQ(mate_status("u-bea"), R"("away")");
  {
    std::lock_guard lock(data.mu);
    data.bea = R"("status":"online","last_seen_at":")" + iso_now() + "\"";
  }
  broadcast("presence_changed", R"({"user_id":"u-bea","status":"online"})");
  ASSERT_TRUE(page->wait("document.querySelector('[data-user=u-bea]')?.dataset.status === 'online'"))
      << page->diagnostics();
  EXPECT_EQ(text("[data-user=u-bea] .mate-blurb"), R"("Online")");

  // 91 s later by the page's own clock, at its next tick, Bea has gone quiet.
  page->js("window.__realNow = Date.now; Date.now = () => window.__realNow.call(Date) + 91000; return null");
  ASSERT_TRUE(page->wait("document.querySelector('[data-user=u-bea]')?.dataset.status === 'offline'", 40s))
      << page->diagnostics();
  page->js("Date.now = window.__realNow; return null");

  // Cal is online by the snapshot; an offline broadcast wins, also over a reload.
  EXPECT_EQ(mate_status("u-cal"), R"("online")");
  broadcast("presence_changed", R"({"user_id":"u-cal","status":"offline"})");
  ASSERT_TRUE(page->wait("document.querySelector('[data-user=u-cal]')?.dataset.status === 'offline'"))
      << page->diagnostics();
  const std::size_t loads = count("GET", "/api/agent/bootstrap");
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(corvane::testing::wait_until([&] { return count("GET", "/api/agent/bootstrap") > loads; }));
  ASSERT_TRUE(page->wait("document.querySelector('[data-user=u-cal]')?.dataset.status === 'offline'"));
}

TEST_F(PopoverInEngine, AFailedLoadKeepsThePanelUnlessTheSessionIsGone) {
  start_with_loads_failing(R"({"error":"boom"})");
  if (HasFatalFailure()) return;
  // An own presence broadcast makes the view reload at once.
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(page->wait("document.querySelector('.panel-err')?.textContent.startsWith('bootstrap 500')"))
      << page->diagnostics();
  EXPECT_NE(text(".panel-err").find(R"({\"error\":\"boom\"})"), std::string::npos) << text(".panel-err");
  EXPECT_EQ(page->js("return !!document.querySelector('[data-panel=signed-in]')"), "true");

  {
    std::lock_guard lock(data.mu);
    data.bootstrap_error = R"({"error":"session_expired"})";
  }
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(page->wait("!!document.querySelector('[data-panel=sign-in]')")) << page->diagnostics();
  EXPECT_EQ(text(".err-line"), "null");
  // The channel closes with the snapshot.
  ASSERT_TRUE(rt->wait_frame("phx_leave")) << page->diagnostics();
}

// A backend answering megabytes of error body: the error line holds the
// body's start with a mark that it was cut, and the page stays responsive
// through the poll that fetches it again.
TEST_F(PopoverInEngine, AHugeErrorBodyLeavesAShortErrorLineAndAResponsivePage) {
  start_with_loads_failing(std::string(10u << 20, 'z'));
  if (HasFatalFailure()) return;
  const std::size_t loads = count("GET", "/api/agent/bootstrap");
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(page->wait("document.querySelector('.panel-err')?.textContent.startsWith('bootstrap 500')"))
      << page->diagnostics();
  const std::string line = text(".panel-err");
  EXPECT_NE(line.find(std::string(200, 'z') + "… [cut, 10485760 bytes]"), std::string::npos) << line.size();
  EXPECT_LT(line.size(), 600u);
  page->shot("panel-huge-error");
  // Loaded again, as the poll does; then the line still answers at once.
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(corvane::testing::wait_until([&] { return count("GET", "/api/agent/bootstrap") >= loads + 2; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(page->js("return document.querySelector('.panel-err').textContent.length < 600"), "true");
  const auto answered = std::chrono::steady_clock::now() - asked;
  RecordProperty("eval_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
  // A page that renders the whole body stays frozen for minutes; an answer
  // takes milliseconds, and the bound leaves room for a loaded machine.
  EXPECT_LT(answered, 10s);
  EXPECT_EQ(page->js("return !!document.querySelector('[data-panel=signed-in]')"), "true");
}

TEST_F(PopoverInEngine, AReasonChipSetsTheStatusThenForcesABeat) {
  signed_in_before_start();
  start();
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  click(".pill-away");
  ASSERT_TRUE(page->wait("!!document.querySelector('.away-chooser')"));
  page->js("[...document.querySelectorAll('.away-chip')].find(b => b.textContent === 'Lunch').click(); return null");
  // The forced beat carries the reason the status call stored first.
  ASSERT_TRUE(corvane::testing::wait_until([&] {
    for (const auto& r : server.requests())
      if (r.path == "/api/agent/heartbeat" && r.body.find(R"("force_broadcast":true)") != std::string::npos &&
          r.body.find(R"("away_reason":"Lunch")") != std::string::npos &&
          r.body.find(R"("manual_status":"away")") != std::string::npos)
        return true;
    return false;
  })) << page->diagnostics();
  EXPECT_EQ(text(".pill-away .pill-caption"), R"("Lunch")");
  EXPECT_EQ(page->js("return !!document.querySelector('.away-chooser')"), "false");
}

TEST_F(PopoverInEngine, TheStandupReadsEditsAndSavesOnceOnADoublePress) {
  signed_in_before_start();
  start();
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  ASSERT_TRUE(window_fits_contents()) << heights();
  const std::string height = page->js("return window.innerHeight");
  click(".standup-link");
  ASSERT_TRUE(page->wait("document.querySelector('textarea[name=yesterday]')?.value === 'Shipped the sign-in fix'"))
      << page->diagnostics();
  type("textarea[name=today]", "  Review the popover  ");
  page->js("const b = document.querySelector('.standup-save'); b.click(); b.click(); return null");
  ASSERT_TRUE(page->wait("document.querySelector('.standup-save')?.textContent === 'Saved'")) << page->diagnostics();
  std::size_t saves = 0;
  for (const auto& r : server.requests())
    if (r.method == "PUT" && r.path == "/api/standups") {
      ++saves;
      EXPECT_NE(r.body.find(R"("today":"  Review the popover  ")"), std::string::npos) << r.body;
    }
  EXPECT_EQ(saves, 1u);
  // The overlay floats over the frame: the window keeps its height.
  EXPECT_EQ(page->js("return window.innerHeight"), height);
}

TEST_F(PopoverInEngine, TheWindowFollowsTheContentsHeightAtWidth324) {
  signed_in_before_start();
  start();
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  ASSERT_TRUE(window_fits_contents()) << heights();
  const std::string before = page->js("return window.innerHeight");
  click(".pill-away");
  ASSERT_TRUE(page->wait("!!document.querySelector('.away-chooser')"));
  ASSERT_TRUE(window_fits_contents()) << heights();
  EXPECT_NE(page->js("return window.innerHeight"), before);
}

// Every state a user sees, in both locales, for a person to look at.
class PopoverSnapshots : public PopoverInEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(PopoverSnapshots, OfEachState) {
  const std::string locale = GetParam();
  signed_in_before_start();
  start(locale);
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  ASSERT_TRUE(page->wait("!document.querySelector('.online-switch').disabled"));
  page->shot("panel-online-" + locale);
  for (const char* pill : {"focus", "meeting"}) {
    click(std::string(".pill-") + pill);
    ASSERT_TRUE(page->wait(std::string("document.querySelector('.pill-") + pill + "').classList.contains('on')"));
    page->shot(std::string("panel-") + pill + "-" + locale);
  }
  click(".pill-away");
  ASSERT_TRUE(page->wait("!!document.querySelector('.away-chooser')"));
  page->shot("chooser-" + locale);
  page->js("document.querySelectorAll('.away-chip')[0].click(); return null");
  ASSERT_TRUE(page->wait("!document.querySelector('.away-chooser')"));
  page->shot("panel-away-" + locale);
  click(".pill-away");
  click(".online-switch");
  ASSERT_TRUE(page->wait("document.querySelector('.online-switch').getAttribute('aria-checked') === 'false'"));
  page->shot("panel-offline-" + locale);

  click(".standup-link");
  ASSERT_TRUE(page->wait("!!document.querySelector('.standup-save')"));
  page->shot("standup-" + locale);
  click(".standup-back");

  ASSERT_TRUE(channel_joined()) << page->diagnostics();
  {
    std::lock_guard lock(data.mu);
    data.bootstrap_status = 500;
    data.bootstrap_error = R"({"error":"database unavailable"})";
  }
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(page->wait("!!document.querySelector('.panel-err')")) << page->diagnostics();
  page->shot("panel-error-" + locale);
  {
    std::lock_guard lock(data.mu);
    data.bootstrap_error = R"({"error":"session_expired"})";
  }
  broadcast("presence_changed", R"({"user_id":"u-me","status":"online"})");
  ASSERT_TRUE(page->wait("!!document.querySelector('[data-panel=sign-in]')")) << page->diagnostics();
  page->shot("sign-in-" + locale);
}

INSTANTIATE_TEST_SUITE_P(Locales, PopoverSnapshots, ::testing::Values("en", "pt-BR"),
                         [](const auto& info) { return std::string(info.param) == "en" ? "En" : "PtBR"; });

// A 1366 x 768 screen under a window manager, with a tray along its bottom
// edge: the popover opens above the icon and stays inside the work area, its
// page scrolling when the away reasons make it taller than the room there.
class PopoverOnASmallScreen : public PopoverSnapshots {};

TEST_P(PopoverOnASmallScreen, StaysInsideTheWorkAreaAndScrollsToTheTeam) {
  const std::string locale = GetParam();
  x = std::make_unique<corvane::testing::XServer>("1366x768");
  // The panel first: the window manager reads its strut as it takes the
  // screen over.
  auto trayer = corvane::testing::start_trayer(*x, "bottom");
  corvane::testing::WindowManager wm(*x);
  std::optional<std::vector<int>> area;
  ASSERT_TRUE(corvane::testing::wait_until([&] {
    area = corvane::testing::work_area(*x);
    return area && (*area)[3] < 768;
  })) << "the window manager never took the panel off the work area: "
      << (area ? std::to_string((*area)[2]) + "x" + std::to_string((*area)[3]) : std::string("no _NET_WORKAREA"))
      << "\ntrayer: " << trayer->stderr_text();
  const int top = (*area)[1], bottom = (*area)[1] + (*area)[3];
  signed_in_before_start();
  start(locale);
  ASSERT_TRUE(panel_shown()) << page->diagnostics();
  page->js("await window.__corvane.post({op: 'window.hide'}); return null");
  ASSERT_TRUE(corvane::testing::settled_tray_icon(*probe)) << page->diagnostics();
  ASSERT_EQ(json::write(probe->call(R"({"tray":"click"})").value), "null");

  struct Box {
    int y = 0, height = 0;
  };
  auto box = [&]() -> std::optional<Box> {
    auto w = probe->win("tray");
    if (!w.ok || !w.value.is_object() || !w.value.find("visible")->boolean) return std::nullopt;
    return Box{std::stoi(json::write(*w.value.find("y"))), std::stoi(json::write(*w.value.find("height")))};
  };
  // Settled: the window is as tall as the page asks or as the room allows,
  // and stays where it is over several readings in a row (a window that has
  // just mapped may still be moved to its place).
  auto settled_inside = [&](std::optional<Box>& at) {
    std::optional<Box> last;
    int same = 0;
    return corvane::testing::wait_until([&] {
      at = box();
      bool fits = at && at->y >= top && at->y + at->height <= bottom &&
                  page->js("return window.innerHeight") == std::to_string(at->height) &&
                  page->wait("window.innerHeight === Math.ceil(parseFloat(getComputedStyle(document.querySelector('main.tray')).height))", 1s);
      same = fits && last && last->y == at->y && last->height == at->height ? same + 1 : 0;
      last = fits ? at : std::nullopt;
      return same >= 5;
    });
  };
  std::optional<Box> before;
  ASSERT_TRUE(settled_inside(before)) << page->diagnostics();

  click(".pill-away");
  ASSERT_TRUE(page->wait("!!document.querySelector('.away-chooser')"));
  std::optional<Box> open;
  ASSERT_TRUE(corvane::testing::wait_until([&] { return settled_inside(open) && open->height > before->height; }))
      << (open ? std::to_string(open->y) + " +" + std::to_string(open->height) : "hidden") << "\n"
      << page->diagnostics();
  // It opened above the icon: the bottom edge stays where it was.
  EXPECT_EQ(open->y + open->height, before->y + before->height);
  // Taller than the room: the frame fits the window and its content scrolls.
  EXPECT_EQ(open->y, top);
  EXPECT_EQ(page->js("const s = document.querySelector('.tray-scroll'); return s.scrollHeight > s.clientHeight"), "true");
  page->shot("small-screen-away-" + locale);
  EXPECT_EQ(page->js("const s = document.querySelector('.tray-scroll'); s.scrollTop = s.scrollHeight; "
                     "await new Promise(requestAnimationFrame); "
                     "const r = document.querySelector('.team-list').getBoundingClientRect(); "
                     "const f = document.querySelector('.tray-footer').getBoundingClientRect(); "
                     "return r.top >= 0 && f.bottom <= window.innerHeight"),
            "true");
  page->shot("small-screen-away-scrolled-" + locale);

  // Closed again, it shrinks back with its bottom edge still above the panel.
  click(".pill-away");
  ASSERT_TRUE(page->wait("!document.querySelector('.away-chooser')"));
  std::optional<Box> after;
  ASSERT_TRUE(corvane::testing::wait_until([&] { return settled_inside(after) && after->height < open->height; }))
      << page->diagnostics();
  EXPECT_EQ(after->y + after->height, before->y + before->height);
}

INSTANTIATE_TEST_SUITE_P(Locales, PopoverOnASmallScreen, ::testing::Values("en", "pt-BR"),
                         [](const auto& info) { return std::string(info.param) == "en" ? "En" : "PtBR"; });

}  // namespace
