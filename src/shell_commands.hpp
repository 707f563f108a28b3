#pragma once
// The desktop shell's own operations that the core calls.

namespace corvane {

class AppHandle;
struct AppState;

// Shows the compact widget: an existing window is shown and focused, a
// missing one is built (created visible). Then records the widget as visible
// in state.json. Reports nothing: a failed window request is ignored, a
// failed settings write is logged as a warning.
void show_widget(AppHandle& app, AppState& state);
// The same, for callers that hold only the handle: the state is the one the
// shell registered as managed state (without one, only the window changes).
void show_widget(AppHandle& app);

// Records the widget's visibility in state.json; a failed write is logged at
// WARN "persist widget visibility" and otherwise ignored.
void persist_widget_visible(AppState& state, bool visible);

}  // namespace corvane
