// The self-update in the real agent: a release feed on 127.0.0.1 signed at
// test time by the minisign command, a copy of the agent as the executable
// that the update replaces, and dbus-monitor on the agent's session bus
// watching for Notify. Snapshots of the banner's states in both locales land
// in shots/update/ beside the probe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::json_quoted;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::RecordedRequest;
using corvane::testing::SigningKey;
using corvane::testing::wait_until;

namespace {

using corvane::testing::read_file;

void write_file(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The new agent: it leaves a mark in HOME when it runs.
constexpr std::string_view kNewAgent =
    "#!/bin/sh\n"
    "# corvane 2.0.0\n"
    "echo \"started $0\" > \"$HOME/new-agent-ran\"\n";

// Starts dbus-monitor on the session bus first, so that no Notify goes
// unseen, then becomes the agent.
constexpr std::string_view kLauncher =
    "#!/bin/sh\n"
    "dbus-monitor --session \"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" "
    "> \"$CORVANE_TEST_MONITOR\" 2>/dev/null &\n"
    "until grep -q NameAcquired \"$CORVANE_TEST_MONITOR\" 2>/dev/null; do sleep 0.05; done\n"
    "exec \"$CORVANE_TEST_AGENT\"\n";

// A reply held back until the test lets it go.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 120s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class UpdateDesktop : public corvane::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (IsSkipped()) return;
    if (!corvane::testing::have_minisign()) GTEST_SKIP() << "the minisign command is not installed";
    key = std::make_unique<SigningKey>();
    agent = home.root / "app" / "corvane";
    fs::create_directories(agent.parent_path());
    fs::copy_file(CORVANE_PROBE_PATH, agent);
    fs::permissions(agent, fs::perms(0755));
    write_file(home.root / "launch.sh", kLauncher, fs::perms(0755));
    feed = std::make_unique<HttpServer>([this](const RecordedRequest& r) { return serve_feed(r); });
    shots = fs::path(CORVANE_PROBE_PATH).parent_path() / "shots" / "update";
    fs::create_directories(shots);
  }

  HttpReply serve_feed(const RecordedRequest& r) {
    if (r.path == "/latest.json") {
      manifest_gate.pass();
      std::lock_guard lock(mu);
      return HttpReply::json(200, manifest);
    }
    if (r.path == "/download/corvane") {
      payload_gate.pass();
      std::lock_guard lock(mu);
      HttpReply reply;
      reply.headers.emplace_back("Content-Type", "application/octet-stream");
      reply.body = payload;
      return reply;
    }
    return HttpReply::empty(404);
  }

