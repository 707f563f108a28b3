#include "runtime.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <new>
#include <system_error>
#include <deque>
#include <thread>
#include <vector>

namespace corvane::rt {
namespace {

thread_local bool t_worker = false;

constexpr std::chrono::seconds kLinger{150};

constexpr const char* kNoRoomForAThread = "could not start a worker thread: out of memory";

// Under a limit on the process's address space, threads' stacks would take
// all of it, and the heap would have nothing left to grow into: from then on
// any allocation anywhere could fail. A thread starts only while the space
// still holds its stack and as much again.
bool room_for_a_thread() {
  static const std::size_t stack = [] {
    std::size_t size = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  }();
  const std::size_t wanted = 2 * stack;
  void* probe = ::mmap(nullptr, wanted, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, wanted);
  return true;
}

// Workers wait for jobs; when no worker is idle a new one is started, up to
// the bound. Idle workers linger a while and then end, so a burst does not
// leave threads behind; a worker started past the bound ends as soon as it
// finds no job, so the pool shrinks back to it. The while outlasts the
// popover's minute between polls: a worker that ended in between would be
// started again for every poll, and a thread's start and end wake the
// process more than the poll's own work does.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t workers = 0;
  std::atomic<std::size_t> active{0};

  void run(std::function<void()>& job) {
    job();
    job = nullptr;  // what it holds goes before the next wait
    active.fetch_sub(1);
  }

  void worker(std::function<void()> first) {
    t_worker = true;
    if (first) run(first);
    std::unique_lock lock(mu);
    while (true) {
      // One started past the bound leaves the queue to the others.
      if (workers > kMaxWorkers) break;
      if (jobs.empty()) {
        ++idle;
        bool got = cv.wait_for(lock, kLinger, [this] { return !jobs.empty(); });
        --idle;
        if (!got) break;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      run(job);
      lock.lock();
    }
    --workers;
  }

  // Under `mu`. The system's refusal when it would not give a thread, or
  // too little room left for one (room_for_a_thread).
  Result<void> start_worker(std::function<void()> first) {
    if (!room_for_a_thread()) return fail(kNoRoomForAThread);
    try {
      std::thread([this, first = std::move(first)]() mutable { worker(std::move(first)); }).detach();
    } catch (const std::system_error& e) {
      return fail("could not start a worker thread: " + e.code().message());
    } catch (const std::bad_alloc&) {
      return fail(kNoRoomForAThread);
    }
    ++workers;
    return {};
  }

  Result<void> submit(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    active.fetch_add(1);
    if (idle >= jobs.size()) {
      cv.notify_one();
      return {};
    }
    if (workers >= kMaxWorkers) return {};
    auto started = start_worker(nullptr);
    if (!started) {
      // Nobody might ever take it: the caller answers instead.
      jobs.pop_back();
      active.fetch_sub(1);
    }
    return started;
  }

  Result<void> submit_now(std::function<void()> job) {
    std::lock_guard lock(mu);
    active.fetch_add(1);
    if (idle > jobs.size()) {
      // Every queued job has an idle worker coming, and so does this one.
      jobs.push_front(std::move(job));
      cv.notify_one();
      return {};
    }
    auto started = start_worker(std::move(job));
    if (!started) active.fetch_sub(1);
    return started;
  }
};

Pool& pool() {
  // Never destroyed: detached workers may still run while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Result<void> spawn(std::function<void()> task) { return pool().submit(std::move(task)); }

Result<void> spawn_now(std::function<void()> task) { return pool().submit_now(std::move(task)); }

bool on_worker() { return t_worker; }

std::size_t active_tasks() { return pool().active.load(); }

Clock::Clock(bool manual)
    : manual_(manual), mono_base_(std::chrono::steady_clock::now()), wall_base_(std::chrono::system_clock::now()) {}

std::shared_ptr<Clock> Clock::real() { return std::shared_ptr<Clock>(new Clock(false)); }
std::shared_ptr<Clock> Clock::manual() { return std::shared_ptr<Clock>(new Clock(true)); }

MonoInstant Clock::now() const {
  if (!manual_) return std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  return mono_base_ + offset_;
}

WallInstant Clock::wall_now() const {
  if (!manual_) return std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::int64_t Clock::unix_nanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
}

bool Clock::sleep_until(MonoInstant deadline) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  ++sleepers_;
  arrivals_.notify_all();
  std::condition_variable own;
  auto entry = waiting_.emplace(deadline, &own);
  if (!manual_) {
    // Only `stop` signals a real sleeper: it wakes at its deadline (a
    // spurious wake-up waits again).
    while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
      own.wait_until(lock, deadline);
      ++wakeups_;
    }
  } else {
    while (!stopped_ && mono_base_ + offset_ < deadline) {
      own.wait(lock);
      ++wakeups_;
    }
  }
  // Under the lock, so `advance` and `stop` never signal a wake-up that has gone.
  waiting_.erase(entry);
  --sleepers_;
  return !stopped_;
}

void Clock::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [deadline, wake] : waiting_) wake->notify_one();
}

bool Clock::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Clock::advance(Duration d) {
  std::lock_guard lock(mu_);
  offset_ += d;
  const MonoInstant now = mono_base_ + offset_;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= now; ++it) it->second->notify_one();
}

std::size_t Clock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool Clock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrivals_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

std::uint64_t Clock::wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

Interval::Interval(std::shared_ptr<Clock> clock, Duration period) : clock_(std::move(clock)), period_(period) {}

std::optional<MonoInstant> Interval::tick() {
  if (clock_->stopped()) return std::nullopt;
  auto now = clock_->now();
  if (!next_) {
    next_ = now + period_;
    return now;
  }
  auto due = *next_;
  if (due > now) {
    if (!clock_->sleep_until(due)) return std::nullopt;
    now = clock_->now();
  }
  // A late tick pushes the schedule back rather than firing the missed ones.
  next_ = (now > due ? now : due) + period_;
  return due;
}

}  // namespace corvane::rt
