#pragma once
// The engine's allocator gives freed memory back to the system from a thread
// of its own. Without the compilers (kEngineOptions) the engine starts in its
// small-memory mode, in which that thread looks again every 5 ms for as long
// as anything was freed lately. A page that changes once a beat frees a
// little on every frame it paints, so the thread never rests while a window
// shows: it was the busiest thread of the web process (14 wake-ups a second
// with the widget open) and woke ours 20-30 times after every poll. Once a
// second gives the same memory back, at most a second later.
//
// The period is a variable of the engine's library, not part of its API: it
// is found by name at run time and left alone when it is missing or does not
// hold a period. The engine's start in a process sets it, so this runs after
// that. No WebKit header here: the page-process extension uses this too.

#include <dlfcn.h>

#include <atomic>
#include <cmath>

namespace corvane::gtk {

inline constexpr double kScavengerPeriodMs = 1000;

// Sets this process's scavenger period; whether it now holds kScavengerPeriodMs.
inline bool slow_allocator_scavenger() {
  void* found = dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  if (found == nullptr) return false;
  // The allocator's thread reads it while we write it.
  std::atomic_ref<double> period(*static_cast<double*>(found));
  double now = period.load(std::memory_order_relaxed);
  if (now == kScavengerPeriodMs) return true;
  if (!std::isfinite(now) || now < 1 || now > kScavengerPeriodMs) return false;
  period.store(kScavengerPeriodMs, std::memory_order_relaxed);
  return true;
}

}  // namespace corvane::gtk
