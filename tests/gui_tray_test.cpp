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
#include "shell_commands.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::desktop_env;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::is_event_notice;
using corvane::testing::is_window_notice;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::RecordedRequest;
using corvane::testing::ScratchHome;
using corvane::testing::wait_until;
using corvane::testing::XServer;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string show(const json::Value& v) { return json::write(v); }
std::string describe(const ProbeReply& r) { return r.received ? r.line : std::string("<no reply>"); }

HttpReply backend(const RecordedRequest& r) {
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/refresh")
    return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
  if (route == "POST /api/agent/heartbeat") return HttpReply::json(200, "{}");
  return HttpReply::empty(404);
}

class TrayAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(CORVANE_PROBE_PATH)) GTEST_SKIP() << "the desktop shell was not built (" << CORVANE_PROBE_PATH << ")";
  }

  fs::path data_dir() const { return home.data_dir(); }

  void write_state(std::string_view team_json, bool widget_visible, std::string_view locale_json = "null") {
    write_file(data_dir() / "state.json",
               std::string("{\"team_id\":") + std::string(team_json) + ",\"device_label\":null,\"widget_visible\":" +
                   (widget_visible ? "true" : "false") + ",\"tray_detached\":false,\"online\":true,\"locale\":" +
                   std::string(locale_json) + "}");
  }

  Probe& start() {
    if (!x) x = std::make_unique<XServer>();
    probe = std::make_unique<Probe>(CORVANE_PROBE_PATH, desktop_env(home.root, server.base_url(), x->display()));
    EXPECT_TRUE(probe->running());
    return *probe;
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
    EXPECT_TRUE(r.ok) << describe(r);
    return r.ok ? r.value : json::Value::null();
  }

  std::string diagnostics() const {
    if (!probe) return {};
    return "--- probe output:\n" + probe->transcript() + "--- probe stderr:\n" + probe->stderr_text();
  }

  ScratchHome home;
  HttpServer server{backend};
  std::unique_ptr<XServer> x;
  std::unique_ptr<Probe> probe;
};

// ---------------------------------------------------------------------------
// The menu

TEST_F(TrayAgent, MenuItemsActOnThePopoverAndEachIsAnsweredBeforeItsActionRuns) {
  start();  // signed out: the popover is shown and focused
  ASSERT_TRUE(wait_visible("tray", true)) << diagnostics();

  EXPECT_EQ(describe(probe->call(R"({"menu":"nope"})")), R"({"err":"no menu item nope"})");
  // A separator is no item either.
  EXPECT_EQ(describe(probe->call(R"({"menu":""})")), R"({"err":"no menu item "})");

  EXPECT_EQ(describe(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  EXPECT_TRUE(wait_visible("tray", false)) << diagnostics();
  EXPECT_EQ(describe(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  EXPECT_TRUE(wait_visible("tray", true)) << diagnostics();

  // Hidden again, then "Check for updates…" shows and focuses it before the
  // pages hear of the check.
  EXPECT_EQ(describe(probe->call(R"({"menu":"toggle_tray"})")), R"({"ok":null})");
  ASSERT_TRUE(wait_visible("tray", false)) << diagnostics();
  std::size_t before = probe->notices().size();
  EXPECT_EQ(describe(probe->call(R"({"menu":"check_updates"})")), R"({"ok":null})");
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

  EXPECT_EQ(describe(probe->call(R"({"menu":"open_dashboard"})")), R"({"ok":null})");
  auto opened = probe->wait_notice([](const json::Value& n) { return n.find("open_url") != nullptr; });
  ASSERT_TRUE(opened) << diagnostics();
  EXPECT_EQ(show(*opened), R"({"open_url":")" + server.base_url() + R"(/"})");

  // Quit, signed out and without a task: the reply comes before the exit.
  EXPECT_EQ(describe(probe->call(R"({"menu":"quit"})")), R"({"ok":null})");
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
    write_state(R"("team-1")", /*widget_visible*/ true);
    start();
    if (!c.token_undeletable) {
      // Signed in: the widget comes back and the launch beat goes out.
      ASSERT_TRUE(wait_visible("widget-compact", true)) << diagnostics();
      ASSERT_TRUE(wait_until([&] { return server.request_count() > 0; })) << diagnostics();
    }
    ProbeReply loaded = probe->wait_js("return document.querySelector('main')?.dataset.route", 30s);
    ASSERT_TRUE(loaded.ok) << diagnostics();

    EXPECT_EQ(describe(probe->call(R"({"menu":"sign_out"})")), R"({"ok":null})");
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
      // The team is gone before any request: no call reaches the backend.
      ASSERT_NE(error, nullptr) << show(bootstrap);
      EXPECT_EQ(error->string, "not paired");
      EXPECT_TRUE(wait_visible("widget-compact", false)) << diagnostics();
      for (const RecordedRequest& r : server.requests()) EXPECT_NE(r.path, "/api/agent/bootstrap");
    } else {
      EXPECT_TRUE(wait_until([&] { return probe->stderr_text().find("menu sign_out wipe failed") != std::string::npos; }))
          << diagnostics();
      EXPECT_TRUE(fs::exists(data_dir() / "state.json"));
      EXPECT_NE(slurp(data_dir() / "state.json").find("team-1"), std::string::npos);
      EXPECT_FALSE(recorded) << show(rows);
      ASSERT_NE(error, nullptr) << show(bootstrap);
      EXPECT_NE(error->string, "not paired") << "the team was forgotten after a failed deletion";
    }
  }
}

}  // namespace
