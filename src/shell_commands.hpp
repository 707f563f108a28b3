#pragma once
// The desktop shell's own operations: the commands about windows, the
// browser, the popover's pin, the tray menu's language and notifications,
// and the widget logic the core and the tray menu call. Window requests are
// best effort throughout: a failed one is dropped and the next step runs.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "platform/app_handle.hpp"

namespace corvane {

struct AppState;

// Whether the tray popover stays on top when it loses focus (the pin).
struct TrayDetached {
  std::atomic<bool> value{false};
};

// Set once the user asked to quit: from then on an exit request is let through.
struct QuitRequested {
  std::atomic<bool> value{false};
};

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

namespace shell {

// The tray menu's language: Portuguese for exactly "pt-BR", English for
// anything else and for none.
bool portuguese(std::optional<std::string_view> locale);

// The nine entries of the tray menu, in order, in the locale's language.
TrayMenu build_tray_menu(std::optional<std::string_view> locale);

struct QuitDialogTexts {
  std::string title;
  std::string message;
  std::string confirm;  // the OK position, the default
  std::string cancel;
};
QuitDialogTexts quit_dialog_texts(std::optional<std::string_view> locale);

// Where the popover goes under the tray icon, in physical pixels: centred
// under the icon 4 pixels below it, never closer than 8 to the top or left
// screen edge. `outer_width` is none when unknown (half is then 170). With a
// work area, a popover that would pass its bottom while there is more room
// above the icon opens above it instead (bottom edge 4 above the icon), and
// it is kept inside the area horizontally. It never starts above the area's
// top, nor ends below its bottom when above the icon; `max_height` is the
// room it has there (0 without a work area): taller, the page scrolls.
struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct PopoverSpot {
  int x = 0;
  int y = 0;
  bool above = false;
  int max_height = 0;
};
PopoverSpot popover_position(PixelRect icon, std::optional<double> outer_width, double outer_height,
                             std::optional<PixelRect> work_area);

// A click on the tray icon first takes the focus from a popover that has it,
// and that focus loss hides the popover; the click arriving right after is
// the same gesture and must not show it again.
class FocusLossClicks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{250};

  void hidden_by_focus_loss(Clock::time_point at) { hidden_at_ = at; }
  // True for a click within kWindow after such a hide; it uses the hide up.
  bool swallows(Clock::time_point click);

 private:
  std::optional<Clock::time_point> hidden_at_;
};

// A refresh token is stored and the device holds a team id.
bool is_signed_in_sync(AppHandle& app);

// A visible widget is hidden (and stored hidden); a hidden or missing one is
// shown only for a signed-in user.
void ensure_or_toggle_widget(AppHandle& app);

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

// `base` without its trailing slashes, one "/", then `path` (or nothing)
// without its leading slashes.
std::string dashboard_url(std::string_view base, std::optional<std::string_view> path);
// Opens the backend's dashboard page in the browser; a failure is dropped.
void open_dashboard_impl(AppHandle& app, std::optional<std::string_view> path);

// The trimmed text when it is an http or https address with a dotted host;
// otherwise "invalid url", "unsupported url scheme" or "invalid url host".
Result<std::string> checked_web_url(std::string_view text);

commands::Answer open_url_command(const commands::Call& call);
commands::Answer open_dashboard_command(const commands::Call& call);
commands::Answer hide_window_command(const commands::Call& call);
commands::Answer toggle_widget_command(const commands::Call& call);
commands::Answer set_tray_detached_command(const commands::Call& call);
commands::Answer is_tray_detached_command(const commands::Call& call);
commands::Answer set_tray_locale_command(const commands::Call& call);
commands::Answer notify_update_ready_command(const commands::Call& call);

}  // namespace shell
}  // namespace corvane
