#pragma once
// The compact widget's logic: show it, toggle it, keep its visibility in
// state.json, and the signed-in rule a toggle obeys. Window requests are best
// effort: a failed one is dropped and the next step runs.

#include "app_handle.hpp"

namespace corvane {

struct AppState;

// Shows the compact widget: an existing window is shown and focused, a
// missing one is built (created visible). Then records the widget as visible
// in state.json. Reports nothing: a failed window request is ignored, a
// failed settings write is logged as a warning.
void show_widget(AppHandle& app, AppState& state);
// The same, for callers that hold only the handle: the state is the one the
// shell was handed (without one, only the window changes).
void show_widget(AppHandle& app);

// Records the widget's visibility in state.json; a failed write is logged at
// WARN "persist widget visibility" and otherwise ignored.
void persist_widget_visible(AppState& state, bool visible);

// The same through the state the shell was handed; without
// one nothing is written.
void persist_widget_visible(AppHandle& app, bool visible);

namespace shell {

// A refresh token is stored and the device holds a team id.
bool is_signed_in_sync(AppHandle& app);

// A visible widget is hidden (and stored hidden); a hidden or missing one is
// shown only for a signed-in user.
void ensure_or_toggle_widget(AppHandle& app);

}  // namespace shell
}  // namespace corvane
