// How the real agent ends, on a private X server and session bus through the
// probe build: the tray menu's quit (asking first while a task is tracked),
// a signal, which leaves the session within the final exit's limit and exits
// with 0, and a restart, which leaves, then re-executes the file the agent
// started from. No run ever writes a launch-at-login entry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::is_window_notice;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::reply_line;
using corvane::testing::RecordedRequest;
using corvane::testing::store_session;
using corvane::testing::wait_until;
using SteadyClock = std::chrono::steady_clock;

namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;

constexpr std::string_view kRefreshPath = "/api/auth/device/refresh";
constexpr std::string_view kBeatPath = "/api/agent/heartbeat";
constexpr std::string_view kClearPath = "/api/tasks/clear";
constexpr std::string_view kBootstrapPath = "/api/agent/bootstrap";

bool is_offline_beat(const RecordedRequest& r) {
  return r.path == kBeatPath && r.body.find(R"("connection_state":"offline")") != std::string::npos;
}

bool is_exit_notice(const json::Value& n) { return n.find("exit") != nullptr; }

// The team's backend. The leave's offline beat can be made to hang far past
// the exit's limit; everything else answers at once.
struct Backend {
  std::atomic<bool> hang_offline_beat{false};
  // How long the leave's offline beat takes to answer when it does not hang.
  std::atomic<int> offline_beat_ms{0};
  // Below 60 s every use of the token refreshes it first.
  std::atomic<int> token_lifetime_s{3600};

  HttpReply answer(const RecordedRequest& r) {
    if (r.path == kRefreshPath)
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":)" + std::to_string(token_lifetime_s) + "}");
    if (r.path == kBeatPath) {
      HttpReply ok = HttpReply::json(200, "{}");
      if (is_offline_beat(r)) ok.delay = hang_offline_beat ? 20s : std::chrono::milliseconds(offline_beat_ms.load());
      return ok;
    }
    if (r.path == kClearPath) return HttpReply::json(200, "{}");
    return HttpReply::empty(404);
  }
};

class QuitAgent : public corvane::testing::AgentFixture {
 protected:
  // A stored session with a team, in `locale` (none: null).
  void sign_in(std::optional<std::string_view> locale = std::nullopt) {
    store_session(data_dir(), {.locale = locale ? std::optional<std::string>(*locale) : std::nullopt});
  }

  Probe& start(const fs::path& program = CORVANE_PROBE_PATH) { return start_probe(server.base_url(), {}, program); }

  // Set-up has finished and the launch beat went out.
  void expect_running_signed_in() {
    ASSERT_TRUE(wait_until([&] { return !requests_to(kBeatPath).empty(); }))
        << "no launch beat reached the backend\n" << diagnostics();
    ProbeReply w = probe->win("tray");
    ASSERT_TRUE(w.ok) << reply_line(w) << diagnostics();
  }

  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return corvane::testing::requests_to(server, path);
  }
  std::size_t offline_beats() const {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += is_offline_beat(r) ? 1 : 0;
    return n;
  }

  // Launch at login is never turned on, whatever the run did.
  void expect_no_autostart_entry() const {
    const fs::path autostart = home.root / ".config" / "autostart";
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(autostart, ec) || fs::is_empty(autostart, ec)) << autostart;
  }

  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  HttpServer server{[b = backend](const RecordedRequest& r) { return b->answer(r); }};
};

// ---------------------------------------------------------------------------
// The menu's quit

TEST_F(QuitAgent, MenuQuitWithoutATaskRefreshesLeavesThenExits) {
  sign_in();
  backend->token_lifetime_s = 30;
  start();
  expect_running_signed_in();
  // The popover's first load also refreshes the short-lived token; on a loaded
  // machine it can come after the launch beat, so the leave is counted from
  // after it.
  ASSERT_TRUE(wait_until([&] { return !requests_to(kBootstrapPath).empty(); })) << diagnostics();
  std::size_t before = server.request_count();

  ProbeReply r = probe->call(R"({"menu":"quit"})");
  ASSERT_TRUE(r.ok) << reply_line(r) << diagnostics();
  EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
  auto exit = probe->wait_notice(is_exit_notice, 1s);
  ASSERT_TRUE(exit) << diagnostics();
  EXPECT_EQ(json::write(*exit), R"({"exit":0})");
  // No question without a task.
  EXPECT_EQ(probe->transcript().find(R"("dialog")"), std::string::npos);

  std::vector<std::string> leave;
  auto all = server.requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    const RecordedRequest& q = all[i];
    if (q.path == kRefreshPath) leave.push_back("refresh");
    if (is_offline_beat(q)) leave.push_back("offline beat");
    if (q.path == kClearPath) leave.push_back("clear");
  }
  EXPECT_EQ(leave, (std::vector<std::string>{"refresh", "offline beat", "clear"})) << diagnostics();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().path, kClearPath) << "nothing goes out after the clear";
  EXPECT_NE(all.back().body.find(R"("reason":"idle_close")"), std::string::npos) << all.back().body;
  EXPECT_EQ(probe->stderr_text().find("exit flush timed out"), std::string::npos);
  expect_no_autostart_entry();
}