  // The feed offers `version`; the download is `served`, signed as `signed_bytes`.
  void offer(const std::string& version, std::string_view signed_bytes, std::string_view served) {
    fs::path file = home.root / "release" / "corvane";
    write_file(file, signed_bytes);
    std::string sig = key->sign(file);
    std::lock_guard lock(mu);
    payload = std::string(served);
    manifest = R"({"version":")" + version + R"(","notes":"Faster check-ins","pub_date":"2026-12-16T12:00:00Z",)"
               R"("platforms":{"linux-x86_64":{"url":")" + feed->base_url() + R"(/download/corvane","signature":")" +
               sig + R"("}}})";
  }

  Probe& start() {
    return start_probe(backend.base_url(),
                       {{"CORVANE_UPDATE_FEED", feed->base_url() + "/latest.json"},
                        {"CORVANE_UPDATE_PUBKEY", key->public_key_base64()},
                        {"CORVANE_TEST_MONITOR", (home.root / "notify-monitor.txt").string()},
                        {"CORVANE_TEST_AGENT", agent.string()}},
                       home.root / "launch.sh");
  }

  // The banner's phase and text once `cond` (JS over `b`, the banner or
  // null) holds.
  ProbeReply wait_banner(std::string_view cond, std::chrono::milliseconds ms = 60s) {
    return probe->wait_js(
        "const b = document.querySelector('.update-banner');\n"
        "if (!(" + std::string(cond) + ")) return false;\n"
        "return b ? {phase: b.dataset.phase, text: b.textContent,\n"
        "  buttons: [...b.querySelectorAll('button')].map((x) => [x.textContent, x.disabled])} : {phase: 'hidden'};",
        ms);
  }
  ProbeReply wait_phase(std::string_view phase, std::chrono::milliseconds ms = 60s) {
    return wait_banner("b && b.dataset.phase === " + json_quoted(phase), ms);
  }

  std::string field(const ProbeReply& r, std::string_view key) {
    const json::Value* v = r.ok ? r.value.find(key) : nullptr;
    return v ? (v->is_string() ? v->string : json::write(*v)) : "<none>";
  }

  void set_locale(std::string_view locale) {
    ProbeReply r = probe->eval(
        "const s = document.querySelector('.locale-switcher select');\n"
        "s.value = " + json_quoted(locale) + ";\n"
        "s.dispatchEvent(new Event('change', {bubbles: true}));\n"
        "return document.documentElement.lang;");
    ASSERT_TRUE(r.ok) << reply_line(r);
  }

  void shot(std::string_view name) {
    fs::path png = shots / (std::string(name) + ".png");
    ProbeReply r = probe->call(R"({"shot":"tray","png":)" + json_quoted(png.string()) + "}");
    EXPECT_TRUE(r.ok) << reply_line(r);
  }

  // The tray menu's "Check for updates…", clicked.
  void emit_check_updates() {
    ProbeReply r = probe->call(R"({"menu":"check_updates"})");
    ASSERT_TRUE(r.ok) << reply_line(r);
  }

  // Once the feed has been asked `n` times and the banner is gone, the
  // page's checks have ended.
  void wait_checks_done(std::size_t manifests, std::string_view last_path = "/latest.json") {
    ASSERT_TRUE(wait_until([&] {
      std::size_t n = 0;
      bool last = false;
      for (auto& r : feed->requests()) {
        n += r.path == "/latest.json";
        last = r.path == last_path;
      }
      return n >= manifests && (last || last_path == "/latest.json");
    })) << diagnostics();
    ProbeReply r = wait_banner("!b");
    ASSERT_TRUE(r.ok) << reply_line(r) << diagnostics();
  }

  // The Notify calls dbus-monitor saw so far.
  std::size_t notify_count() {
    std::string text = read_file(home.root / "notify-monitor.txt");
    std::size_t n = 0;
    for (std::size_t at = text.find("member=Notify"); at != std::string::npos; at = text.find("member=Notify", at + 1))
      ++n;
    return n;
  }

  // Watches the banner in the page: when each phase began and when it ended.
  void record_banner_times() {
    ProbeReply r = probe->eval(
        "window.__bannerWatch?.disconnect();\n"
        "window.__bannerLog = [];\n"
        "let last = null;\n"
        "const look = () => {\n"
        "  const b = document.querySelector('.update-banner');\n"
        "  const p = b ? b.dataset.phase : 'hidden';\n"
        "  if (p !== last) { last = p; window.__bannerLog.push([p, performance.now()]); }\n"
        "};\n"
        "window.__bannerWatch = new MutationObserver(look);\n"
        "window.__bannerWatch.observe(document.body, {subtree: true, childList: true, attributes: true,\n"
        "  characterData: true});\n"
        "look();\n"
        "return true;");
    ASSERT_TRUE(r.ok) << reply_line(r);
  }
  // Milliseconds from the start of `phase` until the banner was hidden.
  double shown_for(std::string_view phase) {
    ProbeReply r = probe->eval(
        "const log = window.__bannerLog;\n"
        "const i = log.findIndex((e) => e[0] === " + std::string(json_quoted(phase)) + ");\n"
        "const j = log.findIndex((e, k) => k > i && e[0] === 'hidden');\n"
        "return i < 0 || j < 0 ? -1 : log[j][1] - log[i][1];");
    EXPECT_TRUE(r.ok) << reply_line(r);
    return r.ok && r.value.kind == json::Kind::Number ? (r.value.number.type == json::Number::Type::F64
                                                             ? r.value.number.f
                                                             : static_cast<double>(r.value.number.u))
                                                      : -1;
  }

  std::string diagnostics() const {
    if (!probe) return {};
    return "\n--- probe output:\n" + probe->transcript() + "--- probe stderr (tail):\n" +
           probe->stderr_text().substr(probe->stderr_text().size() > 6000 ? probe->stderr_text().size() - 6000 : 0);
  }

  HttpServer backend;
  std::unique_ptr<HttpServer> feed;
  std::unique_ptr<SigningKey> key;
  std::mutex mu;
  std::string manifest;
  std::string payload;
  Gate manifest_gate;
  Gate payload_gate;
  fs::path agent;
  fs::path shots;
};

}  // namespace

