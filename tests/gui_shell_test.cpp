// The real agent on a private X server and session bus, driven through the
// probe build: start-up failures, the hidden popover window and its page,
// the page bridge, presence at launch and the refusal of foreign pages.
// Every test starts its own Xvfb, bus, HOME and backend, so they run side by
// side; they are skipped when the desktop shell was not built.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/status_notifier.hpp"
#include "support/test_env.hpp"
#include "support/x_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::desktop_env;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::is_event_notice;
using corvane::testing::is_window_notice;
using corvane::testing::kDesktopDeadline;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::json_quoted;
using corvane::testing::descendants;
using corvane::testing::process_name;
using corvane::testing::wait_until;
using corvane::testing::RecordedRequest;
using corvane::testing::ScratchHome;
using corvane::testing::store_session;
using corvane::testing::store_state;
using corvane::testing::XServer;
using corvane::testing::NotifierWatcher;
using corvane::testing::ScreenSaverService;
using corvane::testing::SessionBus;
using corvane::testing::XClient;

namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;

constexpr std::string_view kTrayUri = "corvane://localhost/tray";
constexpr std::string_view kBeatPath = "/api/agent/heartbeat";
constexpr std::string_view kForeignPage = "<!doctype html><html><body><p id=foreign>foreign</p></body></html>";

// The team's backend: a session refresh, beats, and one plain page at "/"
// that a navigation to it would load.
HttpReply backend(const RecordedRequest& r) {
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/refresh")
    return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
  if (route == "POST /api/agent/heartbeat") return HttpReply::json(200, "{}");
  if (route == "POST /api/auth/device/login")
    return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600,"refresh_token":"ref-1",)"
                                R"("team_id":"team-1","team_slug":"acme","team_name":"Acme"})");
  if (route == "GET /") {
    HttpReply page;
    page.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    page.body = std::string(kForeignPage);
    return page;
  }
  return HttpReply::empty(404);
}

std::string show(const json::Value& v) { return json::write(v); }

// The JSON of `v` with every object's keys sorted: the order in which a page
// object got its properties is no part of what it says.
json::Value sorted(json::Value v) {
  for (json::Value& item : v.items) item = sorted(std::move(item));
  for (json::Member& m : v.members) m.value = sorted(std::move(m.value));
  std::stable_sort(v.members.begin(), v.members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return v;
}
std::string canonical(std::string_view text) {
  auto v = json::parse(text);
  return v ? show(sorted(std::move(*v))) : "<not JSON: " + std::string(text) + ">";
}

// One agent on its own desktop. The data folder is prepared before start().
class DesktopAgent : public corvane::testing::AgentFixture {
 protected:
  // A stored session: the refresh token and state.json with a team.
  void sign_in(bool online) { store_session(data_dir(), {.online = online}); }

  Probe& start() { return start_probe(server.base_url()); }

  // The tray page once its document has rendered its route.
  void expect_tray_page_loaded() {
    ProbeReply r = probe->wait_js("return document.querySelector('main')?.dataset.route", 30s);
    ASSERT_TRUE(r.ok) << reply_line(r) << "\n" << diagnostics();
    EXPECT_EQ(show(r.value), R"("tray")");
  }

  // The popover page's layout height, to which it sizes its window.
  std::string page_height() {
    // The height the page asks for: its content and the frame's edges. The
    // frame itself never grows past the window, so it fits any window.
    return js(R"(const px = v => parseFloat(v) || 0;
                 const f = getComputedStyle(document.querySelector('main.tray'));
                 const content = getComputedStyle(document.querySelector('.tray-content'));
                 return Math.ceil(px(content.height) + px(f.borderTopWidth) + px(f.borderBottomWidth) +
                                  px(f.paddingTop) + px(f.paddingBottom));)");
  }
  // Whether the window is as tall as the page asks, or as tall as the room
  // below its top edge on the 800 px screen (no panel) when that is less.
  bool window_fits_page() {
    return corvane::testing::wait_until([&] { return window_height() == fitting_height(); });
  }
  std::string window_height() {
    ProbeReply w = probe->win("tray");
    const json::Value* h = w.ok ? w.value.find("height") : nullptr;
    return h ? show(*h) : std::string();
  }
  std::string fitting_height() {
    ProbeReply w = probe->win("tray");
    const json::Value* y = w.ok ? w.value.find("y") : nullptr;
    if (!y) return "?";
    int room = 800 - std::atoi(show(*y).c_str());
    std::string asked = page_height();
    return std::to_string(std::min(room, std::atoi(asked.c_str())));
  }

  // A JS expression's JSON value in the tray page.
  std::string js(std::string_view body) {
    ProbeReply r = probe->eval(body);
    EXPECT_TRUE(r.ok) << body << " -> " << reply_line(r);
    return r.ok ? show(r.value) : failed_reply(r);
  }

  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return corvane::testing::requests_to(server, path);
  }

  // The beats sent with force_broadcast: the launch beat, not the 20-second
  // loop's (whose first tick may come first).
  std::vector<json::Value> forced_beats() const {
    std::vector<json::Value> out;
    for (const RecordedRequest& r : requests_to(kBeatPath)) {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) continue;
      const json::Value* forced = body->find("force_broadcast");
      if (forced && forced->kind == json::Kind::Bool && forced->boolean) out.push_back(std::move(*body));
    }
    return out;
  }

  HttpServer server{backend};
};

