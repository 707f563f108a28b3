#include "runtime.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using corvane::rt::Clock;
using corvane::rt::Interval;

TEST(Runtime, BlockedTasksDoNotKeepOthersFromStarting) {
  // Every task waits until all of them run at once: a fixed-size pool smaller
  // than the count would hang here.
  constexpr int kTasks = 24;
  std::latch all_running(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(corvane::rt::spawn([&] {
      all_running.arrive_and_wait();
      done.fetch_add(1);
    }));
  for (int i = 0; i < 500 && done.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kTasks);
}

TEST(Runtime, BlockOnAnswersTheTaskResult) {
  auto tid = corvane::rt::block_on([] { return std::this_thread::get_id(); });
  EXPECT_NE(tid, std::this_thread::get_id());
  EXPECT_EQ(corvane::rt::block_on([] { return 41 + 1; }), 42);
}

TEST(Runtime, ManualClockWakesSleepersOnlyWhenAdvancedPastTheirDeadline) {
  auto clock = Clock::manual();
  auto start = clock->now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock->sleep_for(20s);
    woke = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  clock->advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock->advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock->now() - start, 20s);
}

// The heartbeat's 20-second ticks beside the hourly upload's sleep: neither a
// tick going back to sleep nor an advance that only reaches the tick wakes
// the hourly sleeper.
TEST(Runtime, ManualClockWakesOnlyTheSleepersWhoseDeadlineCame) {
  auto clock = Clock::manual();
  std::atomic<int> ticks{0};
  std::atomic<bool> hourly_done{false};
  std::thread hourly([&] {
    clock->sleep_for(3600s);
    hourly_done = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  std::thread beat([&] {
    Interval iv(clock, 20s);
    iv.tick();  // at once
    for (int i = 0; i < 3; ++i) {
      iv.tick();
      ticks.fetch_add(1);
    }
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(2, 2000ms));
    clock->advance(20s);
    for (int n = 0; n < 400 && ticks.load() < i; ++n) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ticks.load(), i);
  }
  beat.join();
  EXPECT_EQ(clock->wakeups(), 3u);  // one per tick, none for the hourly sleeper
  EXPECT_FALSE(hourly_done.load());

  clock->advance(3600s - 60s);
  hourly.join();
  EXPECT_EQ(clock->wakeups(), 4u);
}

TEST(Runtime, RealClockSleepersWakeOnlyAtTheirOwnDeadline) {
  auto clock = Clock::real();
  std::thread longer([&] { clock->sleep_for(300ms); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  // Three short sleeps come and go while the long one waits.
  for (int i = 0; i < 3; ++i) clock->sleep_for(10ms);
  longer.join();
  EXPECT_EQ(clock->wakeups(), 4u);
}

TEST(Runtime, IntervalTicksAtOnceThenEveryPeriodAndDelaysAfterALateTick) {
  auto clock = Clock::manual();
  auto t0 = clock->now();
  Interval iv(clock, 20s);
  EXPECT_EQ(iv.tick(), t0);  // first tick at once

  std::vector<corvane::rt::MonoInstant> ticks(2);
  std::atomic<int> seen{0};
  std::thread t([&] {
    ticks[0] = iv.tick().value();
    seen = 1;
    ticks[1] = iv.tick().value();
    seen = 2;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  // The second tick is due at 20 s; let it come 45 s late (a laptop asleep).
  clock->advance(65s);
  // The third must not fire at once to catch up: it waits a whole period.
  for (int i = 0; i < 400 && !(seen.load() == 1 && clock->sleepers() == 1); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.load(), 1);
  clock->advance(1s);
  t.join();
  EXPECT_EQ(ticks[0], t0 + 20s);
  EXPECT_EQ(ticks[1], t0 + 85s);
}

// Stopping a clock ends its sleepers, waiting or yet to come, and its
// intervals: how a test ends a loop it started before joining it.
TEST(Runtime, AStoppedClockEndsEverySleepAndTickAtOnce) {
  for (auto clock : {Clock::manual(), Clock::real()}) {
    SCOPED_TRACE(clock->is_manual() ? "manual" : "real");
    Interval iv(clock, 1h);
    ASSERT_TRUE(iv.tick());  // the first tick is at once
    std::optional<corvane::rt::MonoInstant> ticked{clock->now()};
    bool slept = true;
    std::thread ticker([&] { ticked = iv.tick(); });
    std::thread sleeper([&] { slept = clock->sleep_for(1h); });
    ASSERT_TRUE(clock->wait_for_sleepers(2, 2000ms));
    EXPECT_FALSE(clock->stopped());
    clock->stop();
    ticker.join();
    sleeper.join();
    EXPECT_FALSE(ticked);
    EXPECT_FALSE(slept);
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_FALSE(clock->sleep_for(1h));
    EXPECT_FALSE(iv.tick());
  }
}

TEST(Runtime, RealClockSleepsAndTellsUnixTime) {
  auto clock = Clock::real();
  auto before = clock->now();
  clock->sleep_for(30ms);
  EXPECT_GE(clock->now() - before, 30ms);
  auto unix_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(clock->unix_nanos() - unix_now), 1'000'000'000LL);
}

TEST(Runtime, AsyncMutexWaitersSeeWhatTheHolderLeft) {
  // A token cache: the first caller "refreshes" while holding the lock; the
  // others wait and then reuse its value instead of refreshing themselves.
  corvane::rt::AsyncMutex mu;
  std::optional<int> cached;
  std::atomic<int> refreshes{0};
  auto get = [&] {
    std::lock_guard lock(mu);
    if (!cached) {
      refreshes.fetch_add(1);
      std::this_thread::sleep_for(50ms);
      cached = 7;
    }
    return *cached;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<int>>();
    results.push_back(p->get_future());
    ASSERT_TRUE(corvane::rt::spawn([p, &get] { p->set_value(get()); }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(refreshes.load(), 1);
}

// ---------------------------------------------------------------------------
// The bound

namespace {

using corvane::rt::kMaxWorkers;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Tasks that wait here until the test lets them go, one by one or all, and
// note the order in which they began. Shared with the tasks, so a test that
// fails while they still wait leaves them nothing dangling.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t tickets = 0;
  bool open = false;
  std::vector<int> began;
  std::size_t finished = 0;

  void pass(int index) {
    std::unique_lock lock(mu);
    began.push_back(index);
    cv.notify_all();
    cv.wait(lock, [&] { return open || tickets > 0; });
    if (!open) --tickets;
    ++finished;
    cv.notify_all();
  }
  void let_one_go() {
    std::lock_guard lock(mu);
    ++tickets;
    cv.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits (up to 60 s) until `cond` holds under the lock.
  template <typename F>
  bool until(F cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return cond(); });
  }
  std::size_t began_count() {
    std::lock_guard lock(mu);
    return began.size();
  }
};

// Fills the pool with `n` tasks that wait at the gate.
void spawn_waiters(const std::shared_ptr<Gate>& gate, int first, int n) {
  for (int i = first; i < first + n; ++i) ASSERT_TRUE(corvane::rt::spawn([gate, i] { gate->pass(i); }));
}

}  // namespace

TEST(Runtime, ABurstPastTheBoundRunsOnBoundedThreadsInTheOrderItCame) {
  constexpr int kBurst = 3000;
  auto gate = std::make_shared<Gate>();
  spawn_waiters(gate, 0, kBurst);
  ASSERT_TRUE(gate->until([&] { return gate->began.size() >= kMaxWorkers; }));
  // The main thread, the workers, and whatever the test framework or a
  // sanitizer keeps for itself.
  EXPECT_LE(thread_count(), kMaxWorkers + 4);
  EXPECT_EQ(gate->began_count(), kMaxWorkers);
  {
    std::lock_guard lock(gate->mu);
    std::vector<int> first(gate->began);
    std::sort(first.begin(), first.end());
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], static_cast<int>(i));
  }
  // Each task that ends hands its worker to the oldest one waiting.
  for (std::size_t step = 1; step <= 20; ++step) {
    gate->let_one_go();
    ASSERT_TRUE(gate->until([&] { return gate->began.size() >= kMaxWorkers + step; }));
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->began.back(), static_cast<int>(kMaxWorkers + step - 1));
  }
  gate->open_all();
  ASSERT_TRUE(gate->until([&] { return gate->finished == static_cast<std::size_t>(kBurst); }));
  EXPECT_LE(thread_count(), kMaxWorkers + 4);
}

// A full pool whose every task waits for the holder of a lock, while the
// holder waits for work of its own through block_on: that work must not wait
// behind the queue, or nothing ever moves.
TEST(Runtime, AQueuedTaskNeverStarvesTheHolderOfALockThePoolWaitsFor) {
  struct Shared {
    corvane::rt::AsyncMutex cache;
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> done{0};
    std::atomic<int> holder_got{0};
    std::latch holder_has_it{1};
  };
  auto s = std::make_shared<Shared>();
  ASSERT_TRUE(corvane::rt::spawn([s] {
    std::lock_guard lock(s->cache);
    s->holder_has_it.count_down();
    // Every other worker now waits for this lock.
    while (s->waiting.load() < kMaxWorkers - 1) std::this_thread::yield();
    s->holder_got = corvane::rt::block_on([] { return 7; });
    s->done.fetch_add(1);
  }));
  s->holder_has_it.wait();
  // kMaxWorkers - 1 of them fill the pool; the rest queue behind.
  for (std::size_t i = 0; i < kMaxWorkers + 10; ++i)
    ASSERT_TRUE(corvane::rt::spawn([s] {
      s->waiting.fetch_add(1);
      std::lock_guard lock(s->cache);
      s->done.fetch_add(1);
    }));
  // This passes only when the holder's block_on goes on while the pool is
  // full and ten more tasks queue in front of it.
  for (int i = 0; i < 6000 && s->done.load() < kMaxWorkers + 11; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->done.load(), kMaxWorkers + 11) << "the pool is stuck";
  EXPECT_EQ(s->holder_got.load(), 7);
}

// Synchronous code (the quit, the menu's sign-out) waits for its task while
// the pool is busy and a queue stands: the task starts at once all the same.
TEST(Runtime, BlockOnFromOutsideThePoolDoesNotWaitBehindTheQueue) {
  auto gate = std::make_shared<Gate>();
  spawn_waiters(gate, 0, static_cast<int>(kMaxWorkers) + 10);
  ASSERT_TRUE(gate->until([&] { return gate->began.size() >= kMaxWorkers; }));
  EXPECT_EQ(corvane::rt::block_on([] { return 41 + 1; }), 42);
  // Nothing in the queue started meanwhile.
  EXPECT_EQ(gate->began_count(), kMaxWorkers);
  gate->open_all();
  ASSERT_TRUE(gate->until([&] { return gate->finished == kMaxWorkers + 10; }));
}
