#include "desktop/quit.hpp"

#include <future>

#include "heartbeat.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace corvane::quit {
namespace {

// The shell's exit road keeps its log target.
constexpr std::string_view kTarget = "shell::exit";

void run_leave(AppState& state) { heartbeat::leave_session(state, leave_token()); }

}  // namespace

const http::CancelToken& leave_token() {
  static const http::CancelToken token;
  return token;
}

std::optional<shell::QuitDialogTexts> confirmation(AppState& state) {
  bool tracking = state.activity.lock()->task_present;
  if (!tracking) return std::nullopt;
  // The file's locale now, not the menu's: a sign-out since has removed it.
  return shell::quit_dialog_texts(state.load_persisted().locale);
}

void leave_for_quit(QuitRequested* quit, AppState* state, bool on_main_thread) {
  if (quit) quit->value = true;
  if (state) {
    if (on_main_thread)
      rt::block_on([state] { run_leave(*state); });
    else
      run_leave(*state);
  }
}

bool refuses_exit(const QuitRequested* quit, int code) {
  bool quitting = quit && quit->value.load();
  if (quitting || code == kRestartCode) return false;
  log::debug(kTarget, "exit request refused", {{"code", std::to_string(code)}});
  return true;
}

void flush_on_exit(const std::shared_ptr<AppState>& state) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto started = rt::spawn_now([state, done] {
    run_leave(*state);
    done->set_value();
  });
  if (!started) {
    // Without a thread the leave runs here, bounded by its requests' limits.
    log::warn(kTarget, "exit flush runs on the loop's thread", {log::e(started.error())});
    run_leave(*state);
    return;
  }
  if (finished.wait_for(kExitFlushLimit) == std::future_status::ready) return;
  leave_token().cancel();
  log::warn(kTarget, "exit flush timed out");
}

}  // namespace corvane::quit
