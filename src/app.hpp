#pragma once
// Starting and stopping the agent, shared by the desktop shell's `main` and
// the test driver: the shared state, the parts handed to the shell and the presence
// engine, in the order the shell relies on.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "error.hpp"
#include "desktop/commands.hpp"
#include "desktop/quit.hpp"

namespace corvane {

struct AppState;

namespace app {

// What set-up leaves for the shell to act on once the state is handed over.
struct SetupOutcome {
  bool signed_in = false;
  bool tray_detached = false;
  std::optional<std::string> locale;  // the stored locale, for the tray menu
  bool reopen_widget = false;         // signed in and the widget was visible
};

// Creates `AppState` and hands it to the shell, then `TrayDetached` (from
// state.json) and `QuitRequested` (false), in that order: set-up steps 1-3.
// Answers the state the shell holds.
Result<std::shared_ptr<AppState>> start_state(const std::shared_ptr<AppHandle>& handle);

// The set-up hook's core half: creates `AppState`, hands it to the shell, then
// `TrayDetached` (from state.json) and `QuitRequested` (false), starts the
// presence engine and, for a signed-in user, the launch beat. The shell does
// the window steps with what it answers.
Result<SetupOutcome> setup_core(const std::shared_ptr<AppHandle>& handle);

// The whole set-up the desktop shell is handed: setup_core, then the tray's
// first menu in the stored locale and, for a signed-in user who left the
// widget open, its reopening.
Result<ShellStart> start_desktop(const std::shared_ptr<AppHandle>& handle);

// A refresh token is stored and the device holds a team id; a token that
// cannot be read counts as signed out.
bool is_signed_in_sync(AppHandle& handle);

// The launch presence: a forced beat when the stored flag said online,
// otherwise the switch online (stored, announced, then a forced beat).
void restore_presence_at_launch(std::shared_ptr<AppState> state, bool online);

}  // namespace app
}  // namespace corvane
