#pragma once
// The quit sequence and the exit gate, with no desktop toolkit in them: when
// the menu's "Quit" asks first, the leave of the session a quit sends, which
// exit requests are let through, and the final exit's bounded leave. The
// shell's exit road (the dialog, the loop, the restart) calls these.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "desktop/texts.hpp"
#include "http.hpp"

namespace corvane {

struct AppState;

// Set once the user asked to quit: from then on an exit request is let through.
struct QuitRequested {
  std::atomic<bool> value{false};
};

namespace quit {

// The exit code of an exit request that asks for a restart; such a request
// is never refused.
inline constexpr int kRestartCode = kRestartExitCode;
// How long the final exit waits for its leave.
inline constexpr std::chrono::seconds kExitFlushLimit{3};

// Every leave of this process (the quit's and the final exit's) obeys this
// token. The end of the process cancels it, so whatever leave is still on
// its way then sends nothing more while the process winds down.
const http::CancelToken& leave_token();

// The tray menu's "Quit": with a task tracked, the confirmation to ask, in the
// language state.json holds at this moment; none when it quits at once.
std::optional<shell::QuitDialogTexts> confirmation(AppState& state);

// Marks the quit as requested and leaves the session, blocking the calling
// thread until the leave is over; on the loop's own thread the requests run
// on a worker, the loop waiting. The caller then asks the loop to exit with 0.
void leave_for_quit(QuitRequested* quit, AppState* state, bool on_main_thread);

// An exit request is refused until the quit was asked for, a restart excepted.
bool refuses_exit(const QuitRequested* quit, int code);

// The final exit's leave, at most kExitFlushLimit; past it the leave is
// cancelled where it stands.
void flush_on_exit(const std::shared_ptr<AppState>& state);

}  // namespace quit
}  // namespace corvane
