// What the presence loop costs on disk and in the audit log: one whole
// periodic beat against a local backend, the hourly count on logs of one
// day, one month and one year, and the one-time build of the kept hourly
// counts when a log written before them is first opened.
//
// Run a Release build: `build-release/audit_bench`. The CPU column is the
// calling thread's user and kernel time, so a disk sync shows up there (and
// its wait in the Time column); the local backend's own work is not counted.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "audit.hpp"
#include "heartbeat.hpp"
#include "support/presence_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace heartbeat = corvane::heartbeat;

// ---------------------------------------------------------------------------
// One periodic beat: token from the cache, sampling, counting, the body, the
// request to a local backend and the "heartbeat_sent" row.
//
// `beats_total` counts the beats of every run in the process (the warm-up
// runs included), to divide the totals of `strace -f -c` by.

std::int64_t beats_total = 0;

void BM_BeatEndToEnd(benchmark::State& bench) {
  corvane::testing::PresenceAgent agent;
  agent.sign_in();
  agent.state->device.lock()->online = true;
  agent.app->set_idle_seconds(12);
  agent.app->set_frontmost("Microsoft Teams (work or school) - Meeting");

  for (auto _ : bench) {
    heartbeat::TickAccount tick;
    auto beat = heartbeat::beat_once(*agent.state, tick);
    if (!beat) {
      bench.SkipWithError(beat.error().debug().c_str());
      break;
    }
    ++beats_total;
  }
  bench.counters["beats_total"] = static_cast<double>(beats_total);
}
BENCHMARK(BM_BeatEndToEnd)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// ---------------------------------------------------------------------------
// The hourly count on a generated log: a "heartbeat_sent" every 20 seconds
// (4,320 a day, 1.58 M in a year), in time order as the agent writes them.

enum Profile : int {
  kBeatsOnly = 0,     // one group per hour: the most hours to read for 200 groups
  kSeveralKinds = 1,  // beats plus the other kinds an ordinary day brings
};

// A small fixed generator, so every run counts the same log.
struct Lcg {
  std::uint64_t s = 0x2545F4914F6CDD1DULL;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
  bool chance(unsigned percent) { return next() % 100 < percent; }
};

std::string stamp(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct GeneratedLog {
  fs::path dir;
  fs::path path;
  std::int64_t rows = 0;
  ~GeneratedLog() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// `old_log`: the table and index alone, as builds before the kept counts
// wrote them; otherwise the agent's own open creates the file, and the rows
// are counted as they are written.
std::unique_ptr<GeneratedLog> generate(int days, Profile profile, bool old_log = false) {
  auto log = std::make_unique<GeneratedLog>();
  std::string tmpl = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  log->dir = tmpl;
  log->path = log->dir / "audit.sqlite";
  if (!old_log && !corvane::AuditLog::open(log->path)) throw std::runtime_error("open");

  sqlite3* db = nullptr;
  if (sqlite3_open(log->path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open raw");
  if (old_log)
    exec(db,
         "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL,"
         " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
         " CREATE INDEX events_at_idx ON events(created_at);");
  exec(db, "PRAGMA synchronous=OFF; BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(event_type, created_at) VALUES(?1, ?2)", -1, &ins, nullptr);
  auto add = [&](const std::string& kind, std::int64_t at) {
    std::string text = stamp(at);
    sqlite3_bind_text(ins, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(ins);
    ++log->rows;
  };

  // Ends at 2025-06-30 23:59:40 UTC.
  const std::int64_t end = 1751327980;
  const std::int64_t start = end - std::int64_t{days} * 86400 + 20;
  // The other kinds, each in a share of the hours.
  const std::pair<const char*, unsigned> others[] = {
      {"task_selected", 40},       {"task_done", 25},          {"task_cleared", 15},
      {"paused_task_resumed", 10}, {"heartbeat_failed", 8},    {"refresh_transient_error", 8},
      {"away_time_kept", 5},       {"keychain_readback_ok", 3},
  };
  Lcg rng;
  for (std::int64_t at = start; at <= end; at += 20) {
    if (profile == kSeveralKinds && at % 3600 == 1780) {
      for (const auto& [kind, percent] : others)
        if (rng.chance(percent)) add(kind, at + 1);
      if (rng.chance(4)) add("resume_after_gap:" + std::to_string(61 + rng.next() % 5000) + "s", at + 2);
    }
    add("heartbeat_sent", at);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  sqlite3_close(db);
  return log;
}

const GeneratedLog& cached_log(int days, Profile profile) {
  static std::map<std::pair<int, int>, std::unique_ptr<GeneratedLog>> logs;
  auto& slot = logs[{days, profile}];
  if (!slot) slot = generate(days, profile);
  return *slot;
}

void BM_HourlyCount(benchmark::State& bench) {
  const int days = static_cast<int>(bench.range(0));
  const auto profile = static_cast<Profile>(bench.range(1));
  const GeneratedLog& generated = cached_log(days, profile);
  auto log = corvane::AuditLog::open(generated.path);
  if (!log) {
    bench.SkipWithError(log.error().debug().c_str());
    return;
  }
  std::size_t groups = 0;
  for (auto _ : bench) {
    auto rows = log->hourly_summaries();
    if (!rows) {
      bench.SkipWithError(rows.error().debug().c_str());
      return;
    }
    groups = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  bench.counters["rows"] = static_cast<double>(generated.rows);
  bench.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_HourlyCount)
    ->ArgNames({"days", "profile"})
    ->ArgsProduct({{1, 30, 365}, {kBeatsOnly, kSeveralKinds}})
    ->Unit(benchmark::kMillisecond);

// The first open of a year's log from before the kept counts: one grouped
// count over every row, in the open's write transaction. Each run opens a
// fresh copy of the file.
void BM_BuildCountsAtFirstOpen(benchmark::State& bench) {
  const int days = static_cast<int>(bench.range(0));
  static std::map<int, std::unique_ptr<GeneratedLog>> logs;
  auto& old = logs[days];
  if (!old) old = generate(days, kSeveralKinds, true);
  const fs::path copy = old->dir / "copy.sqlite";
  for (auto _ : bench) {
    bench.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(old->path, copy);
    bench.ResumeTiming();
    auto log = corvane::AuditLog::open(copy);
    if (!log) {
      bench.SkipWithError(log.error().debug().c_str());
      return;
    }
    benchmark::DoNotOptimize(log);
  }
  bench.counters["rows"] = static_cast<double>(old->rows);
}
BENCHMARK(BM_BuildCountsAtFirstOpen)->ArgName("days")->Arg(365)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
