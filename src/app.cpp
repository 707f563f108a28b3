/*
 * Builds the agent's shared state, starts the heartbeat and fills a ShellStart with the callbacks
 * through which the desktop shell reaches that state later. start_desktop calls setup_core, which
 * calls start_state first, so the state, tray flag and quit flag are handed to the AppHandle
 * before anything looks them up there. Callbacks that need the state fetch it from the handle at
 * each call and have a branch for finding none.
 */
#include "app.hpp"

#include "bridge/dispatch.hpp"
#include "desktop/texts.hpp"
#include "desktop/tray_menu.hpp"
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
  // When no stored settings load, the tray counts as attached.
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
      // The flag is copied before the task is spawned, so a later change to the device does not
      // alter which launch path runs.
      bool online = registered->device.with([](DeviceConfig& d) { return d.online; });
      // The task owns its own reference to the state, which keeps it alive after set-up returns. A
      // failed spawn is only logged, and set-up goes on.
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
  // Strong references here would keep the handle alive for as long as the shell keeps these
  // callbacks.
  std::weak_ptr<AppHandle> weak = handle;
  start.events.page_call = [weak](std::string name, const json::Value* args,
                                  std::function<void(Result<std::string>)> answer) {
    commands::Call call;
    call.name = std::move(name);
    if (args != nullptr) call.payload = *args;
    call.app = weak.lock();
    call.state = call.app ? call.app->state() : nullptr;
    // Also reached when the handle is already gone, so the page still gets an answer.
    if (!call.state) return answer(fail("the agent is still starting"));
    // Copied so that the not-found text does not depend on what dispatch does with the call.
    std::string refused = call.name;
    bool handled = commands::dispatch(call, [answer](commands::Answer a) { answer(a); });
    if (!handled) answer(fail(commands::not_found_text(refused)));
  };
  start.events.menu_item = [weak](std::string_view id) {
    if (auto app = weak.lock()) shell::choose_menu_item(*app, id);
  };
  // Closed by the window manager, the widget stays closed at the next start,
  // as when its page hides it.
  start.events.window_closed = [weak](std::string_view label) {
    if (label != kWidgetLabel) return;
    if (auto app = weak.lock())
      if (auto state = app->state()) persist_widget_visible(*state, false);
  };
  start.events.quit_confirmation = [weak]() -> std::optional<QuitDialogTexts> {
    auto app = weak.lock();
    auto state = app ? app->state() : nullptr;
    if (!state) return std::nullopt;
    return quit::confirmation(*state);
  };
  start.events.leave_for_quit = [weak](bool on_main_thread) {
    auto app = weak.lock();
    if (!app) return;
    auto asked = app->quit_requested();
    auto state = app->state();
    // The local shared pointers keep both objects alive during this call; either raw pointer may
    // be null.
    quit::leave_for_quit(asked.get(), state.get(), on_main_thread);
  };
  start.events.refuses_exit = [weak](int code) {
    auto app = weak.lock();
    // With the handle gone the decision is still made, from a null flag and the exit code.
    auto asked = app ? app->quit_requested() : nullptr;
    return quit::refuses_exit(asked.get(), code);
  };
  start.events.loop_end = [weak] {
    auto app = weak.lock();
    if (!app) return;
    auto asked = app->quit_requested();
    // Once a quit has been requested, the flush is skipped; it runs only when the loop ends
    // without one.
    if (asked && asked->value.load()) return;
    if (auto state = app->state()) quit::flush_on_exit(state);
  };
  start.events.process_end = [] { quit::leave_token().cancel(); };
  if (outcome.signed_in && outcome.reopen_widget) {
    // Unlike the event callbacks, this one holds the handle strongly. It stays unset unless the
    // user is signed in and the widget was visible.
    start.reopen_widget = [handle] {
      if (auto state = handle->state()) show_widget(*handle, *state);
    };
  }
  return start;
}

}  // namespace corvane::app