// ---------------------------------------------------------------------------
// Start-up failures

TEST_F(DesktopAgent, StartUpFailuresEndWithStatus101AndTheirText) {
  struct Case {
    const char* name;
    bool display;
    bool audit_is_folder;
    std::string text;  // on standard error
  };
  const Case cases[] = {
      {"no display", false, false, "error while building the application"},
      {"audit.sqlite is a folder", true, true,
       "Failed to setup app: error encountered during setup hook: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome case_home;
    if (c.audit_is_folder) fs::create_directories(case_home.data_dir() / "audit.sqlite");
    std::unique_ptr<XServer> case_x;
    std::optional<std::string> display;
    if (c.display) {
      case_x = std::make_unique<XServer>();
      display = case_x->display();
    }
    Probe p(CORVANE_PROBE_PATH, desktop_env(case_home.root, server.base_url(), display));
    ASSERT_TRUE(p.running());
    EXPECT_EQ(p.wait_exit(), 101) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find(c.text), std::string::npos) << p.stderr_text();
    auto exit = p.wait_notice([](const json::Value& n) { return n.find("exit") != nullptr; });
    ASSERT_TRUE(exit) << p.transcript();
    EXPECT_EQ(show(*exit), R"({"exit":101})");
  }
}

// ---------------------------------------------------------------------------
// The popover window and its page

TEST_F(DesktopAgent, SignedInStartKeepsTheTrayHiddenAtItsSizeWithItsPageFromOurScheme) {
  sign_in(true);
  start();
  expect_tray_page_loaded();

  // Its height is its page's (the popover tests follow it); a hidden page
  // renders nothing, so here only the width is fixed.
  ProbeReply w = probe->win("tray");
  ASSERT_TRUE(w.ok) << reply_line(w);
  EXPECT_EQ(show(w.value.find("visible") ? *w.value.find("visible") : json::Value::null()), "false") << w.line;
  const std::pair<const char*, std::string> want[] = {
      {"width", "324"},          {"decorated", "false"},
      {"skip_taskbar", "true"},  {"keep_above", "false"},    {"uri", json_quoted(kTrayUri)},
  };
  for (const auto& [key, value] : want) {
    const json::Value* v = w.value.find(key);
    ASSERT_NE(v, nullptr) << key << " in " << w.line;
    EXPECT_EQ(show(*v), value) << key << " in " << w.line;
  }
  for (const char* key : {"x", "y"}) EXPECT_NE(w.value.find(key), nullptr) << key << " in " << w.line;

  EXPECT_EQ(js("return location.href"), json_quoted(kTrayUri));
  EXPECT_EQ(js("return window.devicePixelRatio"), "1");
  // A window the agent does not have.
  ProbeReply none = probe->win("nope");
  EXPECT_TRUE(none.ok && none.value.is_null()) << reply_line(none);

  for (const json::Value& n : probe->notices())
    EXPECT_FALSE(is_window_notice(n, "tray", "show")) << "signed in, yet the tray was shown: " << show(n);
}

