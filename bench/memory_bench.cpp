// Memory of the running agent against the floor of a trivial WebKit page.
//
// Run by hand, after a build that includes the desktop shell:
//
//   cmake --build build --target memory_bench && build/memory_bench
//
// It starts a private Xvfb, then, one after the other and on that same
// server, each inside dbus-run-session with a scratch HOME:
//   1. the agent (the probe build: the same run, windows and pages) signed
//      out, so `tray` is shown, until the tray page has rendered its route;
//   2. bench/trivial_page: one 324x628 window with an empty page and the
//      agent's web context and settings, until its page has loaded;
//   3. the agent signed in against a small local backend, the widget open
//      and the popover shown, until both pages show the snapshot's task;
//   4. bench/trivial_page with two windows whose pages share one web
//      process, the floor of 3.
// For each it sums the proportional set size (Pss in /proc/PID/smaps_rollup)
// of the process and every process it spawned (WebKitWebProcess,
// WebKitNetworkProcess and whatever else descends from it) once the total
// has settled, and prints both totals, per process, and their ratio.
// Measure the normal build: a sanitizer build measures the sanitizer. With
// CORVANE_BENCH_SMAPS=DIR each process's /proc/PID/smaps is kept in DIR at
// the moment of its figure, to see which mappings make the difference.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::testing;

struct ProcessPss {
  pid_t pid;
  std::string name;
  long kib;
};

// Pss of one process in KiB; -1 when it is gone or unreadable.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return -1;
}

std::vector<ProcessPss> measure(pid_t root) {
  std::vector<pid_t> pids{root};
  for (pid_t p : descendants(root)) pids.push_back(p);
  std::vector<ProcessPss> out;
  for (pid_t p : pids)
    if (long kib = pss_kib(p); kib >= 0) out.push_back({p, process_name(p), kib});
  return out;
}

long total(const std::vector<ProcessPss>& ps) {
  long sum = 0;
  for (const ProcessPss& p : ps) sum += p.kib;
  return sum;
}

// With CORVANE_BENCH_SMAPS set to a folder, each measured process's smaps
// is copied there as <title>-<name>-<pid>.smaps, to see where the memory is.
void keep_smaps(const char* title, const std::vector<ProcessPss>& ps) {
  const char* dir = std::getenv("CORVANE_BENCH_SMAPS");
  if (dir == nullptr || *dir == '\0') return;
  for (const ProcessPss& p : ps) {
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps");
    std::string name = std::string(title) + "-" + p.name + "-" + std::to_string(p.pid) + ".smaps";
    for (char& c : name)
      if (c == ' ' || c == '/' || c == ',') c = '_';
    std::ofstream(std::filesystem::path(dir) / name) << in.rdbuf();
  }
}

// Samples until the total moves by less than 1% over four samples in a row
// (half a second apart), or 30 s have passed; the last sample counts.
std::vector<ProcessPss> settled(pid_t root, const char* title) {
  std::vector<ProcessPss> last = measure(root);
  int steady = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (steady < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    std::vector<ProcessPss> now = measure(root);
    long a = total(last), b = total(now);
    steady = (a > 0 && std::labs(b - a) * 100 < a) ? steady + 1 : 0;
    last = std::move(now);
  }
  keep_smaps(title, last);
  return last;
}

void print(const char* title, const std::vector<ProcessPss>& ps) {
  std::printf("%s: %.1f MiB\n", title, static_cast<double>(total(ps)) / 1024.0);
  for (const ProcessPss& p : ps)
    std::printf("  %-18s pid %-7d %8.1f MiB\n", p.name.c_str(), p.pid, static_cast<double>(p.kib) / 1024.0);
}

// The first descendant of `root` whose name starts with `name`, waiting for it.
pid_t find_child(pid_t root, const std::string& name) {
  pid_t found = 0;
  wait_until([&] {
    for (pid_t p : descendants(root))
      if (process_name(p).starts_with(name)) {
        found = p;
        return true;
      }
    return false;
  });
  return found;
}

