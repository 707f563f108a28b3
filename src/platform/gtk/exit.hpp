#pragma once
// The quit and exit road of the desktop shell: the menu's "Quit" with its
// confirmation, the run-event handler that refuses stray exit requests, the
// final exit's bounded leave, the restart, and the end of the process.

#include <optional>
#include <string>

#include "crash.hpp"

namespace corvane::gtk {

class GtkApp;
class ShellObserver;
struct RunEvent;

// Start-up, once: keeps the executable's path and arguments for a restart.
// After an update has replaced the file, /proc/self/exe names the deleted
// old one, so it is read now and never again.
void remember_executable();
// The path kept by remember_executable (empty before it ran).
const std::string& remembered_executable();

// The tray menu's "Quit", on the main thread. When the core gives it texts
// to confirm with it asks first without waiting for the answer; otherwise it
// quits at once, blocking the loop meanwhile.
void request_quit(GtkApp& app);

// Marks the quit as requested, leaves the session (blocking the calling
// thread until the leave is over) and asks the loop to exit with 0. Any thread.
void perform_quit(GtkApp& app);

// Ends the agent and starts it again from the executable it started from,
// after the final exit's leave. Any thread.
void restart_app(GtkApp& app);

// Ends the loop without asking: the road of SIGTERM, SIGINT and SIGHUP,
// which then leaves within the final exit's limit and exits with 0.
void terminate_app(GtkApp& app);

// The run-event handler: the exit gate and, at the loop's final event, the
// final flush, both as the core's callbacks decide. Main thread.
void handle_run_event(GtkApp& app, RunEvent& event);

// After the loop has ended: nothing of a leave may go out any more, the
// crash-report client is closed, then the process exits with `code` or, for
// kRestartExitCode, re-executes the remembered executable.
[[noreturn]] void finish_process(GtkApp& app, crash::Client& crash_client, int code);

// The quit confirmation on screen, for the test probe; main thread.
struct QuitDialogView {
  std::string title;
  std::string text;
  std::string ok;
  std::string cancel;
};
std::optional<QuitDialogView> quit_dialog();
// Clicks the dialog's confirming or cancelling button; false without a dialog.
bool answer_quit_dialog(bool confirm);

}  // namespace corvane::gtk
