#pragma once
// The one seam between the core and the desktop shell. The core sees only
// this interface: emit events to the pages, reach windows by label, build the
// widget, open the browser, find the application-data folder, read the idle
// time and the frontmost application, run work on the main thread, and hold
// the core's shared parts it was handed. The headless shell (tests,
// corvane-cmd) and the GTK/WebKitGTK shell each implement it in their own
// files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "session_files.hpp"

namespace corvane {

inline constexpr std::string_view kTrayLabel = "tray";
inline constexpr std::string_view kWidgetLabel = "widget-compact";
inline constexpr std::string_view kWidgetRoute = "/widget/compact";
using session_files::kAppIdentifier;

// One entry of the tray menu: an item with its id and label, or a
// separator (empty id).
struct TrayMenuEntry {
  std::string id;
  std::string label;
  bool separator() const { return id.empty(); }
  bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenu = std::vector<TrayMenuEntry>;

class AppHandle;

// The exit code of an exit request that asks for a restart; such a request
// is never refused.
inline constexpr int kRestartExitCode = std::numeric_limits<std::int32_t>::max();

// The quit confirmation's texts, in the language of the moment.
struct QuitDialogTexts {
  std::string title;
  std::string message;
  std::string confirm;  // the OK position, the default
  std::string cancel;
};

// What the shell tells the core, as callbacks it is handed at start. Each is
// called on the shell's main thread; one left unset hears nothing.
struct ShellEvents {
  // A page's command by name, with its arguments (none when the page sent
  // none). `answer` hears the JSON text of the result, or the error, once
  // and on any thread.
  std::function<void(std::string name, const json::Value* args, std::function<void(Result<std::string>)> answer)>
      page_call;
  // A tray menu item was chosen, by its id.
  std::function<void(std::string_view id)> menu_item;
  // The window manager closed a window, by its label: the shell hides it.
  std::function<void(std::string_view label)> window_closed;
  // The menu's "Quit" asks first: the confirmation's texts, or none when it
  // quits at once.
  std::function<std::optional<QuitDialogTexts>()> quit_confirmation;
  // The quit goes ahead: marks it as requested and leaves the session,
  // blocking the calling thread until the leave is over. Any thread.
  std::function<void(bool on_main_thread)> leave_for_quit;
  // An exit request with this code is refused (until the quit was asked for).
  std::function<bool(int code)> refuses_exit;
  // The loop's final event: the final exit's bounded leave, unless a quit
  // already left.
  std::function<void()> loop_end;
  // After the loop: nothing of a leave may go out any more.
  std::function<void()> process_end;
};

// What the core's set-up leaves for the shell's own window steps.
struct ShellStart {
  TrayMenu tray_menu;          // the tray icon's first menu
  bool tray_detached = false;  // the popover's pin survives a restart
  bool signed_in = false;      // a signed-out user is shown the popover at once
  // Set when a signed-in user left the widget open: reopens it and stores it
  // visible. Run last, once the popover is in place.
  std::function<void()> reopen_widget;
  ShellEvents events;
};

// The core's set-up, handed to the shell by the program that puts the
// application together. The shell runs it on its main thread once its
// configured windows exist, before the tray icon is made.
using StartCore = std::function<Result<ShellStart>(const std::shared_ptr<AppHandle>&)>;

// Whether the tray popover stays on top when it loses focus (the pin).
struct TrayDetached {
  std::atomic<bool> value{false};
};

struct AppState;
struct QuitRequested;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event, with its payload as JSON text, to every page.
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;

  virtual bool window_exists(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<bool> window_visible(std::string_view label) = 0;
  // The compact widget: label `widget-compact`, route "/widget/compact", created visible.
  virtual Result<void> build_widget_window() = 0;

  // Keeps the window above all others, or lets it go (the popover's pin).
  virtual Result<void> set_always_on_top(std::string_view label, bool above) = 0;

  // Opens a URL in the user's default browser.
  virtual Result<void> open_url(std::string_view url) = 0;

  // Raises a desktop notification with only a title and a body. `done` hears
  // how it went, on any thread and possibly after this returns.
  virtual void show_notification(std::string_view title, std::string_view body,
                                 std::function<void(Result<void>)> done) = 0;

  // The tray icon "main" exists.
  virtual bool has_tray_icon() = 0;
  // Replaces the tray icon's menu.
  virtual Result<void> set_tray_menu(const TrayMenu& menu) = 0;

  // The per-user application-data folder for this application, when known.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;

  // Seconds since the last keyboard or mouse input; none when unknown.
  virtual std::optional<std::uint64_t> idle_seconds() = 0;
  // Name of the frontmost application; none when unknown.
  virtual std::optional<std::string> frontmost_app_name() = 0;

  // Runs `fn` on the thread of the window event loop.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // The tray menu's "Quit": the shell's own quit road, which asks first when
  // a task is tracked. Main thread.
  virtual void request_quit() = 0;

  // The core's shared parts, handed to the shell once the application is put
  // together (app::start_state). The first hand-over of each wins, and one
  // never handed over answers nullptr.
  bool hand_over(std::shared_ptr<AppState> state) { return keep(state_, std::move(state)); }
  bool hand_over(std::shared_ptr<TrayDetached> pin) { return keep(tray_detached_, std::move(pin)); }
  bool hand_over(std::shared_ptr<QuitRequested> quit) { return keep(quit_requested_, std::move(quit)); }
  std::shared_ptr<AppState> state() { return look(state_); }
  std::shared_ptr<TrayDetached> tray_detached() { return look(tray_detached_); }
  std::shared_ptr<QuitRequested> quit_requested() { return look(quit_requested_); }

 private:
  template <typename T>
  bool keep(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    std::lock_guard lock(parts_mu_);
    if (slot) return false;
    slot = std::move(value);
    return true;
  }
  template <typename T>
  std::shared_ptr<T> look(const std::shared_ptr<T>& slot) {
    std::lock_guard lock(parts_mu_);
    return slot;
  }

  std::mutex parts_mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<TrayDetached> tray_detached_;
  std::shared_ptr<QuitRequested> quit_requested_;
};

}  // namespace corvane