TEST_F(DesktopAgent, PageRunsUnderTheContentSecurityPolicyHeader) {
  start();
  expect_tray_page_loaded();

  // The page's own origin serves it with the policy and the bundle's hash.
  EXPECT_EQ(js(R"(const r = await fetch("/tray");
                  const csp = r.headers.get("content-security-policy") || "";
                  return [r.status, csp.includes("script-src 'self' 'sha256-"), csp.includes("object-src 'none'")];)"),
            "[200,true,true]");

  // An inline script is refused by script-src and reported as a violation.
  EXPECT_EQ(js(R"(const seen = new Promise(ok => document.addEventListener("securitypolicyviolation",
                                                         e => ok(e.effectiveDirective), {once: true}));
                  const s = document.createElement("script");
                  s.textContent = "window.__inlineRan = true";
                  document.head.appendChild(s);
                  return [(await seen).startsWith("script-src"), window.__inlineRan === undefined];)"),
            "[true,true]");

  // A connection to a host outside connect-src never leaves the page: the
  // backend sees no request (a CORS refusal would still have sent one).
  const std::string foreign = server.base_url() + "/csp-probe";
  EXPECT_EQ(js("try { await fetch(" + json_quoted(foreign) + "); return 'fetched'; } catch (e) { return e.name; }"),
            R"("TypeError")");
  EXPECT_TRUE(requests_to("/csp-probe").empty());
}

// ---------------------------------------------------------------------------
// The page bridge

