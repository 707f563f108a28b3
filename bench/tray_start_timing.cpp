// Cold start to the tray icon and to the popover's first paint, for the
// agent and for the reference: the same pages with no native side
// (bench/pages_host behind the fake bridge, the crash library injected as the
// agent does), both signed out.
//
// Run by hand, after a build that includes the desktop shell:
//
//   cmake --build build --target tray_start_timing && build/tray_start_timing [RUNS [CLICKS]]
//
// Each run starts a fresh Xvfb, a scratch HOME and the probe build of the
// agent (signed out). Under "sni" the test's own watcher owns its name on a
// private session bus before the agent starts, and the time is when the
// watcher receives RegisterStatusNotifierItem. Under "xembed" `trayer` runs
// on the display, and the time is when the probe first reports the icon's
// geometry (polled every 10 ms, so up to that much late). Under "sni" it
// also reads, from the signed-out popover's own page timing, when its
// navigation started, its load event and its first paint came, all after the
// process start, and the first paint after the load event ("after-load").
// The reference runs the same way on its own fresh Xvfb and bus, its popover
// window shown from the start (nothing holds it), and the same points are
// read from its page.
// Then, in each run, the popover is hidden and shown again CLICKS times
// (default 5): the agent's by two clicks on its icon through the watcher,
// the reference's by hiding and showing its window. Each time the time from
// the click (or the show) to the page's first animation frame after it
// became visible is read, that frame's time coming from the page's own
// clock. Prints the minimum, the median and the maximum of each, and the
// medians' ratios. Measure the normal build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/status_notifier.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::testing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct SniRun {
  double icon = -1;
  double nav = -1;         // process start to the popover's navigation start
  double load = -1;        // process start to its load event
  double paint = -1;       // process start to its first paint
  double after_load = -1;  // the page's load event to its first paint
  std::vector<double> shown;  // each click (or show) to the next frame of the visible page
};

// The page's first paint and load event, in its own clock, and that clock's
// origin in wall-clock milliseconds.
constexpr std::string_view kPaintTiming =
    "const p = performance.getEntriesByType('paint'); "
    "const n = performance.getEntriesByType('navigation')[0]; "
    "if (p.length === 0 || !n || !(n.loadEventStart > 0)) return false; "
    "return [Math.min(...p.map(e => e.startTime)), n.loadEventStart, performance.timeOrigin];";

// Armed while the popover is hidden: the page keeps the time of its first
// animation frame once it is visible again, in wall-clock milliseconds (its
// time origin plus its own clock), for kFrameAfterShow to read.
constexpr std::string_view kArmFrameAfterShow =
    "window.__cvFrameAfterShow = 0; "
    "const seen = () => { if (document.visibilityState !== 'visible') return; "
    "document.removeEventListener('visibilitychange', seen); "
    "requestAnimationFrame(() => { window.__cvFrameAfterShow = performance.timeOrigin + performance.now(); }); }; "
    "document.addEventListener('visibilitychange', seen); return true;";
constexpr std::string_view kFrameAfterShow = "return window.__cvFrameAfterShow || false;";
// The page's wall clock can stand a few milliseconds off the system's: its
// offset is read just before each click, from the middle of one round trip.
constexpr std::string_view kPageNow = "return performance.timeOrigin + performance.now();";
constexpr std::string_view kHidden = "return document.visibilityState === 'hidden';";

// A show to its frame, never below 0: the page's offset is known to within
// half a round trip (under a millisecond), so a frame that comes that soon
// can read as slightly before its show.
double since_show(double frame_page_ms, double offset, double shown_wall_ms) {
  return std::max(0.0, frame_page_ms - offset - shown_wall_ms);
}

// Where the watcher's clicks land, as a panel at the top right would report
// them.
constexpr int kClickX = 600, kClickY = 12;