// With a task tracked the quit asks first, in the language state.json holds;
// "Keep working" sends nothing and keeps the agent running, "Quit anyway"
// leaves on a thread of its own while the loop keeps serving, then exits.
TEST_F(QuitAgent, MenuQuitWithATaskAsksInTheStoredLanguage) {
  struct Case {
    std::optional<std::string_view> locale;
    std::string dialog;  // {"dialog":"get"}'s answer
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"ok":{"title":"Task in progress","text":"You\u2019re currently tracking time on a task. Quitting Corvane )"
       R"(will stop tracking it. Quit anyway?","ok":"Quit anyway","cancel":"Keep working"}})"},
      {"pt-BR",
       R"({"ok":{"title":"Tarefa em andamento","text":"Voc\u00ea est\u00e1 cronometrando uma tarefa agora. )"
       R"(Encerrar o Corvane vai parar o registro do tempo. Deseja encerrar mesmo assim?",)"
       R"("ok":"Encerrar mesmo assim","cancel":"Continuar trabalhando"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale ? *c.locale : "no locale");
    probe.reset();
    x.reset();
    sign_in(c.locale);
    backend->offline_beat_ms = 1500;
    start();
    expect_running_signed_in();
    std::size_t offline_before = offline_beats();
    std::size_t clears_before = requests_to(kClearPath).size();
    ProbeReply task = probe->eval(
        "return await window.__corvane.post({cmd: 'sync_activity', "
        "args: {todayActive: 60, todayIdle: 0, taskActive: 30, taskIdle: 0}})");
    ASSERT_TRUE(task.ok) << reply_line(task);
    EXPECT_EQ(reply_line(probe->call(R"({"dialog":"get"})")), R"({"ok":null})");

    auto ask = [&] {
      ProbeReply r = probe->call(R"({"menu":"quit"})");
      EXPECT_TRUE(r.ok) << reply_line(r);
      std::string shown;
      EXPECT_TRUE(wait_until([&] {
        shown = reply_line(probe->call(R"({"dialog":"get"})"));
        return shown != R"({"ok":null})";
      })) << diagnostics();
      auto expected = json::parse(c.dialog);
      EXPECT_EQ(shown, expected ? json::write(*expected) : c.dialog);
    };

    ask();
    EXPECT_EQ(reply_line(probe->call(R"({"dialog":"cancel"})")), R"({"ok":null})");
    EXPECT_EQ(reply_line(probe->call(R"({"dialog":"get"})")), R"({"ok":null})");
    EXPECT_EQ(reply_line(probe->call(R"({"dialog":"cancel"})")), R"({"err":"no dialog"})");
    // A forced beat asked for after the answer has gone out once it arrives:
    // nothing the cancelled quit might have sent can still be on its way.
    std::size_t beats = requests_to(kBeatPath).size();
    ASSERT_TRUE(probe->eval("return await window.__corvane.post({cmd: 'force_presence_beat'})").ok);
    ASSERT_TRUE(wait_until([&] { return requests_to(kBeatPath).size() > beats; })) << diagnostics();
    EXPECT_EQ(offline_beats(), offline_before);
    EXPECT_EQ(requests_to(kClearPath).size(), clears_before);
    EXPECT_EQ(probe->wait_exit(0ms), -1) << "still running";

    ask();
    ProbeReply accepted = probe->call(R"({"dialog":"accept"})");
    EXPECT_EQ(reply_line(accepted), R"({"ok":null})");
    // The leave's beat takes a while to answer; the loop serves meanwhile.
    ASSERT_TRUE(wait_until([&] { return offline_beats() > offline_before; })) << diagnostics();
    ProbeReply served = probe->win("tray");
    EXPECT_TRUE(served.ok) << reply_line(served);
    EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
    auto exit = probe->wait_notice(is_exit_notice, 1s);
    ASSERT_TRUE(exit) << diagnostics();
    EXPECT_EQ(json::write(*exit), R"({"exit":0})");
    EXPECT_EQ(offline_beats(), offline_before + 1);
    EXPECT_EQ(requests_to(kClearPath).size(), clears_before + 1);
    expect_no_autostart_entry();
  }
}

// ---------------------------------------------------------------------------
// Signals