TEST_F(UpdateDesktop, ABackgroundInstallShowsTheReadyBannerSendsOneNotificationAndReplacesTheFile) {
  offer("2.0.0", kNewAgent, kNewAgent);
  manifest_gate.close();
  payload_gate.close();
  start();

  // The poll at load, held while checking and then while downloading.
  for (auto [phase, release] : {std::pair<const char*, Gate*>{"checking", &manifest_gate}, {"downloading", &payload_gate}}) {
    SCOPED_TRACE(phase);
    ProbeReply r = wait_phase(phase);
    ASSERT_TRUE(r.ok) << reply_line(r) << diagnostics();
    EXPECT_EQ(field(r, "text"), std::string(phase) == "checking" ? "Checking for updates…" : "Downloading update 2.0.0…");
    shot(std::string(phase) + "-en");
    set_locale("pt-BR");
    r = wait_banner("b && b.textContent.startsWith(" + json_quoted(std::string(phase) == "checking" ? "Procurando" : "Baixando") + ")");
    ASSERT_TRUE(r.ok) << reply_line(r);
    EXPECT_EQ(field(r, "text"),
              std::string(phase) == "checking" ? "Procurando atualizações…" : "Baixando atualização 2.0.0…");
    shot(std::string(phase) + "-pt-BR");
    set_locale("en");
    release->open();
  }

  ProbeReply ready = wait_phase("ready");
  ASSERT_TRUE(ready.ok) << reply_line(ready) << diagnostics();
  EXPECT_EQ(field(ready, "text"), "Update 2.0.0 is readyLaterRestart now");
  EXPECT_EQ(field(ready, "buttons"), R"([["Later",false],["Restart now",false]])");
  shot("ready-en");
  set_locale("pt-BR");
  ready = wait_banner("b && b.textContent.startsWith('Atualização')");
  ASSERT_TRUE(ready.ok) << reply_line(ready);
  EXPECT_EQ(field(ready, "text"), "Atualização 2.0.0 prontaDepoisReiniciar agora");
  shot("ready-pt-BR");

  // The signed file is in place, with the executable's mode; nothing else
  // was left beside it.
  EXPECT_EQ(read_file(agent), kNewAgent);
  struct stat st {};
  ASSERT_EQ(::stat(agent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::size_t beside = 0;
  for (auto& e : fs::directory_iterator(agent.parent_path())) beside += e.path() != agent;
  EXPECT_EQ(beside, 0u);

  // Exactly one notification, with the English texts of the locale the page
  // had when the install finished.
  ASSERT_TRUE(wait_until([&] { return notify_count() >= 1; })) << read_file(home.root / "notify-monitor.txt");
  std::string monitor = read_file(home.root / "notify-monitor.txt");
  EXPECT_NE(monitor.find("string \"Corvane update ready\""), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("string \"Version 2.0.0 downloaded. Restart Corvane to apply it.\""), std::string::npos)
      << monitor;
  // A menu check while ready changes nothing and asks the feed nothing.
  emit_check_updates();
  ProbeReply still = wait_phase("ready");
  ASSERT_TRUE(still.ok) << reply_line(still);
  std::size_t manifests = 0;
  for (auto& r : feed->requests()) manifests += r.path == "/latest.json";
  EXPECT_EQ(manifests, 1u);
  EXPECT_EQ(notify_count(), 1u) << monitor;

  // "Later" hides the banner; the menu's check brings the ready banner back,
  // in either language, and still asks the feed nothing.
  for (const char* locale : {"pt-BR", "en"}) {
    SCOPED_TRACE(locale);
    set_locale(locale);
    ProbeReply later = probe->eval("document.querySelector('.update-banner .update-later').click(); return true;");
    ASSERT_TRUE(later.ok) << reply_line(later);
    ProbeReply hidden = wait_banner("!b", 30s);
    ASSERT_TRUE(hidden.ok) << reply_line(hidden) << diagnostics();
    emit_check_updates();
    ProbeReply again = wait_phase("ready", 30s);
    ASSERT_TRUE(again.ok) << "no ready banner after Later and a manual check\n" << reply_line(again) << diagnostics();
    EXPECT_EQ(field(again, "text"), std::string(locale) == "en" ? "Update 2.0.0 is readyLaterRestart now"
                                                                : "Atualização 2.0.0 prontaDepoisReiniciar agora");
    shot(std::string("ready-again-") + locale);
  }
  manifests = 0;
  for (auto& r : feed->requests()) manifests += r.path == "/latest.json";
  EXPECT_EQ(manifests, 1u);
}

TEST_F(UpdateDesktop, AManualCheckOfABadSignatureShowsTheFailureFor4SecondsAndLeavesTheExecutableAsItWas) {
  const std::string before = read_file(agent);
  offer("2.0.0", kNewAgent, "#!/bin/sh\necho not the signed agent\n");
  start();
  // The poll at load fails in silence: it downloads, refuses and hides.
  wait_checks_done(1, "/download/corvane");

  for (const char* locale : {"en", "pt-BR"}) {
    SCOPED_TRACE(locale);
    set_locale(locale);
    record_banner_times();
    emit_check_updates();
    ProbeReply r = wait_phase("error");
    ASSERT_TRUE(r.ok) << reply_line(r) << diagnostics();
    EXPECT_EQ(field(r, "text"), std::string(locale) == "en" ? "Update check failed — we'll try again later."
                                                            : "Falha ao verificar atualizações — tentaremos de novo mais tarde.");
    shot(std::string("error-") + locale);
    ProbeReply gone = wait_banner("!b", 30s);
    ASSERT_TRUE(gone.ok) << reply_line(gone);
    double ms = shown_for("error");
    EXPECT_GE(ms, 3990) << "the failure text went away early";
    EXPECT_LT(ms, 15000) << "the failure text stayed";
  }
  EXPECT_EQ(read_file(agent), before) << "the executable changed";
  std::size_t beside = 0;
  for (auto& e : fs::directory_iterator(agent.parent_path())) beside += e.path() != agent;
  EXPECT_EQ(beside, 0u) << "a download was left behind";
  EXPECT_EQ(notify_count(), 0u);
}

TEST_F(UpdateDesktop, CheckForUpdatesWithNothingNewerShowsTheLatestVersionTextFor4Seconds) {
  const std::string before = read_file(agent);
  offer("0.9.0", kNewAgent, kNewAgent);
  start();
  wait_checks_done(1);

  for (const char* locale : {"en", "pt-BR"}) {
    SCOPED_TRACE(locale);
    set_locale(locale);
    record_banner_times();
    emit_check_updates();
    ProbeReply r = wait_phase("uptodate");
    ASSERT_TRUE(r.ok) << reply_line(r) << diagnostics();
    EXPECT_EQ(field(r, "text"),
              std::string(locale) == "en" ? "You're on the latest version." : "Você está na versão mais recente.");
    shot(std::string("uptodate-") + locale);
    ProbeReply gone = wait_banner("!b", 30s);
    ASSERT_TRUE(gone.ok) << reply_line(gone);
    double ms = shown_for("uptodate");
    EXPECT_GE(ms, 3990);
    EXPECT_LT(ms, 15000);
  }
  for (auto& r : feed->requests()) EXPECT_NE(r.path, "/download/corvane");
  EXPECT_EQ(read_file(agent), before);
}

TEST_F(UpdateDesktop, RestartNowReExecutesTheInstalledFile) {
  offer("2.0.0", kNewAgent, kNewAgent);
  start();
  ProbeReply ready = wait_phase("ready");
  ASSERT_TRUE(ready.ok) << reply_line(ready) << diagnostics();
  // Pressed after this answer is out: the agent may end before it could
  // send another.
  ProbeReply pressed = probe->eval(
      "setTimeout(() => document.querySelector('.update-banner button.primary').click(), 50);\n"
      "return true;");
  ASSERT_TRUE(pressed.ok) << reply_line(pressed);

  // The new file runs in place of the agent, from the path the agent
  // started from, and the session ends with it.
  const fs::path mark = home.root / "new-agent-ran";
  ASSERT_TRUE(wait_until([&] { return fs::exists(mark) && !read_file(mark).empty(); })) << diagnostics();
  EXPECT_EQ(read_file(mark), "started " + agent.string() + "\n");
  EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
}