// Both ways a page's messages travel: through the page-process extension
// beside the program, and, for a program installed without it, through the
// script message handler. Events follow the same way back.
TEST_F(DesktopAgent, PageBridgeAnswersOwnCommandsAndChecksShellOperationsEitherWayIn) {
  const fs::path alone = home.root / "bin" / "corvane-probe";
  fs::create_directories(alone.parent_path());
  fs::copy_file(CORVANE_PROBE_PATH, alone);
  fs::permissions(alone, fs::perms::owner_all);
  struct Way {
    const char* via;  // what the shim says it posts through
    fs::path program;
  };
  const Way ways[] = {{"page-process", CORVANE_PROBE_PATH}, {"script-message", alone}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.via);
    probe.reset();
    start_probe(server.base_url(), {}, way.program);
    expect_tray_page_loaded();
    ASSERT_TRUE(window_fits_page()) << probe->win("tray").line << " page " << page_height();
    EXPECT_EQ(js("return window.__corvane.via"), json_quoted(way.via));
    EXPECT_EQ(js("return typeof window.__corvaneNativePost"), R"("undefined")") << "the shim leaves it to no page";
    // The agent's own scripts (here the probe's) run and answer alike both ways.
    const std::pair<const char*, const char*> scripts[] = {
        {"return {a: [1, 'é'], b: null}", R"({"ok":{"a":[1,"é"],"b":null}})"},
        {"return undefined", R"({"ok":null})"},
        {"await new Promise((_, no) => setTimeout(() => no('late'), 10))", R"({"err":"late"})"},
        {"throw new TypeError('boom')", R"({"err":"boom"})"},
        {"return (", R"({"err":"SyntaxError: Unexpected token '}'"})"},
    };
    for (const auto& [body, reply] : scripts) EXPECT_EQ(reply_line(probe->eval(body)), reply) << body;

    struct Case {
      std::string message;  // the object the page posts, as JS
      std::string reply;    // the bridge's reply object, as JSON
    };
    const Case cases[] = {
        {R"({cmd: "api_base"})", R"({"ok":true,"value":)" + json_quoted(server.base_url()) + "}"},
        {R"({cmd: "is_online", args: {}})", R"({"ok":true,"value":true})"},
        {R"({cmd: "set_online"})",
         R"({"ok":false,"error":"invalid args `online` for command `set_online`: command set_online missing required key online"})"},
        {R"({cmd: "set_online", args: {online: "true"}})",
         R"({"ok":false,"error":"invalid args `online` for command `set_online`: invalid type: string \"true\", expected a boolean"})"},
        {R"({cmd: "nope"})", R"({"ok":false,"error":"Command nope not found"})"},
        {R"({cmd: "Is_online"})", R"({"ok":false,"error":"Command Is_online not found"})"},
        {R"({op: "dialog.message", args: {message: "hi"}})",
         R"({"ok":false,"error":"Command dialog.message not allowed by ACL"})"},
        {R"({op: "process.exit"})", R"({"ok":false,"error":"Command process.exit not allowed by ACL"})"},
        {R"({op: "no.such_operation"})", R"({"ok":false,"error":"Command no.such_operation not allowed by ACL"})"},
        {R"({op: "menu.new"})", R"({"ok":false,"error":"Command menu.new is not supported on this platform"})"},
        {R"({op: "window.scale_factor"})", R"({"ok":true,"value":1})"},
        {R"({op: "window.outer_size"})", R"({"ok":true,"value":{"width":324,"height":)" + window_height() + "}}"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      EXPECT_EQ(canonical(js("return await window.__corvane.post(" + c.message + ")")), canonical(c.reply));
    }
    // None of the refused calls did anything the probe would report.
    for (const json::Value& n : probe->notices()) EXPECT_FALSE(n.find("exit")) << show(n);

    // An event a page emits reaches the pages' listeners as data, and the
    // probe, text beyond ASCII included.
    EXPECT_EQ(canonical(js(R"(const got = new Promise(ok => window.__corvane.listen("cv:activity-refresh", ok));
                              const sent = await window.__corvane.post(
                                  {op: "event.emit", args: {event: "cv:activity-refresh", payload: {n: "1\"2 ação ✓"}}});
                              return [sent, await got];)")),
              canonical(R"([{"ok":true,"value":null},{"n":"1\"2 ação ✓"}])"));
    auto emitted = probe->wait_notice([](const json::Value& n) { return is_event_notice(n, "cv:activity-refresh"); });
    ASSERT_TRUE(emitted) << diagnostics();
    EXPECT_EQ(show(*emitted), R"({"event":"cv:activity-refresh","payload":{"n":"1\"2 ação ✓"}})");

    // A page process that dies is replaced, and the new one's page talks the
    // same way: calls answered, events delivered.
    js("window.__before_the_crash = true; return null");
    std::vector<pid_t> killed;
    for (pid_t p : descendants(probe->agent_pid()))
      if (process_name(p).starts_with("WebKitWebProces") && ::kill(p, SIGKILL) == 0) killed.push_back(p);
    ASSERT_FALSE(killed.empty()) << diagnostics();
    ProbeReply again = probe->wait_js("return document.querySelector('main')?.dataset.route === 'tray' && "
                                      "!window.__before_the_crash", 60s);
    ASSERT_TRUE(again.ok) << reply_line(again) << "\n" << diagnostics();
    EXPECT_EQ(js("return window.__corvane.via"), json_quoted(way.via));
    EXPECT_EQ(canonical(js(R"(const got = new Promise(ok => window.__corvane.listen("cv:after", ok));
                              const online = await window.__corvane.post({cmd: "is_online"});
                              await window.__corvane.post({op: "event.emit", args: {event: "cv:after", payload: 2}});
                              return [online, await got];)")),
              canonical(R"([{"ok":true,"value":true},2])"));
  }
}

