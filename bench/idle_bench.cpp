// What the agent costs while it waits, against the same pages with no native
// side and against two empty pages, all three side by side in one run.
//
// Run by hand, after a build that includes the desktop shell:
//
//   cmake --build build --target idle_bench && build/idle_bench [SECONDS] [hidden|widget|popover|both|locked...]
//   build/idle_bench --soak MINUTES [--every MS] [--hidden] [--ignored] [--titles N] [--words] [--presence-only]
//   build/idle_bench --shots DIR
//
// On a private Xvfb it starts, each in dbus-run-session with a scratch HOME:
//   - the agent (the probe build) signed in against a small local backend,
//     its pages' realtime channel on a fake realtime service of its own,
//     the widget opened at start;
//   - bench/pages_host: the popover's and the widget's real pages in the same
//     two windows behind a fake bridge, their channel on a second fake
//     service;
//   - bench/trivial_page 2: two empty pages in one web process (always shown);
//   - for the widget's state only, bench/trivial_page dot: a window of the
//     widget's size with a page of one dot that blinks as the live dot does
//     and nothing else, what this engine charges for the blink itself.
// For each state ("both hidden", "widget shown", "popover shown") it sets
// the windows of the agent and of pages_host alike, lets them settle, and
// measures over SECONDS (default 120) the CPU time and the wake-ups
// (voluntary context switches) of every process in each tree (threads read
// from /proc every second), and the requests: the backend's by method and
// path, the frames each realtime service received by event, and pages_host's
// bridge calls by page and name. One summary line per state with the ratios,
// then the detail, and what each of the agent's pages takes its visibility to
// be. States named on the command line are the only ones measured; "both"
// (widget and popover shown together) and "locked" (the widget shown behind
// the X server's screen saver, as behind a lock screen; pages_host does not
// watch the screen, so it shows what the pages cost without that watch) only
// when named.
//
// --soak: both widgets shown, a broadcast every MS (default 500) to both
// channels, for MINUTES; every 30 s the private memory (Private_Clean +
// Private_Dirty) of each web process, then the growth's slope over the first half and the last half.
// Beside each figure: the agent's pages' elements, running animations and
// performance entries (tray, widget), and the sockets the last broadcast
// reached on each service, so a page that keeps nodes or a reference whose
// channel went quiet shows. --hidden keeps both windows hidden (nothing
// paints); --ignored sends every broadcast for someone outside the team, which
// the pages drop unseen: the growth that remains is the socket's, not the
// pages'. Every third broadcast is a task change with a task and title never
// seen before ("Task 123", a new number each time); --words makes each new
// title of six words from a list of 64 instead, as a team's titles share
// their words; --titles N takes them from N tasks in turn, as a real team's
// day repeats its tasks, and --presence-only sends no task changes. The
// engine keeps the line breaks of every distinct text it lays out, until
// that cache reaches its cap (about 30,000 titles of six words), and the
// width of every distinct short word: new titles grow the web process until
// that cap, and new numbers go on growing it.
// --shots: pictures of the agent's popover and widget as measured, in both
// locales, into DIR.
// Pin the run with taskset on a shared machine, and measure the normal build.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "json.hpp"
#include "support/realtime_fake.hpp"
#include "support/x_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::bench;
using corvane::testing::RealtimeFake;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTopic = "realtime:team:team-1";
constexpr const char* kRealtimeEvents[] = {"phx_join", "heartbeat", "presence", "access_token", "phx_leave"};

struct Scene {
  XServer x;
  ScratchHome agent_home;
  HttpServer backend{team_backend};
  RealtimeFake agent_rt{CORVANE_SOURCE_DIR "/tests/support/realtime_fake.mjs"};
  RealtimeFake pages_rt{CORVANE_SOURCE_DIR "/tests/support/realtime_fake.mjs"};
  std::optional<Probe> probe;
  pid_t agent = 0;
  ScratchHome pages_home;
  std::optional<FloorProgram> pages;
  ScratchHome empty_home;
  std::optional<FloorProgram> empty;