// A team's backend for a signed-in agent: a session, beats and one snapshot
// with a task and a few teammates; everything else 404.
HttpReply team_backend(const RecordedRequest& r) {
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/refresh") return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
  if (route == "GET /api/agent/bootstrap")
    return HttpReply::json(
        200,
        R"({"user":{"id":"u-me","display_name":"Ana Lima","email":"ana@acme.test","locale":null},"role":"member",)"
        R"("team":{"id":"team-1","name":"Acme","slug":"acme"},"tasks":[],)"
        R"("current":{"provider":"jira","external_id":"1","external_key":"ENG-42","title":"Ship the checklist",)"
        R"("url":null,"selected_at":"2026-01-01T10:00:00Z","active_seconds":60,"idle_seconds":0},"team_snapshot":[)"
        R"({"user_id":"u-me","display_name":"Ana Lima","email":"ana@acme.test","role":"member","status":"online","current":null},)"
        R"({"user_id":"u-bo","display_name":"Bo Chen","email":"bo@acme.test","role":"member","status":"online","current":null},)"
        R"({"user_id":"u-cy","display_name":"Cy Ortiz","email":"cy@acme.test","role":"member","status":"meeting","current":null}],)"
        R"("activity_today":{"active_seconds":600,"idle_seconds":60}})");
  if (r.method == "POST" || r.method == "PATCH") return HttpReply::json(200, "{}");
  return HttpReply::empty(404);
}

std::vector<ProcessPss> agent_with_both_windows(const XServer& x) {
  ScratchHome home;
  write_file(home.data_dir() / "refresh-token", "ref-1");
  write_file(home.data_dir() / "state.json",
             R"({"team_id":"team-1","device_label":null,"widget_visible":true,"tray_detached":false,"online":true,"locale":null})");
  HttpServer backend(team_backend);
  Probe probe(CORVANE_PROBE_PATH, desktop_env(home.root, backend.base_url(), x.display()));
  ProbeReply widget = probe.wait_js("return document.querySelector('.task-title')?.textContent === 'Ship the checklist'",
                                    60s, "widget-compact");
  if (!widget.ok) throw std::runtime_error("the widget did not show its task: " + widget.line + "\n" + probe.stderr_text());
  ProbeReply shown = probe.eval("await window.__corvane.post({op: 'window.show'}); return true", "tray");
  ProbeReply tray = probe.wait_js("return document.querySelector('main')?.dataset.route === 'tray'", 60s);
  if (!shown.ok || !tray.ok) throw std::runtime_error("the tray did not show: " + shown.line + tray.line);
  pid_t agent = probe.agent_pid();
  if (agent == 0) throw std::runtime_error("the agent process was not found");
  return settled(agent, "both");
}

std::vector<ProcessPss> agent_figures(const XServer& x) {
  ScratchHome home;
  HttpServer backend;  // every request answered 404: signed out, nothing to fetch
  Probe probe(CORVANE_PROBE_PATH, desktop_env(home.root, backend.base_url(), x.display()));
  ProbeReply loaded = probe.wait_js("return document.querySelector('main')?.dataset.route === 'tray'", 60s);
  if (!loaded.ok) throw std::runtime_error("the tray page did not load: " + loaded.line + "\n" + probe.stderr_text());
  pid_t agent = probe.agent_pid();
  if (agent == 0) throw std::runtime_error("the agent process was not found");
  return settled(agent, "tray");
}

std::vector<ProcessPss> floor_figures(const XServer& x, const char* windows = "1") {
  ScratchHome home;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ProcessGroup page;
  bool started = page.start({"dbus-run-session", "--config-file=" + test_bus_config(), "--", CORVANE_TRIVIAL_PAGE_PATH, home.data_dir().string(), windows},
                            desktop_env(home.root, "http://127.0.0.1:9", x.display()), {}, -1, out[1]);
  ::close(out[1]);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (started && got.find("loaded\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (got.find("loaded\n") == std::string::npos)
    throw std::runtime_error("the trivial page did not load: " + page.stderr_text());
  pid_t root = find_child(page.pid(), "trivial_page");
  if (root == 0) throw std::runtime_error("the trivial page's process was not found");
  return settled(root, windows[0] == '1' ? "floor" : "floor2");
}

}  // namespace

int main() {
  try {
    XServer x;
    std::vector<ProcessPss> agent = agent_figures(x);
    std::vector<ProcessPss> floor = floor_figures(x);
    print("agent with tray loaded", agent);
    print("trivial page (floor)", floor);
    std::printf("ratio agent/floor: %.2f\n", static_cast<double>(total(agent)) / static_cast<double>(total(floor)));
    std::vector<ProcessPss> both = agent_with_both_windows(x);
    std::vector<ProcessPss> floor2 = floor_figures(x, "2");
    print("agent signed in, tray and widget loaded", both);
    print("two trivial windows, one web process (floor)", floor2);
    std::printf("ratio agent with both windows / two-window floor: %.2f\n",
                static_cast<double>(total(both)) / static_cast<double>(total(floor2)));
    std::printf("ratio agent with both windows / one-window floor: %.2f\n",
                static_cast<double>(total(both)) / static_cast<double>(total(floor)));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    return 1;
  }
}