// The control channel itself, which tests outside the project rely on.
TEST_F(DesktopAgent, ProbeAnswersEachLineInOrderWithItsReply) {
  start();
  expect_tray_page_loaded();

  // A wait, and the eval after it that satisfies it: both run, replies in
  // input order.
  std::size_t waiting = probe->send(R"({"wait":"return window.__flag","in":"tray","ms":30000})");
  std::size_t setting = probe->send(R"({"eval":"window.__flag = 'set'; return 2","in":"tray"})");
  ProbeReply first = probe->reply(waiting);
  ProbeReply second = probe->reply(setting);
  EXPECT_EQ(reply_line(first), R"({"ok":"set"})");
  EXPECT_EQ(reply_line(second), R"({"ok":2})");

  const fs::path png = home.root / "tray.png";
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"[1]", R"({"err":"bad probe line"})"},
      {"not json", R"({"err":"bad probe line"})"},
      {R"({"fly":"tray"})", R"({"err":"bad probe line"})"},
      {R"({"eval":"return 1","in":"nope"})", R"({"err":"no window nope"})"},
      {R"({"eval":"return {a: [1, 'x'], b: undefined}","in":"tray"})", R"({"ok":{"a":[1,"x"]}})"},
      {R"({"eval":"return undefined","in":"tray"})", R"({"ok":null})"},
      {R"({"eval":"throw 'plain'","in":"tray"})", R"({"err":"plain"})"},
      {R"x({"eval":"throw new Error('boom')","in":"tray"})x", R"({"err":"boom"})"},
      {R"({"wait":"throw 1","in":"tray","ms":200})", R"({"err":"timeout"})"},
      {R"({"wait":"return 0","in":"tray","ms":200})", R"({"err":"timeout"})"},
      {R"({"do":"sleep","ms":10})", R"({"ok":null})"},
      {R"({"win":"nope"})", R"({"ok":null})"},
      {R"({"shot":"tray","png":)" + json_quoted(png.string()) + "}", R"({"ok":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply_line(probe->call(c.line)), c.reply);
  }
  EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// ---------------------------------------------------------------------------
// Presence at launch

TEST_F(DesktopAgent, SignedInStartSendsTheLaunchBeat) {
  sign_in(true);
  start();
  ASSERT_TRUE(corvane::testing::wait_until([&] { return !forced_beats().empty(); }))
      << "no launch beat reached the backend\n" << diagnostics();
  json::Value beat = forced_beats().front();
  EXPECT_EQ(beat.find("team_id") ? show(*beat.find("team_id")) : "", R"("team-1")") << show(beat);
  // Sent with the access token the stored session was refreshed into.
  for (const RecordedRequest& r : requests_to(kBeatPath)) EXPECT_EQ(r.header("authorization"), "Bearer acc-1");
  ASSERT_FALSE(requests_to("/api/auth/device/refresh").empty());
  EXPECT_NE(requests_to("/api/auth/device/refresh").front().body.find(R"("refresh_token":"ref-1")"),
            std::string::npos);
  // Already online: nothing to switch.
  for (const json::Value& n : probe->notices()) EXPECT_FALSE(is_event_notice(n, "cv:online-changed")) << show(n);
}

TEST_F(DesktopAgent, SignedInStartSwitchesAStoredOfflineOnAndPersistsIt) {
  sign_in(false);
  start();
  auto changed = probe->wait_notice([](const json::Value& n) { return is_event_notice(n, "cv:online-changed"); });
  ASSERT_TRUE(changed) << diagnostics();
  const json::Value* payload = changed->find("payload");
  ASSERT_NE(payload, nullptr) << show(*changed);
  EXPECT_EQ(show(*payload), R"({"online":true})");

  ASSERT_TRUE(corvane::testing::wait_until([&] { return !forced_beats().empty(); }))
      << "no launch beat reached the backend\n" << diagnostics();
  auto state = json::parse(read_file(data_dir() / "state.json"));
  ASSERT_TRUE(state && state->is_object());
  ASSERT_NE(state->find("online"), nullptr);
  EXPECT_EQ(show(*state->find("online")), "true");
  EXPECT_EQ(canonical(js("return await window.__corvane.post({cmd: 'is_online'})")),
            canonical(R"({"ok":true,"value":true})"));
}

TEST_F(DesktopAgent, SignedOutStartShowsAndFocusesTheTray) {
  struct Case {
    const char* name;
    bool token;
    bool settings_without_team;  // false: no state.json
  };
  const Case cases[] = {
      {"nothing stored", false, false},
      {"a token but no team", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.reset();
    x.reset();
    fs::remove_all(data_dir());
    if (c.token) write_file(data_dir() / "refresh-token", "ref-1");
    if (c.settings_without_team) store_state(data_dir(), {.team_id = std::nullopt});
    start();
    auto focus = probe->wait_notice([](const json::Value& n) { return is_window_notice(n, "tray", "focus"); });
    ASSERT_TRUE(focus) << diagnostics();
    // Shown first, then focused.
    std::vector<std::string> ops;
    for (const json::Value& n : probe->notices())
      if (const json::Value* w = n.find("window"); w && w->string == "tray") ops.push_back(n.find("op")->string);
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[ops.size() - 2], "show");
    EXPECT_EQ(ops.back(), "focus");
    // It maps once its page has drawn.
    ProbeReply w;
    EXPECT_TRUE(corvane::testing::wait_until([&] {
      w = probe->win("tray");
      return w.ok && w.value.find("visible") && show(*w.value.find("visible")) == "true";
    })) << reply_line(w);
  }
}