  Scene() {
    store_signed_in(agent_home.data_dir(), true);
    EnvOverlay env = desktop_env(agent_home.root, backend.base_url(), x.display());
    env["CORVANE_SUPABASE_URL"] = agent_rt.url();
    env["CORVANE_SUPABASE_ANON_KEY"] = "anon-bench";
    env["CORVANE_LOG"] = "error";
    probe.emplace(CORVANE_PROBE_PATH, env);
    ProbeReply widget = probe->wait_js(
        "return document.querySelector('.task-title')?.textContent === 'Ship the checklist'", 60s, "widget-compact");
    ProbeReply tray = probe->wait_js("return !!document.querySelector('[data-panel=signed-in]')", 60s, "tray");
    if (!widget.ok || !tray.ok)
      throw std::runtime_error("the agent's pages did not show the snapshot: " + widget.line + tray.line + "\n" +
                               probe->stderr_text());
    if (!agent_rt.wait_frame("phx_join")) throw std::runtime_error("the agent's pages did not join their channel");
    agent = probe->agent_pid();
    if (agent == 0) throw std::runtime_error("the agent process was not found");

    std::filesystem::create_directories(pages_home.data_dir());
    pages.emplace(CORVANE_PAGES_HOST_PATH, pages_home.data_dir(),
                  pages_host_args(pages_home.root, pages_rt.url(), true), x.display());
    if (!pages_rt.wait_frame("phx_join")) throw std::runtime_error("pages_host did not join its channel");
    std::filesystem::create_directories(empty_home.data_dir());
    empty.emplace(CORVANE_TRIVIAL_PAGE_PATH, empty_home.data_dir(), std::vector<std::string>{"2"}, x.display());
  }

  // Shows or hides a window of the agent and of pages_host alike.
  void set(const char* label, bool shown) {
    std::string js = std::string("await window.__corvane.post({op: 'window.") + (shown ? "show" : "hide") +
                     "'}); return true";
    ProbeReply r = probe->eval(js, label);
    if (!r.ok) throw std::runtime_error(std::string("the agent's ") + label + " did not answer: " + r.line);
    std::string answer = pages->command(std::string(shown ? "show " : "hide ") + label);
    if (answer != "ok") throw std::runtime_error(std::string("pages_host refused ") + label + ": " + answer);
  }

  // What each of the agent's pages believes: a hidden window's page must be
  // hidden to its own timers.
  std::string page_visibility() {
    std::string out;
    for (const char* label : {"tray", "widget-compact"}) {
      ProbeReply r = probe->eval("return document.visibilityState", label);
      out += std::string(out.empty() ? "" : ", ") + label + " " +
             (r.ok && r.value.is_string() ? r.value.string : std::string("?"));
    }
    return out;
  }

  bool agent_shows(const char* label) {
    ProbeReply r = probe->win(label);
    const corvane::json::Value* v = r.ok ? r.value.find("visible") : nullptr;
    return v != nullptr && v->boolean;
  }
};

using Counts = std::map<std::string, long>;

Counts backend_counts(const HttpServer& backend) {
  Counts out;
  for (const RecordedRequest& r : backend.requests()) ++out[r.method + " " + r.path];
  return out;
}

Counts frame_counts(const RealtimeFake& rt) {
  Counts out;
  for (const char* e : kRealtimeEvents)
    if (long n = static_cast<long>(rt.frames(e).size()); n > 0) out[std::string("ws ") + e] = n;
  return out;
}

Counts bridge_counts(FloorProgram& pages) {
  Counts out;
  std::string line = pages.command("calls");
  if (!line.starts_with("calls ")) return out;
  auto v = corvane::json::parse(std::string_view(line).substr(6));
  if (!v) return out;
  for (const auto& view : v->members)
    for (const auto& call : view.value.members)
      out[view.key + ":" + call.key] += static_cast<long>(call.value.number.type == corvane::json::Number::Type::F64
                                             ? call.value.number.f
                                             : static_cast<double>(call.value.number.u));
  return out;
}

std::string difference(const Counts& before, const Counts& after) {
  std::string out;
  for (const auto& [key, n] : after) {
    auto b = before.find(key);
    long d = n - (b == before.end() ? 0 : b->second);
    if (d == 0) continue;
    if (!out.empty()) out += ", ";
    out += key + " " + std::to_string(d);
  }
  return out.empty() ? "none" : out;
}

struct Total {
  double cpu_s = 0;
  long wakeups = 0;
};

Total sum(const std::vector<TreeSampler::Figures>& fs) {
  Total t;
  for (const auto& f : fs) {
    t.cpu_s += f.cpu_s;
    t.wakeups += f.wakeups;
  }
  return t;
}

