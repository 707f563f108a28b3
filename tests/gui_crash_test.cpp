// Crash reporting of the real agent, against a real sink on 127.0.0.1 given
// through SENTRY_DSN: logged errors, a crash by signal with its dump, a
// panic, the release-health session of a start and a quit, a page's own
// error, and an endpoint that refuses or is not there.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/agent_fixture.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/sentry_sink.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace json = corvane::json;
using corvane::testing::descendants;
using corvane::testing::desktop_env;
using corvane::testing::EnvOverlay;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::Probe;
using corvane::testing::ProbeReply;
using corvane::testing::RecordedRequest;
using corvane::testing::SentrySink;
using corvane::testing::unused_port;
using corvane::testing::wait_until;

namespace {

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->string : std::string();
}

const json::Value* first_exception(const json::Value& event) {
  const json::Value* ex = event.find("exception");
  const json::Value* values = ex ? ex->find("values") : nullptr;
  return values && values->is_array() && !values->items.empty() ? &values->items[0] : nullptr;
}

// The dump reader's output for `file`.
std::string run_reader(const std::filesystem::path& file) {
  std::string cmd = std::string(CORVANE_CRASH_DUMP_PATH) + " '" + file.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class CrashReporting : public corvane::testing::AgentFixture {
 protected:
  // The agent with `dsn` as its endpoint, once set-up has finished.
  void start(const std::string& dsn, std::optional<std::string> filter = std::nullopt) {
    EnvOverlay env;
    env["SENTRY_DSN"] = dsn;
    env["CORVANE_LOG"] = std::move(filter);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps SIGSEGV for itself unless told to let the
    // agent's own handler have it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "allow_user_segv_handler=1";
#endif
    ASSERT_TRUE(start_probe(backend.base_url(), env).running());
    ProbeReply w = probe->win("tray");
    ASSERT_TRUE(w.ok) << diagnostics();
    agent = probe->agent_pid();
    ASSERT_NE(agent, 0) << diagnostics();
    // The crash child is up when the agent has a child of its own executable.
    ASSERT_TRUE(wait_until([&] { return crash_child() != 0; })) << diagnostics();
  }

  pid_t crash_child() const {
    for (pid_t p : descendants(agent))
      if (corvane::testing::process_name(p) == corvane::testing::process_name(agent)) return p;
    return 0;
  }

  // Every process of the agent gone, the crash child included.
  bool all_ended(pid_t child) const {
    return wait_until([&] { return kill(agent, 0) != 0 && (child == 0 || kill(child, 0) != 0); });
  }

  HttpServer backend{[](const RecordedRequest&) { return HttpReply::empty(404); }};
  pid_t agent = 0;
};

}  // namespace

TEST_F(CrashReporting, LoggedErrorIsAnEventAndALogItemWhileAFilteredWarningSendsNothing) {
  SentrySink sink;
  ASSERT_NO_FATAL_FAILURE(start(sink.dsn()));  // filter unset: errors only
  ASSERT_TRUE(probe->call(R"({"do":"log","level":"warn","msg":"only a warning"})").ok);
  ASSERT_TRUE(probe->call(R"({"do":"log","level":"error","msg":"something broke"})").ok);
  auto events = sink.wait_items("event", 1, 10s);
  ASSERT_EQ(events.size(), 1u) << diagnostics();
  EXPECT_EQ(str(events[0], "level"), "error");
  EXPECT_EQ(str(events[0], "logger"), "probe");
  EXPECT_EQ(str(*events[0].find("message"), "formatted"), "something broke");
  EXPECT_EQ(str(events[0], "release"), "corvane-agent@0.1.0");
  auto logs = sink.wait_items("log", 1, 10s);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(str(logs[0].find("items")->items.at(0), "body"), "something broke");
  for (const auto& body : sink.items("event")) EXPECT_EQ(body.find("only a warning"), std::string::npos);
  for (const auto& body : sink.items("log")) EXPECT_EQ(body.find("only a warning"), std::string::npos);
}

