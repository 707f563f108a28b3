// Cold start to the tray icon: from the agent's process start to its icon
// registered with a StatusNotifierWatcher, or embedded in an XEmbed tray.
//
// Run by hand, after a build that includes the desktop shell:
//
//   cmake --build build --target tray_start_timing && build/tray_start_timing [RUNS]
//
// Each run starts a fresh Xvfb, a scratch HOME and the probe build of the
// agent (signed out). Under "sni" the test's own watcher owns its name on a
// private session bus before the agent starts, and the time is when the
// watcher receives RegisterStatusNotifierItem. Under "xembed" `trayer` runs
// on the display, and the time is when the probe first reports the icon's
// geometry (polled every 10 ms, so up to that much late). Under "sni" it
// also reads, from the signed-out popover's own page timing, when its first
// paint came: after the process start ("paint") and after the page's load
// event ("after-load"). Prints the minimum, the median and the maximum of
// each. Measure the normal build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  double paint = -1;       // process start to the popover's first paint
  double after_load = -1;  // the page's load event to its first paint
};

// The page's first paint and load event, in its own clock, and that clock's
// origin in wall-clock milliseconds.
constexpr std::string_view kPaintTiming =
    "const p = performance.getEntriesByType('paint'); "
    "const n = performance.getEntriesByType('navigation')[0]; "
    "if (p.length === 0 || !n || !(n.loadEventStart > 0)) return false; "
    "return [Math.min(...p.map(e => e.startTime)), n.loadEventStart, performance.timeOrigin];";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SniRun sni_run(HttpServer& server) {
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
    auto num = [&](std::size_t i) { return std::stod(corvane::json::write(t.value.items[i])); };
    run.paint = num(2) + num(0) - started_wall;
    run.after_load = num(0) - num(1);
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

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-7s failed\n", name);
    return;
  }
  std::printf("%-7s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu runs)\n", name, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  HttpServer server([](const RecordedRequest&) { return HttpReply::empty(404); });
  std::vector<double> sni, xembed, paint, after_load;
  for (int i = 0; i < runs; ++i) {
    SniRun run = sni_run(server);
    sni.push_back(run.icon);
    paint.push_back(run.paint);
    after_load.push_back(run.after_load);
    xembed.push_back(xembed_run(server));
  }
  std::printf("cold start to the tray icon (process start to registered / embedded)\n");
  report("sni", sni);
  report("xembed", xembed);
  std::printf("the signed-out popover's first paint (after the process start / after its load event)\n");
  report("paint", paint);
  report("after-load", after_load);
}
