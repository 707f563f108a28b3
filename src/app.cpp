#include "app.hpp"

#include "desktop/texts.hpp"
#include "desktop/widget.hpp"
#include "heartbeat.hpp"
#include "log.hpp"
#include "app_handle.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace corvane::app {

bool is_signed_in_sync(AppHandle& handle) { return shell::is_signed_in_sync(handle); }

void restore_presence_at_launch(std::shared_ptr<AppState> state, bool online) {
  if (online)
    heartbeat::send_presence_beat(*state);
  else
    heartbeat::go_online(*state);
}

Result<std::shared_ptr<AppState>> start_state(const std::shared_ptr<AppHandle>& handle) {
  auto state = CV_TRY(app_state_new(handle));
  auto settings = load_persisted(state->data_dir);
  auto tray = std::make_shared<TrayDetached>();
  tray->value = settings ? settings->tray_detached : false;

  handle->hand_over(state);
  handle->hand_over(tray);
  handle->hand_over(std::make_shared<QuitRequested>());
  // The first hand-over wins: answer the one every later look-up finds.
  return handle->state();
}

Result<SetupOutcome> setup_core(const std::shared_ptr<AppHandle>& handle) {
  auto state = CV_TRY(start_state(handle));
  heartbeat::spawn(*handle);

  SetupOutcome out;
  if (auto tray = handle->tray_detached()) out.tray_detached = tray->value;
  if (is_signed_in_sync(*handle)) {
    if (auto registered = handle->state()) {
      bool online = registered->device.with([](DeviceConfig& d) { return d.online; });
      auto started =
          rt::spawn([registered, online]() mutable { restore_presence_at_launch(std::move(registered), online); });
      if (!started) log::warn("app", "the launch beat could not start", {log::e(started.error())});
    }
  }
  if (auto registered = handle->state()) {
    if (auto s = load_persisted(registered->data_dir)) out.locale = s->locale;
  }
  out.signed_in = is_signed_in_sync(*handle);
  if (out.signed_in) out.reopen_widget = state->load_persisted().widget_visible;
  return out;
}

Result<ShellStart> start_desktop(const std::shared_ptr<AppHandle>& handle) {
  auto outcome = CV_TRY(setup_core(handle));
  ShellStart start;
  start.tray_menu = shell::build_tray_menu(outcome.locale);
  start.tray_detached = outcome.tray_detached;
  start.signed_in = outcome.signed_in;
  if (outcome.signed_in && outcome.reopen_widget) {
    start.reopen_widget = [handle] {
      if (auto state = handle->state()) show_widget(*handle, *state);
    };
  }
  return start;
}

}  // namespace corvane::app