double number(const corvane::json::Value& v) { return std::stod(corvane::json::write(v)); }

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From the page's own clock (first paint, load event, both after its time
// origin, which is the navigation's start in wall-clock milliseconds).
void fill_page_times(SniRun& run, double first_paint, double load_event, double origin, double started_wall) {
  run.nav = origin - started_wall;
  run.load = origin + load_event - started_wall;
  run.paint = origin + first_paint - started_wall;
  run.after_load = first_paint - load_event;
}

SniRun sni_run(HttpServer& server, int clicks) {
  XServer x;
  ScratchHome home;
  SessionBus bus;
  NotifierWatcher watcher(bus.address());
  auto env = desktop_env(home.root, server.base_url(), x.display());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["CORVANE_LOG"] = "error";
  SniRun run;
  auto started = Clock::now();
  double started_wall = wall_ms();
  Probe probe(CORVANE_PROBE_PATH, env);
  if (!watcher.wait_registrations(1)) return run;
  run.icon = ms_since(started, watcher.registrations().front().at);
  ProbeReply t = probe.wait_js(kPaintTiming, kDesktopDeadline);
  if (t.ok && t.value.kind == corvane::json::Kind::Array && t.value.items.size() == 3) {
    auto num = [&](std::size_t i) { return number(t.value.items[i]); };
    fill_page_times(run, num(0), num(1), num(2), started_wall);
  }
  // The signed-out popover is shown at start: the first click hides it.
  for (int c = 0; c < clicks; ++c) {
    if (!watcher.activate(kClickX, kClickY) || !probe.wait_js(kHidden, kDesktopDeadline).ok ||
        !probe.eval(kArmFrameAfterShow).ok)
      break;
    double asked = wall_ms();
    ProbeReply page_now = probe.eval(kPageNow);
    double answered = wall_ms();
    if (!page_now.ok) break;
    double offset = number(page_now.value) - (asked + answered) / 2;
    double clicked = wall_ms();
    if (!watcher.activate(kClickX, kClickY)) break;
    ProbeReply frame = probe.wait_js(kFrameAfterShow, kDesktopDeadline);
    if (!frame.ok) break;
    run.shown.push_back(since_show(number(frame.value), offset, clicked));
  }
  return run;
}

// `body` (a function body, as the probe takes it) in the reference's popover
// page, until it answers something other than false (or nothing, before the
// page is there); its answer as JSON.
std::optional<corvane::json::Value> reference_wait(corvane::bench::FloorProgram& pages, std::string_view body) {
  std::optional<corvane::json::Value> got;
  wait_until(
      [&] {
        std::string reply = pages.command("eval tray (() => { " + std::string(body) + " })()");
        if (reply.starts_with("eval ")) {
          auto v = corvane::json::parse(std::string_view(reply).substr(5));
          if (v && !v->is_null() && !(v->kind == corvane::json::Kind::Bool && !v->boolean)) {
            got = std::move(*v);
            return true;
          }
        }
        std::this_thread::sleep_for(5ms);
        return false;
      },
      kDesktopDeadline);
  return got;
}

// The reference: the same signed-out popover page, no native side.
SniRun reference_run(int clicks) {
  XServer x;
  ScratchHome home;
  SessionBus bus;
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::path table = home.root / "bridge-table.json";
  write_file(table, R"({"is_signed_in":false,"is_online":false,"is_tray_detached":false,"window.scale_factor":1,)"
                    R"("window.outer_position":{"x":0,"y":0}})");
  std::vector<std::string> args{CORVANE_SOURCE_DIR "/src/platform/gtk/bridge_shim.js",
                                CORVANE_SOURCE_DIR "/bench/fake_bridge.js", table.string(), CORVANE_CRASH_SCRIPT_PATH};
  SniRun run;
  double started_wall = wall_ms();
  corvane::bench::FloorProgram pages(
      CORVANE_PAGES_HOST_PATH, home.data_dir(), args, x.display(),
      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"CORVANE_PAGES_HOST_SHOW", "tray"}, {"CORVANE_LOG", "error"}});
  auto t = reference_wait(pages, kPaintTiming);
  if (t && t->kind == corvane::json::Kind::Array && t->items.size() == 3) {
    auto num = [&](std::size_t i) { return number(t->items[i]); };
    fill_page_times(run, num(0), num(1), num(2), started_wall);
  }
  for (int c = 0; c < clicks; ++c) {
    if (pages.command("hide tray") != "ok" || !reference_wait(pages, kHidden) ||
        !reference_wait(pages, kArmFrameAfterShow))
      break;
    double asked = wall_ms();
    auto page_now = reference_wait(pages, kPageNow);
    double answered = wall_ms();
    if (!page_now) break;
    double offset = number(*page_now) - (asked + answered) / 2;
    double shown = wall_ms();
    if (pages.command("show tray") != "ok") break;
    auto frame = reference_wait(pages, kFrameAfterShow);
    if (!frame) break;
    run.shown.push_back(since_show(number(*frame), offset, shown));
  }
  return run;
}

