#pragma once
// The engine's allocator gives freed memory back to the system from a thread
// of its own. Without the compilers (kEngineOptions) the engine starts in its
// small-memory mode, in which that thread looks again every 5 ms for as long
// as anything was freed lately, and ends 10 s after it last found nothing to
// do, to be started again by the next free. A page that changes once a beat
// frees a little on every frame it paints, so the thread never rests while a
// window shows: it was the busiest thread of the web process (14 wake-ups a
// second with the widget open). With both windows hidden, every poll's
// answers started it again in both processes for ten more looks.
//
// Once every five seconds gives the same memory back, at most five seconds
// later. The live dot's beat frees a little every 0.8 s, so a shorter period
// is paid in full while a window shows: at once a second the thread was one
// wake-up a second in each process, at five seconds it is a fifth of that,
// and ten seconds gained nothing measurable over five. Ending after three
// quiet seconds leaves nothing undone, as it only ends when nothing is left
// to give back.
//
// Both are variables of the engine's library, not part of its API: each is
// found by name at run time and left alone when it is missing or does not
// hold a plausible number of milliseconds. The engine's start in a process
// sets them, so this runs after that. No WebKit header here: the
// page-process extension uses this too.

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cmath>

namespace corvane::gtk {

struct AllocatorSetting {
  const char* variable;
  double milliseconds;
};

inline constexpr std::array<AllocatorSetting, 2> kAllocatorSettings{{
    {"pas_scavenger_period_in_milliseconds", 5000},
    {"pas_scavenger_deep_sleep_timeout_in_milliseconds", 3000},
}};

// Sets this process's scavenger timing; whether every setting now holds.
inline bool slow_allocator_scavenger() {
  bool all = true;
  for (const AllocatorSetting& s : kAllocatorSettings) {
    void* found = dlsym(RTLD_DEFAULT, s.variable);
    if (found == nullptr) {
      all = false;
      continue;
    }
    // The allocator's thread reads it while we write it.
    std::atomic_ref<double> value(*static_cast<double*>(found));
    double now = value.load(std::memory_order_relaxed);
    if (!std::isfinite(now) || now < 1 || now > 600'000) {
      all = false;
      continue;
    }
    value.store(s.milliseconds, std::memory_order_relaxed);
  }
  return all;
}

}  // namespace corvane::gtk
