// The pages in the real engine: each route mounts its view in the agent's
// own window, the locale pick and its survival across a reload, the audit
// view reading the core's log in the viewer's time zone, and its export
// saved as a download. Snapshots of each view in both locales go to
// $CORVANE_SHOT_DIR when it is set, to be looked at.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "audit.hpp"
#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/page_session.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::json_quoted;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::RecordedRequest;

namespace {

constexpr std::string_view kOrigin = "corvane://localhost";

using corvane::testing::PageSession;
using corvane::testing::read_file;

HttpReply backend(const RecordedRequest&) { return HttpReply::empty(404); }

// A signed-out agent (its popover shown) whose audit log holds two rows
// written at known UTC times, in a zone three hours west of UTC.
class PagesInEngine : public corvane::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(home.data_dir());
    auto log = corvane::AuditLog::open(home.data_dir() / "audit.sqlite");
    ASSERT_TRUE(log) << log.error().message;
    for (const char* row : {"('task_selected', '2026-01-02 11:59:30')", "('heartbeat_sent', '2026-01-02 12:00:00')"}) {
      auto done = corvane::audit_detail::query_text(*log, std::string("INSERT INTO events(event_type, created_at) VALUES") + row);
      ASSERT_TRUE(done) << done.error().message;
    }
    ASSERT_TRUE(start_probe(server.base_url(), {{"TZ", "Etc/GMT+3"}}).running());
    page = std::make_unique<PageSession>(*probe, home.root / "shots");
    ASSERT_TRUE(route_is("tray")) << diagnostics();
  }

  std::string js(std::string_view body) { return page->js(body); }

  // Waits until the page in the tray window has mounted `route`.
  bool route_is(std::string_view route) {
    ProbeReply r = probe->wait_js("return document.querySelector('main')?.dataset.route === " + json_quoted(route) +
                                      " && document.fonts.status === 'loaded'",
                                  30s);
    return r.ok;
  }

  void go(std::string_view path) {
    js("location.href = " + json_quoted(std::string(kOrigin) + std::string(path)) + "; return null");
  }

  void reload_in(std::string_view stored_locale, std::string_view route) {
    js("localStorage.setItem('NEXT_LOCALE', " + json_quoted(stored_locale) + "); location.reload(); return null");
    // The reload replaces the document; wait for a fresh one.
    ASSERT_TRUE(probe->wait_js("return window.__old !== true", 30s).ok);
    ASSERT_TRUE(route_is(route)) << diagnostics();
  }

  void shot(std::string_view name) { page->shot(name); }

  std::string diagnostics() const { return page ? page->diagnostics() : ""; }

  void TearDown() override {
    page.reset();
    AgentFixture::TearDown();
  }

  HttpServer server{backend};
  std::unique_ptr<PageSession> page;
};

