/*
 * Shows, hides and places the agent's windows for the tray menu and for commands sent by the
 * pages. The command functions read their arguments first, so a bad argument is answered as an
 * error before a window or a setting changes, and then call the shared helpers. Those look up
 * managed state at each use; where it is not registered, the step that needs it is skipped or a
 * default is used. Widget visibility is written through persist_widget_visible, which logs a
 * failed save and lets the caller continue. The placement, click and text helpers touch no window,
 * so they can be run on plain values.
 */
#include "shell_commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "auth.hpp"
#include "config.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "page_records.hpp"
#include "state.hpp"
#include "text.hpp"
#include "url.hpp"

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

// Without a registered AppState nothing is written. With one, overload resolution picks the
// AppState version, which does the saving and logging.
void persist_widget_visible(AppHandle& app, bool visible) {
  if (auto state = app.try_state<AppState>()) persist_widget_visible(*state, visible);
}

}  // namespace

void persist_widget_visible(AppState& state, bool visible) {
  if (auto saved = state.set_widget_visible(visible); !saved)
    log::warn(kTarget, "persist widget visibility", {log::e(saved.error())});
}

void show_widget(AppHandle& app, AppState& state) {
  // The window requests' results are dropped, so the widget is recorded as visible even when none
  // of them succeeded.
  raise_widget(app);
  persist_widget_visible(state, true);
}

void show_widget(AppHandle& app) {
  raise_widget(app);
  persist_widget_visible(app, true);
}