// ---------------------------------------------------------------------------
// Foreign pages

TEST_F(DesktopAgent, ForeignNavigationIsRefusedAndTheTrayPageStays) {
  start();
  expect_tray_page_loaded();
  js("window.__stillHere = true; return null");

  const std::string targets[] = {
      server.base_url() + "/",
      "data:text/html,<p>foreign</p>",
      "corvane://elsewhere/tray",
      "about:blank",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    js("location.href = " + json_quoted(target) + "; return null");
    // Had it been followed, a new document would stand in the window well
    // within this time; the wait runs out while ours stays.
    ProbeReply moved = probe->wait_js("return window.__stillHere !== true", 3s);
    EXPECT_EQ(reply_line(moved), R"({"err":"timeout"})");
    EXPECT_EQ(js("return [window.__stillHere, location.href]"), "[true," + json_quoted(kTrayUri) + "]");
    ProbeReply w = probe->win("tray");
    ASSERT_TRUE(w.ok && w.value.find("uri")) << reply_line(w);
    EXPECT_EQ(show(*w.value.find("uri")), json_quoted(kTrayUri));
  }
  EXPECT_TRUE(requests_to("/").empty()) << "the foreign page was requested";
}

}  // namespace

// ---------------------------------------------------------------------------
// The compact widget and the shell's own commands

TEST_F(DesktopAgent, WidgetReopensAtItsSizeAboveAllSharingOneWebProcessAndTheToggleHidesIt) {
  store_session(data_dir(), {.widget_visible = true});
  start();
  ProbeReply route = probe->wait_js("return document.querySelector('main')?.dataset.route", 30s, "widget-compact");
  ASSERT_TRUE(route.ok) << reply_line(route) << "\n" << diagnostics();
  EXPECT_EQ(show(route.value), R"("widget-compact")");

  // The window manager's first configure may come after the page loaded.
  ProbeReply w;
  wait_until([&] {
    w = probe->win("widget-compact");
    return w.ok && w.value.is_object() && show(*w.value.find("width")) == "520" &&
           show(*w.value.find("height")) == "42";
  });
  ASSERT_TRUE(w.ok && w.value.is_object()) << reply_line(w);
  EXPECT_EQ(show(*w.value.find("width")), "520");
  EXPECT_EQ(show(*w.value.find("height")), "42");
  EXPECT_EQ(show(*w.value.find("visible")), "true");
  EXPECT_EQ(show(*w.value.find("keep_above")), "true");
  EXPECT_EQ(show(*w.value.find("decorated")), "false");
  EXPECT_EQ(show(*w.value.find("skip_taskbar")), "true");

  // Both pages in one web process, which loaded the agent's page-process
  // extension from the build tree.
  pid_t agent = probe->agent_pid();
  ASSERT_NE(agent, 0);
  std::size_t web_processes = 0;
  for (pid_t p : descendants(agent)) {
    if (!process_name(p).starts_with("WebKitWebProces")) continue;
    ++web_processes;
    EXPECT_NE(read_file("/proc/" + std::to_string(p) + "/maps").find("/page-extensions/corvane-page-process.so"),
              std::string::npos);
  }
  EXPECT_EQ(web_processes, 1u);
  // The agent's own process draws nothing with GL and so loads no GL driver.
  const std::string maps = read_file("/proc/" + std::to_string(agent) + "/maps");
  for (const char* driver : {"libGLX_mesa", "libEGL_mesa", "_dri.so", "libLLVM"})
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver;
  // Nor does it keep the engine's memory-pressure watch, which polls all day.
  const std::filesystem::path tasks = "/proc/" + std::to_string(agent) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks))
    EXPECT_NE(read_file(t.path() / "comm"), "PressureMonitor\n") << t.path();

  // The toggle comes from the popover's page, which loads beside the widget's.
  ASSERT_TRUE(probe->wait_js("return document.querySelector('main')?.dataset.route === 'tray'", 30s).ok)
      << diagnostics();
  EXPECT_EQ(canonical(js(R"(return await window.__corvane.post({cmd: "toggle_widget"}))")),
            canonical(R"({"ok":true,"value":null})"));
  ASSERT_TRUE(wait_until([&] {
    ProbeReply r = probe->win("widget-compact");
    return r.ok && r.value.is_object() && show(*r.value.find("visible")) == "false";
  })) << diagnostics();
  ASSERT_TRUE(wait_until([&] {
    return read_file(data_dir() / "state.json").find("\"widget_visible\": false") != std::string::npos;
  })) << read_file(data_dir() / "state.json");
}

