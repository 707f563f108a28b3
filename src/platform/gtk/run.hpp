#pragma once
// The agent's life from entry to the end of the process, shared by
// `corvane` and the test probe.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "error.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/hooks.hpp"
#include "update/updater.hpp"

namespace corvane::gtk {

struct RunOptions {
  ShellObserver* observer = nullptr;
  std::FILE* log_output = stdout;
  // The updater's feed and key; the build's own when absent. The test probe
  // points it at a feed of its own.
  std::optional<update::Settings> update_settings;
  // Main thread, once the crash child has been forked: the first moment a
  // caller may start a thread of its own (a fork copies only the forking
  // thread, and a lock another thread held would stay locked in the child).
  std::function<void()> on_forked;
  // The core's set-up, put together by the caller; the shell runs it once its
  // configured windows exist.
  StartCore start_core;
  // Main thread, once set-up has finished.
  std::function<void(const std::shared_ptr<GtkApp>&)> on_setup_done;
};

// Crash reporting, logging, the static context, GTK, the windows, set-up,
// then the event loop until the process ends. Never returns.
[[noreturn]] void run(const RunOptions& options);

// The set-up hook: the core's set-up it was handed, then the window steps.
Result<void> setup_app(const std::shared_ptr<GtkApp>& app, const StartCore& start_core);

// Flushes and ends the process with `code` at once. Runtime threads may
// still hold shared state, so no static destructor may run.
[[noreturn]] void end_process(ShellObserver* observer, int code);

}  // namespace corvane::gtk