double xembed_run(HttpServer& server) {
  XServer x;
  ScratchHome home;
  ProcessGroup trayer;
  if (!trayer.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
                    {{"DISPLAY", x.display()}}))
    return -1;
  ProcessGroup search;
  if (!search.start({"xdotool", "search", "--sync", "--classname", "trayer"}, {{"DISPLAY", x.display()}}) ||
      search.wait(kDesktopDeadline) != 0)
    return -1;
  auto env = desktop_env(home.root, server.base_url(), x.display());
  env["CORVANE_LOG"] = "error";
  auto started = Clock::now();
  Probe probe(CORVANE_PROBE_PATH, env);
  Clock::time_point embedded{};
  bool ok = wait_until(
      [&] {
        ProbeReply g = probe.call(R"({"tray":"geometry"})");
        if (g.ok && g.value.is_object()) {
          embedded = Clock::now();
          return true;
        }
        std::this_thread::sleep_for(10ms);
        return false;
      },
      kDesktopDeadline);
  return ok ? ms_since(started, embedded) : -1;
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? -1 : ms[ms.size() / 2];
}

void report(const char* name, std::vector<double> ms, const char* each = "runs") {
  std::sort(ms.begin(), ms.end());
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-16s failed\n", name);
    return;
  }
  std::printf("%-16s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu %s)\n", name, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size(), each);
}

struct Series {
  std::vector<double> nav, load, paint, after_load, shown;
  void add(const SniRun& r) {
    nav.push_back(r.nav);
    load.push_back(r.load);
    paint.push_back(r.paint);
    after_load.push_back(r.after_load);
    shown.insert(shown.end(), r.shown.begin(), r.shown.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int clicks = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;
  HttpServer server([](const RecordedRequest&) { return HttpReply::empty(404); });
  std::vector<double> sni, xembed;
  Series agent, reference;
  for (int i = 0; i < runs; ++i) {
    SniRun run = sni_run(server, clicks);
    sni.push_back(run.icon);
    agent.add(run);
    reference.add(reference_run(clicks));
    xembed.push_back(xembed_run(server));
  }
  std::printf("cold start to the tray icon (process start to registered / embedded)\n");
  report("sni", sni);
  report("xembed", xembed);
  std::printf("the signed-out popover (after the process start: navigation start, load event, first paint;\n"
              "the first paint after its load event)\n");
  report("agent nav", agent.nav);
  report("agent load", agent.load);
  report("agent paint", agent.paint);
  report("agent after-load", agent.after_load);
  report("ref nav", reference.nav);
  report("ref load", reference.load);
  report("ref paint", reference.paint);
  report("ref after-load", reference.after_load);
  std::printf("median first paint agent / reference: %.2f\n", median(agent.paint) / median(reference.paint));
  if (clicks == 0) return 0;
  std::printf("the popover shown again (the click on the icon, or the reference's show, to the page's next frame)\n");
  report("agent shown", agent.shown, "shows");
  report("ref shown", reference.shown, "shows");
  std::printf("median frame after a show agent / reference: %.2f\n", median(agent.shown) / median(reference.shown));
}