std::string per_process(const std::vector<TreeSampler::Figures>& fs, double seconds) {
  std::string out;
  char buf[160];
  for (const auto& f : fs) {
    if (f.name.rfind("dbus", 0) == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.3f%% %.1f/s", out.empty() ? "" : ", ", f.name.c_str(),
                  100.0 * f.cpu_s / seconds, static_cast<double>(f.wakeups) / seconds);
    out += buf;
  }
  return out;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// `dot`, when given, is measured beside the rest: the widget's blink alone.
void measure_state(Scene& s, const char* state, std::chrono::seconds window, FloorProgram* dot = nullptr) {
  std::this_thread::sleep_for(5s);  // the windows' own settling: maps, first paints, size changes
  TreeSampler agent(s.agent), pages(s.pages->pid()), empty(s.empty->pid());
  std::optional<TreeSampler> blink;
  if (dot != nullptr) blink.emplace(dot->pid());
  std::vector<TreeSampler*> samplers{&agent, &pages, &empty};
  if (blink) samplers.push_back(&*blink);
  for (TreeSampler* t : samplers) {
    t->sample();
    t->mark();
  }
  Counts req0 = backend_counts(s.backend), ws0 = frame_counts(s.agent_rt), pws0 = frame_counts(s.pages_rt),
         calls0 = bridge_counts(*s.pages);
  const auto start = Clock::now();
  while (Clock::now() - start < window) {
    std::this_thread::sleep_for(1s);
    for (TreeSampler* t : samplers) t->sample();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Counts req1 = backend_counts(s.backend), ws1 = frame_counts(s.agent_rt), pws1 = frame_counts(s.pages_rt),
         calls1 = bridge_counts(*s.pages);
  auto fa = agent.since_mark(), fp = pages.since_mark(), fe = empty.since_mark();
  Total a = sum(fa), p = sum(fp), e = sum(fe);
  std::printf(
      "%-14s agent %.3f%% %.1f/s | same pages %.3f%% %.1f/s | empty pages %.3f%% %.1f/s | agent/pages cpu %.2fx "
      "wake-ups %.2fx | agent/empty cpu %.2fx wake-ups %.2fx  (%.0f s)\n",
      state, 100 * a.cpu_s / secs, a.wakeups / secs, 100 * p.cpu_s / secs, p.wakeups / secs, 100 * e.cpu_s / secs,
      e.wakeups / secs, ratio(a.cpu_s, p.cpu_s), ratio(a.wakeups, p.wakeups), ratio(a.cpu_s, e.cpu_s),
      ratio(a.wakeups, e.wakeups), secs);
  std::printf("    agent:       %s\n", per_process(fa, secs).c_str());
  std::printf("    same pages:  %s\n", per_process(fp, secs).c_str());
  std::printf("    empty pages: %s\n", per_process(fe, secs).c_str());
  if (blink) {
    auto fd = blink->since_mark();
    Total d = sum(fd);
    std::printf("    the blink alone (one dot, full and dim every 800 ms, nothing else): %.3f%% %.1f/s: %s\n",
                100 * d.cpu_s / secs, d.wakeups / secs, per_process(fd, secs).c_str());
  }
  std::printf("    agent requests: %s; %s\n", difference(req0, req1).c_str(), difference(ws0, ws1).c_str());
  std::printf("    same pages' requests: %s; %s\n", difference(calls0, calls1).c_str(), difference(pws0, pws1).c_str());
  std::printf("    agent pages' visibility: %s\n", s.page_visibility().c_str());
  std::fflush(stdout);
}

long web_process_kib(pid_t root) {
  long kib = 0;
  for (pid_t p : descendants(root))
    if (process_name(p).starts_with("WebKitWebProces")) kib += std::max(0L, private_kib(p));
  return kib;
}

// Least-squares slope in KiB per minute.
double slope(const std::vector<std::pair<double, long>>& pts) {
  if (pts.size() < 2) return 0;
  double n = static_cast<double>(pts.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : pts) {
    sx += x;
    sy += static_cast<double>(y);
    sxx += x * x;
    sxy += x * static_cast<double>(y);
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// "elements/animations/entries" of one of the agent's pages.
std::string page_counts(Scene& s, const char* label) {
  ProbeReply r = s.probe->eval(
      "return [document.getElementsByTagName('*').length, document.getAnimations().length, "
      "performance.getEntries().length].join('/')",
      label);
  return r.ok && r.value.is_string() ? r.value.string : "?";
}

struct SoakOptions {
  int minutes = 0;
  int every_ms = 500;
  bool hidden = false;
  bool ignored = false;
  long titles = 0;  // tasks the task changes take in turn; 0: a new one each time
  bool words = false;  // new titles made of a few known words, not of a new number
  bool presence_only = false;
};

// Task `n`'s title: six words of a team's vocabulary, a different six for
// every n below 64^6. The odd multiplier permutes the numbers modulo 2^36, so
// neighbouring tasks differ in their first words too.
std::string worded_title(long n) {
  static constexpr const char* kWords[64] = {
      "add",     "fix",      "move",    "drop",    "check",   "review",  "ship",    "draft",   "login",   "signup",
      "billing", "invoice",  "export",  "import",  "report",  "search",  "filter",  "cache",   "queue",   "retry",
      "timeout", "error",    "banner",  "button",  "modal",   "form",    "table",   "chart",   "email",   "webhook",
      "token",   "session",  "profile", "avatar",  "upload",  "download", "sync",   "backup",  "restore", "audit",
      "log",     "metrics",  "alert",   "page",    "mobile",  "desktop", "tablet",  "theme",   "layout",  "spacing",
      "copy",    "locale",   "date",    "time",    "zone",    "budget",  "order",   "cart",    "payment", "refund",
      "shipping", "tracking", "support", "ticket"};
  auto v = static_cast<unsigned long long>(n) * 0x9E3779B1ULL % (1ULL << 36);
  std::string title;
  for (int i = 0; i < 6; ++i, v >>= 6) {
    if (!title.empty()) title += ' ';
    title += kWords[v & 63];
  }
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

void soak(Scene& s, const SoakOptions& o) {
  const int minutes = o.minutes, every_ms = o.every_ms;
  s.set("widget-compact", !o.hidden);
  std::this_thread::sleep_for(5s);
  std::vector<std::pair<double, long>> agent_pts, pages_pts;
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  auto next_sample = start;
  long sent = 0;
  int reached_agent = 0, reached_pages = 0;
  const char* statuses[] = {"online", "focus", "away", "meeting"};
  std::string tasks = o.presence_only ? ", no task changes"
                      : o.titles > 0  ? ", task changes among " + std::to_string(o.titles) + " tasks"
                      : o.words       ? ", a new task in each task change, its title of known words"
                                      : ", a new task in each task change";
  std::printf("soak: %d min, a broadcast every %d ms to each channel%s%s%s\n", minutes, every_ms,
              o.hidden ? ", both windows hidden" : ", both widgets shown",
              o.ignored ? ", all for someone outside the team" : "", o.ignored ? "" : tasks.c_str());
  while (Clock::now() < end) {
    if (Clock::now() >= next_sample) {
      double min = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
      long a = web_process_kib(s.agent), p = web_process_kib(s.pages->pid());
      agent_pts.emplace_back(min, a);
      pages_pts.emplace_back(min, p);
      std::string tray = page_counts(s, "tray"), widget = page_counts(s, "widget-compact");
      std::printf(
          "  %6.1f min  broadcasts %6ld  agent web process %8.1f MiB  same pages' %8.1f MiB (private)  "
          "agent pages %s, %s  reached %d/%d\n",
          min, sent, a / 1024.0, p / 1024.0, tray.c_str(), widget.c_str(), reached_agent, reached_pages);
      std::fflush(stdout);
      next_sample += 30s;
    }
    std::string payload;
    const bool task = sent % 3 == 2 && !o.presence_only;
    const long n = o.titles > 0 ? sent % o.titles : sent;
    if (task) {
      const std::string title = o.words ? worded_title(n) : "Task " + std::to_string(n);
      payload = R"({"user_id":"u-cy","provider":"jira","external_id":")" + std::to_string(n) +
                R"(","external_key":"ENG-)" + std::to_string(n % 1000) + R"(","title":")" + title +
                R"(","url":null,"selected_at":"2026-01-01T10:00:00Z"})";
    } else {
      payload = std::string(R"({"user_id":"u-bo","status":")") + statuses[sent % 4] + R"(","away_reason":"lunch"})";
    }
    const char* event = task ? "task_changed" : "presence_changed";
    if (o.ignored) {
      payload = std::string(R"({"user_id":"u-zz","status":")") + statuses[sent % 4] + R"(","away_reason":"lunch"})";
      event = "presence_changed";
    }
    reached_agent = s.agent_rt.broadcast(kTopic, event, payload);
    reached_pages = s.pages_rt.broadcast(kTopic, event, payload);
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  auto halves = [](const std::vector<std::pair<double, long>>& pts) {
    std::size_t mid = pts.size() / 2;
    std::vector<std::pair<double, long>> first(pts.begin(), pts.begin() + static_cast<long>(mid) + 1);
    std::vector<std::pair<double, long>> last(pts.begin() + static_cast<long>(mid), pts.end());
    return std::pair{slope(first), slope(last)};
  };
  auto [a1, a2] = halves(agent_pts);
  auto [p1, p2] = halves(pages_pts);
  std::printf("soak: %ld broadcasts in %d min; web process growth, first half / last half (KiB/min):\n", sent,
              minutes);
  std::printf("  agent       %8.1f / %8.1f  (last/first %.2f)\n", a1, a2, ratio(a2, a1));
  std::printf("  same pages  %8.1f / %8.1f  (last/first %.2f)\n", p1, p2, ratio(p2, p1));
}

void shots(Scene& s, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  s.set("widget-compact", true);
  s.set("tray", true);
  for (const char* locale : {"en", "pt-BR"}) {
    ProbeReply picked = s.probe->eval(std::string("const l = document.querySelector('.locale-switcher select'); "
                                                  "l.value = ") + json_quoted(locale) +
                                      "; l.dispatchEvent(new Event('change', {bubbles: true})); return true");
    const std::string is_locale = "return document.documentElement.lang === " + json_quoted(locale);
    ProbeReply tray = s.probe->wait_js(is_locale, 30s, "tray");
    if (!picked.ok || !tray.ok) throw std::runtime_error(std::string("the locale did not change: ") + picked.line);
    // The widget follows the popover's pick through the core, at its next refresh.
    if (!s.probe->wait_js(is_locale, 60s, "widget-compact").ok)
      std::printf("note: the widget did not take %s within 60 s\n", locale);
    std::this_thread::sleep_for(1s);
    for (const char* label : {"tray", "widget-compact"}) {
      std::string png = (dir / (std::string(label) + "-" + locale + ".png")).string();
      ProbeReply shot = s.probe->call(std::string(R"({"shot":)") + json_quoted(label) + R"(,"png":)" +
                                      json_quoted(png) + "}");
      if (!shot.ok) throw std::runtime_error("no picture of " + std::string(label) + ": " + shot.line);
      std::printf("%s\n", png.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  SoakOptions soak_options;
  std::string shots_dir;
  std::vector<std::string> only;  // the states to measure; none named: all three
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--soak" && i + 1 < argc) {
      soak_options.minutes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--every" && i + 1 < argc) {
      soak_options.every_ms = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--hidden") {
      soak_options.hidden = true;
    } else if (a == "--ignored") {
      soak_options.ignored = true;
    } else if (a == "--titles" && i + 1 < argc) {
      soak_options.titles = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--words") {
      soak_options.words = true;
    } else if (a == "--presence-only") {
      soak_options.presence_only = true;
    } else if (a == "--shots" && i + 1 < argc) {
      shots_dir = argv[++i];
    } else if (std::atoi(a.c_str()) > 0) {
      seconds = std::atoi(a.c_str());
    } else if (a == "hidden" || a == "widget" || a == "popover" || a == "both" || a == "locked") {
      only.push_back(a);
    } else {
      std::fprintf(stderr, "usage: idle_bench [SECONDS] [hidden|widget|popover|both|locked...] | --soak MINUTES [--every MS] [--hidden] [--ignored] [--titles N] [--words] [--presence-only] | --shots DIR\n");
      return 2;
    }
  }
  try {
    Scene s;
    if (!shots_dir.empty()) {
      shots(s, shots_dir);
      return 0;
    }
    if (soak_options.minutes > 0) {
      soak(s, soak_options);
      return 0;
    }
    const auto window = std::chrono::seconds(seconds);
    auto wanted = [&](const char* state) { return only.empty() || std::ranges::count(only, state) > 0; };
    s.set("widget-compact", false);
    if (wanted("hidden")) measure_state(s, "both hidden", window);
    if (wanted("widget")) {
      s.set("widget-compact", true);
      ScratchHome dot_home;
      std::filesystem::create_directories(dot_home.data_dir());
      FloorProgram dot(CORVANE_TRIVIAL_PAGE_PATH, dot_home.data_dir(), {"dot"}, s.x.display());
      measure_state(s, "widget shown", window, &dot);
      s.set("widget-compact", false);
    }
    if (std::ranges::count(only, "locked") > 0) {
      corvane::testing::XClient client(s.x.display());
      if (!client.connected()) throw std::runtime_error("cannot reach the X server to start its screen saver");
      s.set("widget-compact", true);
      client.force_screen_saver(true);
      measure_state(s, "widget, locked", window);
      client.force_screen_saver(false);
      s.set("widget-compact", false);
    }
    // The agent may hide its popover during a state: say so beside the figures.
    auto measure_with_popover = [&](const char* state) {
      s.set("tray", true);
      measure_state(s, state, window);
      if (!s.agent_shows("tray")) std::printf("note: the agent's popover was hidden before the end of its state\n");
    };
    if (wanted("popover")) measure_with_popover("popover shown");
    if (std::ranges::count(only, "both") > 0) {
      s.set("widget-compact", true);
      measure_with_popover("both shown");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_bench: %s\n", e.what());
    return 1;
  }
}
