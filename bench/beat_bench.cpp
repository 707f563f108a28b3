// The periodic beat, twice: its local work in a hot loop, without the network
// (sampling the idle time and the frontmost application's category, counting
// the interval under the activity lock, building and writing the body), and
// the beat as the running agent pays for it: corvane-cmd signed in against a
// local backend with nothing else to do, one beat every 20 s, cold each
// time. There the figure is the CPU time of the whole driver process (every
// thread, from /proc) from one beat's answer to the next, so whatever else
// wakes it in between counts too. `--benchmark_filter=AsItRuns` runs that
// alone (about two minutes).

#include <benchmark/benchmark.h>

#include <chrono>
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
  corvane::testing::DriverProcess cmd(CORVANE_CMD_PATH, {{"HOME", home.root.string()},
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
  cb::TreeSampler cpu(cmd.pid());
  cpu.sample();
  for (auto _ : bench) {
    cpu.mark();
    std::size_t seen = beats();
    if (!corvane::testing::wait_until([&] { return beats() > seen; }, 30s)) {
      bench.SkipWithError("the next beat did not come");
      return;
    }
    std::this_thread::sleep_for(500ms);  // its answer read and the thread asleep again
    cpu.sample();
    double s = 0;
    for (const auto& f : cpu.since_mark()) s += f.cpu_s;
    bench.SetIterationTime(s);
  }
}
BENCHMARK(BM_BeatAsItRuns)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
