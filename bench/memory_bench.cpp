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
//      process, the floor of 3;
//   5. bench/pages_host: the same real pages in the same two windows behind
//      a fake bridge, with the pages' crash library injected as the agent
//      does, and once more without it: the floor of 3 that has everything
//      but our native side (the ratio of 3 to each is printed).
// For each it sums the proportional set size (Pss in /proc/PID/smaps_rollup)
// of the process and every process it spawned (WebKitWebProcess,
// WebKitNetworkProcess and whatever else descends from it) once the total
// has settled, and prints both totals, per process, and their ratio.
// Proportional sizes share a library's pages among every process that maps
// it, so run it with no other WebKit program on the machine: beside another
// benchmark's agent, every figure here came out at about half. Measure the
// normal build: a sanitizer build measures the sanitizer. With
// CORVANE_BENCH_SMAPS=DIR each process's /proc/PID/smaps is kept in DIR at
// the moment of its figure, to see which mappings make the difference.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::bench;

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

std::vector<ProcessPss> settled(pid_t root, const char* title) {
  std::vector<ProcessPss> last = settled_pss(root);
  keep_smaps(title, last);
  return last;
}

void print(const char* title, const std::vector<ProcessPss>& ps) { print_pss(title, ps); }

std::vector<ProcessPss> agent_with_both_windows(const XServer& x) {
  ScratchHome home;
  store_signed_in(home.data_dir(), true);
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
  std::filesystem::create_directories(home.data_dir());
  FloorProgram page(CORVANE_TRIVIAL_PAGE_PATH, home.data_dir(), {windows}, x.display());
  return settled(page.pid(), windows[0] == '1' ? "floor" : "floor2");
}

// The real pages behind the fake bridge, both windows shown as in 3.
std::vector<ProcessPss> pages_figures(const XServer& x, bool crash) {
  ScratchHome home;
  std::filesystem::create_directories(home.data_dir());
  // No realtime service: the channel's failed connects are the pages' own.
  FloorProgram pages(CORVANE_PAGES_HOST_PATH, home.data_dir(), pages_host_args(home.root, "http://127.0.0.1:9", crash),
                     x.display());
  if (pages.command("show widget") != "ok" || pages.command("show tray") != "ok")
    throw std::runtime_error("pages_host did not show its windows");
  return settled(pages.pid(), crash ? "pages" : "pages-nocrash");
}

}  // namespace

int main() {
  try {
    XServer x;
    std::vector<ProcessPss> agent = agent_figures(x);
    std::vector<ProcessPss> floor = floor_figures(x);
    print("agent with tray loaded", agent);
    print("trivial page (floor)", floor);
    std::printf("ratio agent/floor: %.2f\n", static_cast<double>(total_kib(agent)) / static_cast<double>(total_kib(floor)));
    std::vector<ProcessPss> both = agent_with_both_windows(x);
    std::vector<ProcessPss> floor2 = floor_figures(x, "2");
    print("agent signed in, tray and widget loaded", both);
    print("two trivial windows, one web process (floor)", floor2);
    std::printf("ratio agent with both windows / two-window floor: %.2f\n",
                static_cast<double>(total_kib(both)) / static_cast<double>(total_kib(floor2)));
    std::printf("ratio agent with both windows / one-window floor: %.2f\n",
                static_cast<double>(total_kib(both)) / static_cast<double>(total_kib(floor)));
    std::vector<ProcessPss> pages = pages_figures(x, true);
    std::vector<ProcessPss> bare = pages_figures(x, false);
    print("the same pages behind a fake bridge, with the crash library (floor)", pages);
    print("the same pages behind a fake bridge, without the crash library", bare);
    std::printf("ratio agent with both windows / real-pages floor: %.3f\n",
                static_cast<double>(total_kib(both)) / static_cast<double>(total_kib(pages)));
    std::printf("ratio agent with both windows / real-pages floor without the crash library: %.3f\n",
                static_cast<double>(total_kib(both)) / static_cast<double>(total_kib(bare)));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    return 1;
  }
}