// ---------------------------------------------------------------------------
// A covered screen

// Behind a lock screen or a blanked screen the pages would paint for nobody:
// they count as hidden while their windows stay where they are, and show
// again when the screen does.
TEST_F(DesktopAgent, ACoveredScreenHidesThePagesInsideTheirWindowsUntilItShowsAgain) {
  SessionBus bus;
  NotifierWatcher watcher(bus.address());
  ScreenSaverService locker(bus.address());
  ScreenSaverService crashing(bus.address(), "org.gnome.ScreenSaver");
  store_session(data_dir(), {.widget_visible = true});
  start_probe(server.base_url(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(probe->wait_js("return document.querySelector('main')?.dataset.route === 'widget-compact'", 30s,
                             "widget-compact")
                  .ok)
      << diagnostics();
  XClient client(x->display());
  ASSERT_TRUE(client.connected());

  auto page_is = [&](std::string_view state, std::string_view label = "widget-compact") {
    return probe->wait_js("return document.visibilityState === '" + std::string(state) + "'", 30s, label).ok;
  };
  auto window_shown = [&] {
    ProbeReply w = probe->win("widget-compact");
    return w.ok && w.value.is_object() && show(*w.value.find("visible")) == "true";
  };
  ASSERT_TRUE(page_is("visible")) << diagnostics();

  struct Cover {
    const char* what;
    std::function<bool()> on, off;
  };
  const Cover covers[] = {
      {"the X server's own screen saver",
       [&] {
         client.force_screen_saver(true);
         return true;
       },
       [&] {
         client.force_screen_saver(false);
         return true;
       }},
      {"a lock screen on the bus", [&] { return locker.set_active(true); }, [&] { return locker.set_active(false); }},
      {"a lock screen that leaves the bus with its shield up", [&] { return crashing.set_active(true); },
       [&] {
         crashing.leave();
         return true;
       }},
  };
  for (const Cover& c : covers) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.on());
    EXPECT_TRUE(page_is("hidden")) << diagnostics();
    EXPECT_TRUE(window_shown());
    ASSERT_TRUE(c.off());
    EXPECT_TRUE(page_is("visible")) << diagnostics();
  }

  // Another program's word for the lock screen's is not taken: had it been,
  // the page would stay hidden after the server's saver went off.
  ASSERT_TRUE(locker.impersonate(true));
  client.force_screen_saver(true);
  EXPECT_TRUE(page_is("hidden")) << diagnostics();
  client.force_screen_saver(false);
  EXPECT_TRUE(page_is("visible")) << "a stranger's ActiveChanged was taken\n" << diagnostics();

  // Whoever clicks the tray icon sees the screen, whatever its saver said last.
  ASSERT_TRUE(locker.set_active(true));
  EXPECT_TRUE(page_is("hidden")) << diagnostics();
  ASSERT_TRUE(watcher.wait_registrations(1));
  ASSERT_TRUE(watcher.activate(600, 30));
  EXPECT_TRUE(page_is("visible")) << diagnostics();
  EXPECT_TRUE(page_is("visible", "tray")) << diagnostics();
}