TEST_F(CrashReporting, SegvIsAFatalEventWithTheDumpAndTheAgentEndsByTheSignal) {
  SentrySink sink;
  ASSERT_NO_FATAL_FAILURE(start(sink.dsn()));
  pid_t child = crash_child();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(agent, SIGSEGV), 0);
  auto events = sink.wait_items("event", 1, 5s);
  ASSERT_EQ(events.size(), 1u) << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  const json::Value& ev = events[0];
  EXPECT_EQ(str(ev, "level"), "fatal");
  EXPECT_EQ(str(ev, "release"), "corvane-agent@0.1.0");
  const json::Value* ex = first_exception(ev);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(str(*ex, "type"), "SIGSEGV");
  EXPECT_EQ(str(*ex->find("mechanism"), "type"), "signalhandler");
  EXPECT_FALSE(ex->find("stacktrace")->find("frames")->items.empty());

  // The dump rides in the same envelope as the event.
  bool attached = false;
  for (const auto& e : sink.envelopes()) {
    if (!e.payload("event")) continue;
    const std::string* dump = e.payload("attachment");
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->substr(0, 8), "CVDUMP01");
    EXPECT_NE(dump->find(CORVANE_PROBE_PATH), std::string::npos) << "the image list names the executable";
    attached = true;
    // The developer's reader names the signal and symbolises the frames.
    std::filesystem::path file = home.root / "corvane.dump";
    std::ofstream(file, std::ios::binary) << *dump;
    std::string printed = run_reader(file);
    if (std::getenv("CORVANE_KEEP_DUMP")) std::filesystem::copy_file(file, std::getenv("CORVANE_KEEP_DUMP"), std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(printed.find("signal 11 (Segmentation fault)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("corvane::crash::"), std::string::npos) << printed;
    EXPECT_NE(printed.find("rip "), std::string::npos) << printed;
  }
  EXPECT_TRUE(attached);
  ASSERT_TRUE(all_ended(child)) << diagnostics();
  // dbus-run-session passes a death by signal on as 128 + the signal.
  EXPECT_EQ(probe->wait_exit(), 128 + SIGSEGV);
}

TEST_F(CrashReporting, UncaughtExceptionOnTheMainThreadIsOneFatalEvent) {
  SentrySink sink;
  ASSERT_NO_FATAL_FAILURE(start(sink.dsn()));
  pid_t child = crash_child();
  auto thrown = std::chrono::steady_clock::now();
  probe->send(R"({"do":"throw"})");
  auto events = sink.wait_items("event", 1, 2s);
  ASSERT_EQ(events.size(), 1u) << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - thrown, 2s);
  EXPECT_EQ(str(events[0], "level"), "fatal");
  const json::Value* ex = first_exception(events[0]);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(str(*ex, "type"), "std::runtime_error");
  EXPECT_EQ(str(*ex, "value"), "probe: thrown on the main thread");
  EXPECT_EQ(str(*ex->find("mechanism"), "type"), "panic");
  // The abort after it sends nothing more: once every process has ended,
  // still one event.
  ASSERT_TRUE(all_ended(child)) << diagnostics();
  EXPECT_EQ(sink.items("event").size(), 1u);
  EXPECT_EQ(probe->wait_exit(), 128 + SIGABRT);
}