namespace shell {

using commands::Answer;
using commands::Call;

bool portuguese(std::optional<std::string_view> locale) { return locale && *locale == "pt-BR"; }

TrayMenu build_tray_menu(std::optional<std::string_view> locale) {
  if (portuguese(locale))
    return {
        {"toggle_tray", "Mostrar / ocultar bandeja"},
        {"toggle_widget", "Alternar widget flutuante"},
        {"open_dashboard", "Abrir painel\u2026"},
        {"", ""},
        {"check_updates", "Verificar atualiza\u00e7\u00f5es\u2026"},
        {"", ""},
        {"sign_out", "Sair"},
        {"", ""},
        {"quit", "Encerrar o Corvane"},
    };
  // Ids and order match the Portuguese list; only the labels differ. An entry added or moved in
  // one list needs the same change in the other.
  return {
      {"toggle_tray", "Show / hide tray"},
      {"toggle_widget", "Toggle floating widget"},
      {"open_dashboard", "Open dashboard\u2026"},
      {"", ""},
      {"check_updates", "Check for updates\u2026"},
      {"", ""},
      {"sign_out", "Sign out"},
      {"", ""},
      {"quit", "Quit Corvane"},
  };
}

QuitDialogTexts quit_dialog_texts(std::optional<std::string_view> locale) {
  if (portuguese(locale))
    return {"Tarefa em andamento",
            "Voc\u00ea est\u00e1 cronometrando uma tarefa agora. Encerrar o Corvane vai parar o registro do tempo. "
            "Deseja encerrar mesmo assim?",
            "Encerrar mesmo assim", "Continuar trabalhando"};
  // The four strings fill title, message, confirm and cancel by position. Swapping the last two
  // would still compile, but would put the quitting label on the cancel button.
  return {"Task in progress",
          "You\u2019re currently tracking time on a task. Quitting Corvane will stop tracking it. Quit anyway?",
          "Quit anyway", "Keep working"};
}

namespace {
// Converting a NaN or out-of-range double to int is undefined behaviour, so NaN becomes 0 and
// values beyond the 32-bit range stop at its limits before the cast.
int saturate_round(double v) {
  double r = std::round(v);  // half away from zero
  if (!(r == r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(r);
}
}  // namespace

// Example opening below: icon at x 1000, y 0, 24 by 24, popover 340 by 500, work area from y 24 to
// 1080 and 1920 wide. x is 1000 + 12 - 170 = 842, y is 0 + 24 + 4 = 28, and the room is 1080 - 28
// = 1052.
PopoverSpot popover_position(PixelRect icon, std::optional<double> outer_width, double outer_height,
                             std::optional<PixelRect> work) {
  double half = outer_width ? *outer_width / 2 : 170.0;
  double width = outer_width ? *outer_width : 340.0;
  double x = std::max(icon.x + icon.width / 2 - half, 8.0);
  double y = std::max(icon.y + icon.height + 4, 8.0);
  bool above = false;
  double room = 0;
  if (work) {
    double top = work->y;
    double bottom = work->y + work->height;
    // A notifier host gives a point inside its panel, which lies outside the
    // work area: the popover still starts at the area's edge.
    y = std::max(y, top);
    double room_below = bottom - (icon.y + icon.height);
    double room_above = icon.y - work->y;
    // An icon in a panel under the work area lies past its bottom, so the popover's lower edge is
    // capped there. With the icon at y 1050 and an area from 0 to 1040, the edge is 1040, not
    // 1046, and a popover 500 high starts at 540.
    double edge_above = std::min(icon.y - 4, bottom);
    if (y + outer_height > bottom && room_above > room_below) {
      room = edge_above - top;
      // A popover taller than the room is counted as exactly that tall, which puts its start at
      // the area's top.
      y = edge_above - std::min(outer_height, room);
      above = true;
    } else {
      room = bottom - y;
    }
    // The right edge is applied first and the left last, so a popover wider than the area lines up
    // with its left side: width 340 in an area 300 wide at 0 gives -40, then 0.
    x = std::min(x, work->x + work->width - width);
    x = std::max(x, work->x);
  }
  // Rounding down keeps max_height within the real room: 100.7 gives 100, where plain rounding
  // would give 101.
  return {saturate_round(x), saturate_round(y), above, room > 0 ? saturate_round(std::floor(room)) : 0};
}

bool FocusLossClicks::swallows(Clock::time_point click) {
  if (!hidden_at_) return false;
  bool same_gesture = click >= *hidden_at_ && click - *hidden_at_ < kWindow;
  // Cleared even when the click came too late, so one hide swallows at most one click. A click 249
  // ms after the hide is swallowed, one at 250 ms is not.
  hidden_at_.reset();
  return same_gesture;
}

bool is_signed_in_sync(AppHandle& app) {
  // Reads the token file on each call, and finding its path also creates the data folder if
  // needed. A read error counts as signed out.
  auto token = session_files::load_refresh();
  if (!token || !token->has_value()) return false;
  auto state = app.try_state<AppState>();
  if (!state) return false;
  return state->device.with([](DeviceConfig& d) { return d.team_id.has_value(); });
}

void ensure_or_toggle_widget(AppHandle& app) {
  if (app.window_exists(kWidgetLabel)) {
    // When visibility can't be read, the widget is treated as hidden and goes on to the sign-in
    // check. Hiding needs no sign-in.
    auto visible = app.window_visible(kWidgetLabel);
    if (visible && *visible) {
      (void)app.hide_window(kWidgetLabel);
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
  // Wiping comes first: if it fails, no sign-out is recorded and the widget stays up.
  if (auto wiped = auth::wipe_session(state); !wiped) {
    log::warn(kTarget, "menu sign_out wipe failed", {log::e(wiped.error())});
    return;
  }
  (void)state.audit.record("sign_out");
  // state.json is gone, so the widget's visibility is not written.
  if (app.window_exists(kWidgetLabel)) (void)app.hide_window(kWidgetLabel);
}

std::string dashboard_url(std::string_view base, std::optional<std::string_view> path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // A missing path becomes "/" and is then stripped to nothing, so base "b//" gives "b/", and with
  // path "//a" it gives "b/a".
  std::string_view p = path.value_or("/");
  while (p.starts_with('/')) p.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += p;
  return out;
}

void open_dashboard_impl(AppHandle& app, std::optional<std::string_view> path) {
  auto state = app.try_state<AppState>();
  std::string base = state ? state->api.base : resolve_api_base();
  (void)app.open_url(dashboard_url(base, path));
}

Result<std::string> checked_web_url(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail("invalid url");
  if (parsed->scheme != "https" && parsed->scheme != "http") return fail("unsupported url scheme");
  // Requiring a dot turns away single-label hosts such as localhost.
  if (!parsed->host || parsed->host->find('.') == std::string::npos) return fail("invalid url host");
  return std::string(trimmed);
}

Answer open_url_command(const Call& call) {
  auto text = CV_TRY(commands::arg_text(call, "url"));
  auto target = CV_TRY(checked_web_url(text));
  // Unlike the dashboard command, a failure to open the browser is returned to the page.
  CV_TRY_VOID(call.app->open_url(target));
  return commands::answer_null();
}

Answer open_dashboard_command(const Call& call) {
  auto path = CV_TRY(commands::arg_opt_text(call, "path"));
  open_dashboard_impl(*call.app, path);
  return commands::answer_null();
}

Answer hide_window_command(const Call& call) {
  auto label = CV_TRY(commands::arg_text(call, "label"));
  AppHandle& app = *call.app;
  if (app.window_exists(label)) (void)app.hide_window(label);
  // An empty label stands for the tray popover. Only hiding the widget is remembered, and that is
  // stored even if its window doesn't exist.
  if (label.empty()) {
    if (app.window_exists(kTrayLabel)) (void)app.hide_window(kTrayLabel);
  } else if (label == kWidgetLabel) {
    persist_widget_visible(app, false);
  }
  return commands::answer_null();
}

Answer toggle_widget_command(const Call& call) {
  ensure_or_toggle_widget(*call.app);
  return commands::answer_null();
}

Answer set_tray_detached_command(const Call& call) {
  bool detached = CV_TRY(commands::arg_bool(call, "detached"));
  AppHandle& app = *call.app;
  // The flag answers is_tray_detached_command, while the saved setting is written last; if that
  // write fails, the pin still applies to the running agent.
  if (auto flag = app.try_state<TrayDetached>()) flag->value.store(detached);
  if (app.window_exists(kTrayLabel)) {
    (void)app.set_always_on_top(kTrayLabel, detached);
    if (!detached) (void)app.hide_window(kTrayLabel);
  }
  if (auto state = app.try_state<AppState>()) {
    if (auto saved = state->set_tray_detached(detached); !saved)
      log::warn(kTarget, "persist tray detached", {log::e(saved.error())});
  }
  return commands::answer_null();
}

Answer is_tray_detached_command(const Call& call) {
  auto flag = call.app->try_state<TrayDetached>();
  return commands::answer(flag ? flag->value.load() : false);
}

Answer set_tray_locale_command(const Call& call) {
  auto locale = CV_TRY(commands::arg_text(call, "locale"));
  // The pages speak these two; anything else would only bloat state.json.
  if (locale != "en" && locale != "pt-BR") return fail("Unknown locale: the agent speaks en and pt-BR.");
  AppHandle& app = *call.app;
  // Saved before the menu is rebuilt: a failed save returns an error and leaves the old menu in
  // place.
  if (auto state = app.try_state<AppState>()) CV_TRY_VOID(state->set_locale_persisted(locale));
  TrayMenu menu = build_tray_menu(locale);
  if (!app.has_tray_icon()) return commands::answer_null();
  CV_TRY_VOID(app.set_tray_menu(menu));
  return commands::answer_null();
}

Answer notify_update_ready_command(const Call& call) {
  auto title = CV_TRY(commands::arg_text(call, "title"));
  auto body = CV_TRY(commands::arg_text(call, "body"));
  // The page is answered with null whatever happens to the notification; a failure reaches only
  // the log. The callback captures nothing, so it doesn't depend on this call's locals.
  call.app->show_notification(title, body, [](Result<void> shown) {
    if (!shown) log::warn(kTarget, "update-ready notification failed", {log::e(shown.error())});
  });
  return commands::answer_null();
}

}  // namespace shell
}  // namespace corvane
