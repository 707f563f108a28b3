#pragma once
// The task runtime. Commands and the background loops run as tasks on a pool
// of worker threads. A new worker is started when every worker is busy, up to
// kMaxWorkers; beyond that the tasks wait in a queue and start in the order
// they came, each as soon as a worker is done with its task.
//
// A bounded pool can deadlock when a running task waits for one still in the
// queue. Nothing here does:
//   - the holder of a lock (the access-token and realtime-token caches, the
//     beat gate) is a running task, never a queued one, so the tasks waiting
//     for it wait for a task that goes on;
//   - block_on called on a worker runs its function right there: the worker
//     would only sit waiting for it anyway; called from any other thread (the
//     main loop, the quit dialog's), its task starts at once, on a thread of
//     its own when the pool is full, so it never waits behind the queue;
//   - the browser sign-in waits up to 300 s for the browser, an outside peer,
//     never for another task.
// A task must not wait on a task it spawned with `spawn` itself.
//
// Time goes through one `Clock`: the real clocks in the product, a manual
// clock in tests, which moves only when the test advances it and wakes the
// sleepers whose deadline it passed.
//
// Each sleeper waits on a wake-up of its own, so one thread going to sleep or
// waking never disturbs another: with the real clock a sleeper wakes once, at
// its deadline; with the manual clock, once, when an advance reaches it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "error.hpp"

namespace corvane::rt {

// Enough for the two background loops, a browser sign-in and every call the
// pages make at once in normal use; a burst beyond it waits its turn.
inline constexpr std::size_t kMaxWorkers = 64;

// Starts `task` on a worker thread, or queues it when kMaxWorkers are busy,
// and returns at once. An error when no thread could be made for it (the
// system is out of threads or memory): the task then never runs.
[[nodiscard]] Result<void> spawn(std::function<void()> task);

// Starts `task` at once, past the bound when the pool is full: for a thread
// that waits for it and must not wait behind the queue. An error when no
// thread could be made for it.
[[nodiscard]] Result<void> spawn_now(std::function<void()> task);

// Whether the calling thread is one of the pool's workers.
bool on_worker();

// Runs `fn` as a task and blocks the calling thread until it is done: the way
// synchronous code (the quit path, the menu's sign-out) waits on a task. On a
// worker, or when no thread can be made, `fn` runs on the calling thread.
template <typename F>
auto block_on(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_worker()) return std::forward<F>(fn)();
  auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = job->get_future();
  if (!spawn_now([job] { (*job)(); })) (*job)();
  return fut.get();
}

// Number of tasks started and not yet finished (tests and the driver).
std::size_t active_tasks();

using MonoInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  // The real monotonic and wall clocks.
  static std::shared_ptr<Clock> real();
  // A clock that stands still until `advance`; starts at the real wall time.
  static std::shared_ptr<Clock> manual();

  MonoInstant now() const;
  WallInstant wall_now() const;
  // Unix time in nanoseconds.
  std::int64_t unix_nanos() const;

  // Blocks until the clock reaches `deadline`: true then, false once the
  // clock is stopped.
  bool sleep_until(MonoInstant deadline);
  bool sleep_for(Duration d) { return sleep_until(now() + d); }

  // Manual clock: moves time forward, waking whoever's deadline has passed.
  void advance(Duration d);
  // Manual clock: how many threads are waiting in sleep_until right now.
  std::size_t sleepers() const;
  // Blocks (real time) until at least `n` sleepers wait, or `timeout` passes.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const;
  // How often sleepers have woken so far: every return from a sleeper's wait,
  // including any that found its deadline still ahead.
  std::uint64_t wakeups() const;

  bool is_manual() const { return manual_; }

  // Ends every sleep on this clock, those waiting now and any later one, at
  // once with false: how a test ends the loops it started before joining them.
  void stop();
  bool stopped() const;

 private:
  explicit Clock(bool manual);
  bool manual_;
  mutable std::mutex mu_;
  // Signalled when a sleeper arrives; only `wait_for_sleepers` waits on it.
  mutable std::condition_variable arrivals_;
  Duration offset_{};  // manual: time advanced since creation
  MonoInstant mono_base_;
  WallInstant wall_base_;
  // Each sleeper's own wake-up, by deadline (the real clock's too, so that
  // `stop` reaches them).
  std::multimap<MonoInstant, std::condition_variable*> waiting_;
  bool stopped_ = false;
  std::size_t sleepers_ = 0;
  std::uint64_t wakeups_ = 0;
};

// A fixed-period interval: the first tick comes at once; a tick that comes
// late delays the ones after it instead of firing a burst to catch up.
class Interval {
 public:
  Interval(std::shared_ptr<Clock> clock, Duration period);
  // Waits for the next tick and returns the instant it was due; nothing once
  // the clock is stopped.
  std::optional<MonoInstant> tick();

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  std::optional<MonoInstant> next_;
};

// A mutex that may be held across network requests: callers block until the
// holder is done and then see what it left behind. The holder never needs a
// free worker to go on (it is running on its own thread), so waiting cannot
// starve it.
using AsyncMutex = std::mutex;

}  // namespace corvane::rt
