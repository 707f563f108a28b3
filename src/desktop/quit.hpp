#pragma once
// The quit's own state, shared by the shell's exit road and the core.

#include <atomic>

namespace corvane {

// Set once the user asked to quit: from then on an exit request is let through.
struct QuitRequested {
  std::atomic<bool> value{false};
};

}  // namespace corvane
