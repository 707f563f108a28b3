// The periodic beat, twice: its local work in a hot loop, without the network
// (sampling the idle time and the frontmost application's category, counting
// the interval under the activity lock, building and writing the body), and
// the beat as the running agent pays for it: corvane-cmd signed in against a
// local backend with nothing else to do, one beat every 20 s, cold each
// time. There the figure is the CPU time of the whole driver process (every
// thread, from /proc) from one beat's answer to the next, so whatever else
// wakes it in between counts too. `--benchmark_filter=AsItRuns` runs that
// alone (about three minutes).
//
// Beside it runs the floor: a child of the benchmark that only sleeps as a
// beat does, 20 s and then a few milliseconds (the wait for the answer),
// measured the same way over the same interval. On a virtual machine a sleep
// and its wake-up alone can cost a few hundred microseconds of CPU, more
// under load; the floor shows how much of the beat's figure is that.
// BEAT_BENCH_CMD=PATH runs another build of corvane-cmd instead, so two builds
// can be measured side by side.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "support/driver_process.hpp"

#include "categorize.hpp"
#include "heartbeat.hpp"
#include "platform/headless/headless.hpp"
#include "record.hpp"
#include "state.hpp"

namespace {

namespace heartbeat = corvane::heartbeat;

void BM_BeatLocalWork(benchmark::State& bench) {
  auto app = std::make_shared<corvane::HeadlessApp>();
  app->set_idle_seconds(12);
  // A name that walks most of the table before it matches.
  app->set_frontmost("Microsoft Teams (work or school) - Meeting");
  corvane::Guarded<corvane::ActivityTracker> activity;
  activity.lock()->task_present = true;
  heartbeat::PresenceCopy presence{"3f2c1a9e-team", "away", "lunch"};

  for (auto _ : bench) {
    std::uint32_t idle = heartbeat::sample_idle_seconds(*app);
    std::string category = corvane::categorize::current_category(*app);
    heartbeat::IntervalCount interval;
    std::uint32_t active = 0;
    std::uint32_t idle_total = 0;
    {
      auto a = activity.lock();
      interval = heartbeat::count_interval(*a, idle);
      active = a->active_seconds;
      idle_total = a->idle_seconds;
    }
    corvane::Heartbeat body =
        heartbeat::periodic_body(presence, idle, active, idle_total, interval, std::move(category), true);
    std::string json = corvane::json::to_json(body);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_BeatLocalWork);

// The floor's child: sleeps like a beat until killed. Only system calls, so
// it is safe in the child of a threaded process. The first wake-up comes
// half a period in, so that each 20 s window between two beats holds one.
[[noreturn]] void sleep_like_a_beat() {
  for (bool first = true;; first = false) {
    timespec period{first ? 10 : 20, 0};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
    timespec answer{0, 2'000'000};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &answer, nullptr);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_BeatAsItRuns(benchmark::State& bench) {
  using namespace std::chrono_literals;
  namespace cb = corvane::bench;
  cb::ScratchHome home;
  cb::store_signed_in(home.data_dir(), false);
  cb::HttpServer backend(cb::team_backend);
  auto beats = [&] {
    std::size_t n = 0;
    for (const auto& r : backend.requests())
      if (r.path == "/api/agent/heartbeat") ++n;
    return n;
  };
  const char* other = std::getenv("BEAT_BENCH_CMD");
  corvane::testing::DriverProcess cmd(other != nullptr ? other : CORVANE_CMD_PATH, {{"HOME", home.root.string()},
                                                         {"XDG_DATA_HOME", std::nullopt},
                                                         {"CORVANE_API_URL", backend.base_url()},
                                                         {"CORVANE_LOG", "error"}});
  // The first beat goes at once, with the session's refresh; the figures start after it.
  cmd.send(R"({"do":"spawn_presence"})");
  if (!cmd.running() || !corvane::testing::wait_until([&] { return beats() >= 1; }, 30s)) {
    bench.SkipWithError("the driver sent no beat");
    return;
  }
  std::this_thread::sleep_for(1s);
  pid_t floor_pid = ::fork();
  if (floor_pid == 0) sleep_like_a_beat();
  cb::TreeSampler cpu(cmd.pid());
  // Without a child (no process could be made) the floor reads 0.
  cb::TreeSampler floor(floor_pid > 0 ? floor_pid : 0);
  cpu.sample();
  if (floor_pid > 0) floor.sample();
  std::vector<double> beat_us, floor_us, wakeups;
  for (auto _ : bench) {
    cpu.mark();
    floor.mark();
    std::size_t seen = beats();
    if (!corvane::testing::wait_until([&] { return beats() > seen; }, 30s)) {
      bench.SkipWithError("the next beat did not come");
      break;
    }
    std::this_thread::sleep_for(500ms);  // its answer read and the thread asleep again
    cpu.sample();
    if (floor_pid > 0) floor.sample();
    double s = 0;
    long woke = 0;
    for (const auto& f : cpu.since_mark()) {
      s += f.cpu_s;
      woke += f.wakeups;
    }
    double f_s = 0;
    for (const auto& f : floor.since_mark()) f_s += f.cpu_s;
    beat_us.push_back(s * 1e6);
    floor_us.push_back(f_s * 1e6);
    wakeups.push_back(static_cast<double>(woke));
    bench.SetIterationTime(s);
  }
  if (floor_pid > 0) {
    ::kill(floor_pid, SIGKILL);
    ::waitpid(floor_pid, nullptr, 0);
  }
  if (beat_us.empty()) return;
  auto [lo, hi] = std::minmax_element(beat_us.begin(), beat_us.end());
  bench.counters["median_us"] = median(beat_us);
  bench.counters["min_us"] = *lo;
  bench.counters["max_us"] = *hi;
  bench.counters["floor_us"] = median(floor_us);
  bench.counters["wakeups"] = median(wakeups);
  std::string each;
  for (std::size_t i = 0; i < beat_us.size(); ++i)
    each += (i ? " " : "") + std::to_string(static_cast<long>(beat_us[i])) + "/" +
            std::to_string(static_cast<long>(floor_us[i]));
  bench.SetLabel("beat/floor us: " + each);
}
BENCHMARK(BM_BeatAsItRuns)->UseManualTime()->Iterations(8)->Unit(benchmark::kMicrosecond);

}  // namespace