TEST_F(QuitAgent, ASignalLeavesWithinTheLimitThenExitsWithZero) {
  struct Case {
    const char* name;
    int signal;
    bool hang;  // the offline beat hangs past the limit
  };
  const Case cases[] = {
      {"SIGTERM, the backend hangs", SIGTERM, true},
      {"SIGINT, the backend answers", SIGINT, false},
      {"SIGHUP, the backend answers", SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.reset();
    x.reset();
    sign_in();
    backend->hang_offline_beat = c.hang;
    start();
    expect_running_signed_in();
    std::size_t clears_before = requests_to(kClearPath).size();
    std::size_t offline_before = offline_beats();
    pid_t agent = probe->agent_pid();
    ASSERT_GT(agent, 0) << diagnostics();

    auto sent = SteadyClock::now();
    ASSERT_EQ(::kill(agent, c.signal), 0);
    int status = probe->wait_exit(15s);
    auto took = SteadyClock::now() - sent;
    EXPECT_EQ(status, 0) << diagnostics();
    auto exit = probe->wait_notice(is_exit_notice, 1s);
    ASSERT_TRUE(exit) << diagnostics();
    EXPECT_EQ(json::write(*exit), R"({"exit":0})");
    EXPECT_EQ(offline_beats(), offline_before + 1) << "the leave did not start";

    const bool timed_out = probe->stderr_text().find("exit flush timed out") != std::string::npos;
    if (c.hang) {
      // The limit, plus room for a loaded machine.
      EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_GE(took, 2900ms);
      EXPECT_TRUE(timed_out) << diagnostics();
      // Had the leave gone on after the beat was abandoned, its clear would
      // have come at once; the process is gone, the server still listens.
      EXPECT_FALSE(wait_until([&] { return requests_to(kClearPath).size() > clears_before; }, 1500ms))
          << "a task clear escaped the timed-out flush";
    } else {
      EXPECT_FALSE(timed_out) << diagnostics();
      EXPECT_EQ(requests_to(kClearPath).size(), clears_before + 1);
      if (!requests_to(kClearPath).empty()) {
        EXPECT_NE(requests_to(kClearPath).back().body.find(R"("reason":"idle_close")"), std::string::npos);
      }
    }
    expect_no_autostart_entry();
  }
}

// ---------------------------------------------------------------------------
// Restart

// The update's road: the agent was started from a file that an update then
// replaced. The restart re-executes that path in place (the same process),
// after the final exit's leave, handing the new program nothing but its
// standard descriptors.
TEST_F(QuitAgent, RestartReexecutesTheFileItStartedFromAfterTheLeave) {
  sign_in();
  const fs::path bin = home.root / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "corvane-agent";
  fs::copy_file(CORVANE_PROBE_PATH, program);
  fs::permissions(program, fs::perms::owner_all);
  start(program);
  expect_running_signed_in();
  pid_t agent = probe->agent_pid();
  ASSERT_GT(agent, 0) << diagnostics();

  // The update: the running file is deleted and a new one takes its path.
  const fs::path pid_file = home.root / "restarted.pid";
  const fs::path fds_file = home.root / "restarted.fds";
  fs::remove(program);
  write_file(program, "#!/bin/sh\n"
                      "echo \"$$\" > '" + pid_file.string() + ".tmp'\n"
                      "mv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'\n"
                      "exec ls -l /proc/self/fd > '" + fds_file.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  // What the kernel now says the agent runs: the old file, deleted.
  EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(agent) + "/exe").string().ends_with(" (deleted)"));

  probe->send(R"({"eval":"window.__corvane.post({op: 'process.restart'}); return 1","in":"tray"})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::exists(fds_file) && !read_file(fds_file).empty(); },
                         30s))
      << "the new program never started" << diagnostics();
  // The same process, now running the new file.
  EXPECT_EQ(read_file(pid_file), std::to_string(agent) + "\n");
  // Before it went, the agent left: the offline beat and the clear.
  EXPECT_EQ(offline_beats(), 1u) << diagnostics();
  EXPECT_EQ(requests_to(kClearPath).size(), 1u) << diagnostics();

  // Only 0, 1 and 2 came through, plus the folder ls itself opened to list.
  std::vector<std::string> leaked;
  std::string listing = read_file(fds_file);
  for (std::size_t at = 0; at < listing.size();) {
    std::size_t nl = listing.find('\n', at);
    std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? listing.size() : nl + 1;
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    std::size_t name_end = arrow;
    std::size_t name_start = line.rfind(' ', name_end - 1) + 1;
    std::string fd = line.substr(name_start, name_end - name_start);
    std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    leaked.push_back(fd + " -> " + target);
  }
  EXPECT_TRUE(leaked.empty()) << "descriptors that reached the new program:\n" << listing;
  EXPECT_EQ(probe->wait_exit(15s), 0);
  expect_no_autostart_entry();
}

}  // namespace
