/*
 * Adapts calls to the shell's desktop operations. Handlers read their named arguments first, so a
 * bad argument ends the call before anything has changed, then act through the call's app handle.
 * Most answer null; the pin query answers a bool. The popover's pin lives both in a shared flag,
 * which that query reads, and in the persisted state.
 */
#include "desktop/commands.hpp"

#include "desktop/texts.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/widget.hpp"
#include "log.hpp"
#include "state.hpp"
#include "text.hpp"
#include "url.hpp"

namespace corvane {
namespace {

constexpr std::string_view kTarget = "shell_commands";

}  // namespace

namespace shell {

using commands::Answer;
using commands::Call;

Result<std::string> checked_web_url(std::string_view text) {
  // The caller gets this trimmed text back, not an address rebuilt from the parsed parts.
  std::string_view trimmed = text::trim(text);
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail("invalid url");
  if (parsed->scheme != "https" && parsed->scheme != "http") return fail("unsupported url scheme");
  if (!parsed->host || parsed->host->find('.') == std::string::npos) return fail("invalid url host");
  return std::string(trimmed);
}

Answer open_url_command(const Call& call) {
  auto text = CV_TRY(commands::arg_text(call, "url"));
  auto target = CV_TRY(checked_web_url(text));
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
  // An empty label stands for the popover. The widget's label also records it as hidden, even when
  // its window does not exist.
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
  // Set before the window and state steps, so the pin query answers the new value even if saving
  // fails below.
  if (auto flag = app.tray_detached()) flag->value.store(detached);
  if (app.window_exists(kTrayLabel)) {
    (void)app.set_always_on_top(kTrayLabel, detached);
    // Unpinning also hides the popover; pinning leaves its visibility alone.
    if (!detached) (void)app.hide_window(kTrayLabel);
  }
  if (auto state = app.state()) {
    if (auto saved = state->set_tray_detached(detached); !saved)
      log::warn(kTarget, "persist tray detached", {log::e(saved.error())});
  }
  return commands::answer_null();
}

Answer is_tray_detached_command(const Call& call) {
  auto flag = call.app->tray_detached();
  return commands::answer(flag ? flag->value.load() : false);
}

Answer set_tray_locale_command(const Call& call) {
  auto locale = CV_TRY(commands::arg_text(call, "locale"));
  // The pages speak these two; anything else would only bloat state.json.
  if (locale != "en" && locale != "pt-BR") return fail("Unknown locale: the agent speaks en and pt-BR.");
  AppHandle& app = *call.app;
  // A failed save ends the command here, with the menu still in its old language.
  if (auto state = app.state()) CV_TRY_VOID(state->set_locale_persisted(locale));
  TrayMenu menu = build_tray_menu(locale);
  if (!app.has_tray_icon()) return commands::answer_null();
  CV_TRY_VOID(app.set_tray_menu(menu));
  return commands::answer_null();
}

Answer notify_update_ready_command(const Call& call) {
  auto title = CV_TRY(commands::arg_text(call, "title"));
  auto body = CV_TRY(commands::arg_text(call, "body"));
  // The callback captures nothing, so it does not depend on this call's locals; a failure is
  // logged and the answer stays null.
  call.app->show_notification(title, body, [](Result<void> shown) {
    if (!shown) log::warn(kTarget, "update-ready notification failed", {log::e(shown.error())});
  });
  return commands::answer_null();
}

}  // namespace shell
}  // namespace corvane
