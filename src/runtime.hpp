#pragma once
// The task runtime. Commands and the background loops run as tasks on a pool
// of worker threads that grows when every worker is busy, so a task blocked on
// the network, a lock or a sleep never keeps another task from starting.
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

namespace corvane::rt {

// Starts `task` on a worker thread and returns at once.
void spawn(std::function<void()> task);

// Runs `fn` on a worker and blocks the calling thread until it is done: the
// way synchronous code (the quit path, the menu's sign-out) waits on a task.
template <typename F>
auto block_on(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = job->get_future();
  spawn([job] { (*job)(); });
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
