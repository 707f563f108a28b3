#include "desktop/tray_menu.hpp"

#include <array>

#include "auth.hpp"
#include "config.hpp"
#include "desktop/widget.hpp"
#include "log.hpp"
#include "page_records.hpp"
#include "state.hpp"

namespace corvane::shell {
namespace {

// The shell's own operations share one log target.
constexpr std::string_view kTarget = "shell_commands";

struct MenuAction {
  std::string_view id;
  void (*run)(AppHandle& app);
};

// The menu's items by id; any other id is ignored.
constexpr auto kMenuActions = std::to_array<MenuAction>({
    {"toggle_tray", [](AppHandle& app) { shell::toggle_tray(app); }},
    {"toggle_widget", [](AppHandle& app) { shell::ensure_or_toggle_widget(app); }},
    {"open_dashboard", [](AppHandle& app) { shell::open_dashboard_impl(app, std::nullopt); }},
    {"check_updates", [](AppHandle& app) { shell::check_updates_from_menu(app); }},
    // Runs to its end here: the loop waits, as the menu's sign-out is meant to.
    {"sign_out",
     [](AppHandle& app) {
       if (auto state = app.state()) shell::menu_sign_out(app, *state);
     }},
    {"quit", [](AppHandle& app) { app.request_quit(); }},
});

}  // namespace

void toggle_tray(AppHandle& app) {
  if (!app.window_exists(kTrayLabel)) return;
  auto visible = app.window_visible(kTrayLabel);
  if (visible && *visible) {
    (void)app.hide_window(kTrayLabel);
    return;
  }
  (void)app.show_window(kTrayLabel);
  (void)app.focus_window(kTrayLabel);
}

void check_updates_from_menu(AppHandle& app) {
  if (!app.window_exists(kTrayLabel)) return;
  (void)app.show_window(kTrayLabel);
  (void)app.focus_window(kTrayLabel);
  // The popover's page answers with a manual check; its banner is on screen.
  (void)app.emit(kCheckUpdatesEvent, "null");
}

void menu_sign_out(AppHandle& app, AppState& state) {
  if (auto wiped = auth::wipe_session(state); !wiped) {
    log::warn(kTarget, "menu sign_out wipe failed", {log::e(wiped.error())});
    return;
  }
  (void)state.audit.record("sign_out");
  // state.json is gone, so the widget's visibility is not written.
  if (app.window_exists(kWidgetLabel)) (void)app.hide_window(kWidgetLabel);
}

void choose_menu_item(AppHandle& app, std::string_view id) {
  for (const MenuAction& action : kMenuActions)
    if (action.id == id) {
      log::debug("shell::tray", "tray: menu item", {{"id", std::string(id)}});
      action.run(app);
      return;
    }
}

std::string dashboard_url(std::string_view base, std::optional<std::string_view> path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view p = path.value_or("/");
  while (p.starts_with('/')) p.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += p;
  return out;
}

void open_dashboard_impl(AppHandle& app, std::optional<std::string_view> path) {
  auto state = app.state();
  std::string base = state ? state->api.base : resolve_api_base();
  (void)app.open_url(dashboard_url(base, path));
}

}  // namespace corvane::shell
