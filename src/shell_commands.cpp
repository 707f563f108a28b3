#include "shell_commands.hpp"

#include "log.hpp"
#include "platform/app_handle.hpp"
#include "state.hpp"

namespace corvane {
namespace {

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
  if (auto state = app.try_state<AppState>()) persist_widget_visible(*state, true);
}

}  // namespace corvane