TEST_F(CrashReporting, AStartAndAQuitAreOneSessionAndTheChildSendsNone) {
  SentrySink sink;
  ASSERT_NO_FATAL_FAILURE(start(sink.dsn()));
  pid_t child = crash_child();
  // The child keeps nothing of the agent's open: its input and output are
  // /dev/null and no descriptor but standard error is a pipe, since a
  // control channel held by the child would outlive the agent.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    std::string name = fd.path().filename().string();
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (name == "0" || name == "1") {
      EXPECT_EQ(target, "/dev/null") << name;
    } else if (name != "2") {
      EXPECT_FALSE(target.starts_with("pipe:")) << name << " -> " << target;
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(kill(agent, SIGTERM), 0);
  EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
  ASSERT_TRUE(all_ended(child)) << diagnostics();
  auto sessions = sink.wait_items("session", 2, 5s);
  ASSERT_EQ(sessions.size(), 2u) << diagnostics();
  EXPECT_TRUE(sessions[0].find("init")->boolean);
  EXPECT_EQ(str(sessions[0], "status"), "ok");
  EXPECT_FALSE(sessions[1].find("init")->boolean);
  EXPECT_EQ(str(sessions[1], "status"), "exited");
  EXPECT_EQ(str(sessions[0], "sid"), str(sessions[1], "sid"));
  EXPECT_TRUE(sink.items("event").empty());
}

TEST_F(CrashReporting, UncaughtPageErrorArrivesAsAJavascriptEvent) {
  SentrySink sink;
  ASSERT_NO_FATAL_FAILURE(start(sink.dsn()));
  // From a timer, so the probe's own evaluation does not catch it.
  ProbeReply r = probe->eval(
      "console.warn('crumb from the page');"
      "setTimeout(() => { throw new Error('page boom'); }, 0); return true;");
  ASSERT_TRUE(r.ok) << r.line;
  auto events = sink.wait_items("event", 1, 20s);
  ASSERT_EQ(events.size(), 1u) << diagnostics();
  EXPECT_EQ(str(events[0], "platform"), "javascript");
  EXPECT_EQ(str(events[0], "release"), "corvane-agent@0.1.0");
  const json::Value* ex = first_exception(events[0]);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(str(*ex, "value"), "page boom");
  // The page's breadcrumb went to the native trail and comes back with it.
  bool crumb = false;
  for (const auto& b : events[0].find("breadcrumbs")->find("values")->items)
    if (str(b, "message") == "crumb from the page") crumb = true;
  EXPECT_TRUE(crumb) << json::write(*events[0].find("breadcrumbs"));
  // The page itself never contacted an endpoint: only the native client did.
  for (const auto& r2 : sink.server().requests())
    EXPECT_EQ(r2.header("x-sentry-auth").value_or("").find("sentry.javascript"), std::string::npos);
}

TEST_F(CrashReporting, RefusingOrMissingEndpointChangesNothingForTheUser) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
  };
  for (const Case& c : {Case{"answers 500", 500}, Case{"not listening", 0}}) {
    SCOPED_TRACE(c.name);
    std::optional<SentrySink> sink;
    std::string dsn;
    if (c.status != 0) {
      sink.emplace(c.status);
      dsn = sink->dsn();
    } else {
      dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(unused_port()) + "/42";
    }
    ASSERT_NO_FATAL_FAILURE(start(dsn));
    ASSERT_TRUE(probe->call(R"({"do":"log","level":"error","msg":"something broke"})").ok);
    // The agent goes on answering, its page included, and its line is as ever.
    ProbeReply r = probe->eval("return document.readyState");
    EXPECT_TRUE(r.ok) << r.line;
    ASSERT_TRUE(wait_until([&] { return probe->stderr_text().find("ERROR probe: something broke") != std::string::npos; }))
        << diagnostics();
    if (sink) {
      ASSERT_TRUE(wait_until([&] { return sink->server().request_count() > 0; }));
    }
    ASSERT_EQ(kill(agent, SIGTERM), 0);
    EXPECT_EQ(probe->wait_exit(), 0) << diagnostics();
    probe.reset();
  }
}

TEST_F(CrashReporting, AFatalStartUpErrorIsSentBeforeTheProcessEnds) {
  SentrySink sink;
  EnvOverlay env = desktop_env(home.root, backend.base_url(), std::nullopt);  // no display
  env["SENTRY_DSN"] = sink.dsn();
  Probe p(CORVANE_PROBE_PATH, env);
  ASSERT_TRUE(p.running());
  EXPECT_EQ(p.wait_exit(), 101) << p.stderr_text();
  // Already there when the process has ended: nothing was left queued.
  auto events = sink.wait_items("event", 1, 0ms);
  ASSERT_EQ(events.size(), 1u) << p.stderr_text();
  EXPECT_EQ(str(events[0], "level"), "fatal");
  EXPECT_NE(str(*events[0].find("message"), "formatted").find("error while building the application"),
            std::string::npos);
}
