/*
 * Drives the widget window through the app handle and mirrors its visibility into the app state. A
 * toggle looks at the window first: a visible one is hidden without asking who is signed in, while
 * anything else must pass the sign-in check before it is raised. Window requests come before the
 * settings write, and neither one's failure stops the other.
 */
#include "desktop/widget.hpp"

#include "log.hpp"
#include "session_files.hpp"
#include "state.hpp"

namespace corvane {
namespace {

// The shell's own operations share one log target.
constexpr std::string_view kTarget = "shell_commands";

// Sign-in answers the page whatever happens here, so window failures are
// swallowed.
void raise_widget(AppHandle& app) {
  if (app.window_exists(kWidgetLabel)) {
    (void)app.show_window(kWidgetLabel);
    (void)app.focus_window(kWidgetLabel);
  } else {
    (void)app.build_widget_window();
  }
}

}  // namespace

void persist_widget_visible(AppState& state, bool visible) {
  if (auto saved = state.set_widget_visible(visible); !saved)
    log::warn(kTarget, "persist widget visibility", {log::e(saved.error())});
}

void show_widget(AppHandle& app, AppState& state) {
  raise_widget(app);
  persist_widget_visible(state, true);
}

void show_widget(AppHandle& app) {
  raise_widget(app);
  persist_widget_visible(app, true);
}

void persist_widget_visible(AppHandle& app, bool visible) {
  if (auto state = app.state()) persist_widget_visible(*state, visible);
}


namespace shell {

bool is_signed_in_sync(AppHandle& app) {
  // A token that cannot be read counts the same as no token: the answer is no.
  auto token = session_files::load_refresh();
  if (!token || !token->has_value()) return false;
  auto state = app.state();
  if (!state) return false;
  return state->device.with([](DeviceConfig& d) { return d.team_id.has_value(); });
}

void ensure_or_toggle_widget(AppHandle& app) {
  if (app.window_exists(kWidgetLabel)) {
    // An unknown visibility falls through to the show path, so a failed query never hides the
    // widget.
    auto visible = app.window_visible(kWidgetLabel);
    if (visible && *visible) {
      (void)app.hide_window(kWidgetLabel);
      // Recorded even when the hide request failed, since its result is dropped.
      persist_widget_visible(app, false);
      return;
    }
  }
  if (is_signed_in_sync(app)) {
    show_widget(app);
    return;
  }
  log::debug(kTarget, "toggle_widget: ignored \u2014 not signed in");
}

}  // namespace shell
}  // namespace corvane
