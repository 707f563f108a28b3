// One periodic beat's local work, without the network: sampling the idle time
// and the frontmost application's category, counting the interval under the
// activity lock, and building and writing the heartbeat body.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

}  // namespace