TEST_F(DesktopAgent, HideWindowWithoutAWidgetStillStoresItHiddenAndANotificationWithoutAServerIsAWarning) {
  store_state(data_dir(), {.team_id = std::nullopt, .widget_visible = true});
  start();
  expect_tray_page_loaded();
  EXPECT_EQ(canonical(js(R"(return await window.__corvane.post({cmd: "hide_window", args: {label: "widget-compact"}}))")),
            canonical(R"({"ok":true,"value":null})"));
  EXPECT_NE(read_file(data_dir() / "state.json").find("\"widget_visible\": false"), std::string::npos);
  EXPECT_EQ(show(probe->win("widget-compact").value), "null");

  EXPECT_EQ(canonical(js(R"(return await window.__corvane.post({cmd: "open_url", args: {url: "ftp://example.com"}}))")),
            canonical(R"({"ok":false,"error":"unsupported url scheme"})"));
  EXPECT_EQ(canonical(js(R"(return await window.__corvane.post({cmd: "notify_update_ready", args: {title: "T", body: "B"}}))")),
            canonical(R"({"ok":true,"value":null})"));
  EXPECT_TRUE(wait_until([&] { return probe->stderr_text().find("update-ready notification failed") != std::string::npos; }))
      << diagnostics();
}

// ---------------------------------------------------------------------------
// Files on disk

namespace {

struct Entry {
  fs::path path;  // inside the data folder
  unsigned mode;
  bool folder;
};

std::vector<Entry> entries_under(const fs::path& root) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // a file WebKit removed meanwhile
    out.push_back({fs::relative(it->path(), root), static_cast<unsigned>(st.st_mode & 07777), S_ISDIR(st.st_mode)});
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The first start of the real agent under the usual mask (022), with a
// sign-in and the pages' own storage: the data folder is owner-only before
// the web view writes into it, every file of ours is 0600 and every folder
// 0700, and what WebKit makes with the mask (0644, 0755) sits in folders that
// nobody else can enter.
TEST_F(DesktopAgent, AFirstStartUnderTheUsualMaskKeepsEverythingItWritesFromOthers) {
  ASSERT_FALSE(fs::exists(data_dir()));
  const mode_t old_mask = ::umask(022);
  start();
  ::umask(old_mask);
  auto focus = probe->wait_notice([](const json::Value& n) { return is_window_notice(n, "tray", "focus"); });
  ASSERT_TRUE(focus) << diagnostics();
  expect_tray_page_loaded();
  EXPECT_EQ(canonical(js(R"(return await window.__corvane.post({cmd: "sign_in_with_password",
                                 args: {args: ["ann@example.com", "pw", "laptop"]}}))")),
            canonical(R"({"ok":true,"value":{"ok":true,"team_id":"team-1","team_slug":"acme","team_name":"Acme"}})"));
  EXPECT_EQ(js("localStorage.setItem('corvane-probe', 'x'); return localStorage.getItem('corvane-probe')"), R"("x")");
  const fs::path hsts = data_dir() / "webview" / "cache" / "hsts-storage.sqlite";
  EXPECT_TRUE(wait_until([&] { return fs::exists(hsts) && fs::exists(data_dir() / "refresh-token"); }))
      << diagnostics();
  std::vector<Entry> seen = entries_under(data_dir());
  // What the web view writes as it goes down counts too.
  probe.reset();
  for (Entry& e : entries_under(data_dir())) seen.push_back(std::move(e));

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "webview"), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "webview" / "cache"), 0700u);
  std::set<std::string> ours;
  std::set<std::string> webkit_entries;
  for (const Entry& e : seen) {
    const bool in_web_view = *e.path.begin() == "webview" && e.path != "webview";
    if (in_web_view) {
      webkit_entries.insert(e.path.string() + " " + std::to_string(e.mode >> 6) + std::to_string((e.mode >> 3) & 7) +
                            std::to_string(e.mode & 7));
      continue;
    }
    ours.insert(e.path.string());
    EXPECT_EQ(e.mode, e.folder ? 0700u : 0600u) << e.path;
  }
  EXPECT_TRUE(ours.contains("refresh-token") && ours.contains("state.json") && ours.contains("audit.sqlite"))
      << ::testing::PrintToString(ours);
  std::string webkit;
  for (const std::string& line : webkit_entries) webkit += line + "\n";
  EXPECT_NE(webkit.find("hsts-storage.sqlite"), std::string::npos) << webkit;
  // For the record of what this WebKit writes, and with which modes.
  std::cout << "web view's files:\n" << webkit;
}
