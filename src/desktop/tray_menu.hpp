#pragma once
// What the tray menu's items do, beside the widget's toggle and the quit.
// Window requests are best effort: a failed one is dropped and the next step
// runs.

#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace corvane {

struct AppState;

namespace shell {

// The tray menu's "Show / hide tray": a visible popover is hidden, a hidden
// one (or one whose visibility is unknown) shown and focused where it is.
void toggle_tray(AppHandle& app);
// The tray menu's "Check for updates…": the popover shown and focused where
// it is, then the pages told to check. Nothing happens without a popover.
void check_updates_from_menu(AppHandle& app);
// The tray menu's own sign-out, run to its end on the caller's thread: the
// session wipe (token file, state.json, team and manual status, token
// caches), then "sign_out" recorded and the widget hidden. A failed deletion
// is logged as a warning and ends it there, the session left as it was.
void menu_sign_out(AppHandle& app, AppState& state);

// Runs the menu item `id` (any other id is ignored): the toggles, the
// dashboard, the update check, the sign-out and the quit. Main thread.
void choose_menu_item(AppHandle& app, std::string_view id);

// `base` without its trailing slashes, one "/", then `path` (or nothing)
// without its leading slashes.
std::string dashboard_url(std::string_view base, std::optional<std::string_view> path);
// Opens the backend's dashboard page in the browser; a failure is dropped.
void open_dashboard_impl(AppHandle& app, std::optional<std::string_view> path);

}  // namespace shell
}  // namespace corvane