TEST_F(PagesInEngine, EachPathMountsItsViewByPrefix) {
  EXPECT_EQ(js("return [document.documentElement.dataset.platform, document.documentElement.lang]"),
            R"(["linux","en"])");
  // The window is transparent; off macOS the popover draws its own tint, radius and border.
  EXPECT_EQ(js("const s = getComputedStyle(document.querySelector('main.tray')); "
               "return [s.backgroundColor, s.borderTopLeftRadius, s.borderTopWidth]"),
            R"x(["rgba(20, 22, 30, 0.92)","12px","1px"])x");

  struct Case {
    const char* path;
    const char* route;
  };
  const Case cases[] = {
      {"/widget/compact", "widget-compact"}, {"/audit-x", "audit"}, {"/widget", "tray"},
      {"/audit", "audit"},                   {"/elsewhere", "tray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    go(c.path);
    EXPECT_TRUE(route_is(c.route)) << diagnostics();
  }
}

TEST_F(PagesInEngine, PickingALocaleSwitchesAtOnceAndSurvivesAReload) {
  shot("tray-en");
  // A pick through the switcher changes the page before anything answers.
  EXPECT_EQ(js(R"(const s = document.querySelector('.locale-switcher select');
                  s.value = 'pt-BR';
                  s.dispatchEvent(new Event('change', {bubbles: true}));
                  return [document.documentElement.lang, localStorage.getItem('NEXT_LOCALE'),
                          document.querySelector('.sign-in-heading').textContent];)"),
            R"(["pt-BR","pt-BR","Entrar"])");
  // The pick also tells the agent: the tray menu's language is stored at once
  // (the profile's, set_locale, needs a session and fails quietly signed out).
  const fs::path settings = home.data_dir() / "state.json";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (read_file(settings).find("\"locale\": \"pt-BR\"") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(read_file(settings).find("\"locale\": \"pt-BR\""), std::string::npos) << read_file(settings);
  js("window.__old = true; return null");
  reload_in("pt-BR", "tray");
  EXPECT_EQ(js("return [document.documentElement.lang, document.querySelector('.locale-switcher select').value]"),
            R"(["pt-BR","pt-BR"])");
  shot("tray-pt-BR");

  // A stored locale in the wrong case is no locale: the browser's language decides.
  js("window.__old = true; return null");
  reload_in("pt-br", "tray");
  EXPECT_EQ(js("return document.documentElement.lang"), R"("en")");
}

TEST_F(PagesInEngine, AuditViewShowsTheLogInLocalTimeAndExportsItsText) {
  go("/audit");
  ASSERT_TRUE(route_is("audit")) << diagnostics();
  ASSERT_TRUE(probe->wait_js("return document.querySelectorAll('tbody tr td').length >= 4", 30s).ok) << diagnostics();
  // Rows come newest first; ours are the oldest the log holds.
  auto rows = [&] {
    return js("return [...document.querySelectorAll('tbody tr')].slice(-2).map(tr => "
              "[...tr.cells].map(td => td.textContent))");
  };
  std::string en = rows();
  EXPECT_NE(en.find(R"(["heartbeat_sent","1/2/2026, 9:00:00 AM"])"), std::string::npos) << en;
  EXPECT_NE(en.find(R"(["task_selected","1/2/2026, 8:59:30 AM"])"), std::string::npos) << en;
  EXPECT_LT(en.find("heartbeat_sent"), en.find("task_selected")) << en;
  shot("audit-en");

  // The export lands in the download folder, holding exactly the command's text.
  const fs::path downloads = home.root / "Downloads";
  std::string before = js("return Date.now()");
  js("document.querySelector('.audit-head button').click(); return null");
  fs::path saved;
  ASSERT_TRUE(corvane::testing::wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads, ec))
      if (e.path().extension() == ".json" && !e.path().filename().string().ends_with(".wkdownload")) saved = e.path();
    return !saved.empty() && !read_file(saved).empty();
  })) << "no export in " << downloads << "\n" << diagnostics();
  std::string after = js("return Date.now()");
  const std::string name = saved.filename().string();
  ASSERT_TRUE(name.starts_with("corvane-audit-") && name.ends_with(".json")) << name;
  const std::string stamp = name.substr(14, name.size() - 14 - 5);
  EXPECT_GE(std::stoll(stamp), std::stoll(before)) << name;
  EXPECT_LE(std::stoll(stamp), std::stoll(after)) << name;
  ProbeReply text = probe->eval("return (await window.__corvane.post({cmd: 'export_audit_json'})).value");
  ASSERT_TRUE(text.ok && text.value.kind == json::Kind::String) << reply_line(text);
  ASSERT_TRUE(corvane::testing::wait_until([&] { return read_file(saved) == text.value.string; }, 10s))
      << read_file(saved) << "\n---\n" << text.value.string;
  EXPECT_EQ(js("return document.querySelector('.audit-error')"), "null");

  js("window.__old = true; return null");
  reload_in("pt-BR", "audit");
  ASSERT_TRUE(probe->wait_js("return document.querySelectorAll('tbody tr td').length >= 4", 30s).ok) << diagnostics();
  std::string pt = rows();
  EXPECT_NE(pt.find(R"("heartbeat_sent","02/01/2026)"), std::string::npos) << pt;
  EXPECT_NE(pt.find("09:00:00"), std::string::npos) << pt;
  EXPECT_EQ(js("return document.querySelector('h1').textContent"), R"("Log de auditoria local")");
  shot("audit-pt-BR");
}

TEST_F(PagesInEngine, AuditViewOfAnEmptyLogSaysSoInBothLocales) {
  // Another log, empty: the agent started on the one with rows, so clear it.
  auto log = corvane::AuditLog::open(home.data_dir() / "audit.sqlite");
  ASSERT_TRUE(log);
  ASSERT_TRUE(corvane::audit_detail::query_text(*log, "DELETE FROM events"));
  go("/audit");
  ASSERT_TRUE(route_is("audit")) << diagnostics();
  ASSERT_TRUE(probe->wait_js("return document.querySelector('td.audit-empty')?.textContent === 'No events yet.'", 30s).ok)
      << js("return document.querySelector('tbody').textContent");
  js("window.__old = true; return null");
  reload_in("pt-BR", "audit");
  ASSERT_TRUE(
      probe->wait_js("return document.querySelector('td.audit-empty')?.textContent === 'Nenhum evento ainda.'", 30s).ok)
      << js("return document.querySelector('tbody').textContent");
  EXPECT_EQ(js("return document.querySelectorAll('tbody tr').length"), "1");
}

}  // namespace
