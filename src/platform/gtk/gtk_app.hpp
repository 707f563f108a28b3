#pragma once
// The GTK/WebKitGTK back end of the platform seam. GTK and WebKit are touched
// on the main thread only: a call from any other thread that needs them is
// posted there and answered at once, optimistically, without waiting, since
// a worker waiting on the main thread could deadlock against a main thread
// blocked in a quit. Which windows exist and are visible is mirrored under a
// lock, so those two questions are answered from any thread.
//
// No GTK types appear here: the probe and `main` include this header.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "app_handle.hpp"
#include "platform/gtk/hooks.hpp"
#include "platform/gtk/loop.hpp"

namespace corvane::gtk {

struct Shell;
struct Window;

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  explicit GtkApp(ShellObserver* observer);
  ~GtkApp() override;

  // Main thread, after GTK is initialised: the shared web context with its
  // storage under `data_dir`.
  Result<void> start(const std::filesystem::path& data_dir);
  // Main thread: the windows of the window table, in its order, hidden or
  // shown as it says.
  Result<void> create_configured_windows(std::span<const app_config::WindowConfig> table);

  Loop& loop() { return loop_; }
  ShellObserver* observer() const { return observer_; }

  Result<void> emit(std::string_view event, std::string_view payload_json) override;
  bool window_exists(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<bool> window_visible(std::string_view label) override;
  Result<void> build_widget_window() override;
  Result<void> set_always_on_top(std::string_view label, bool above) override;
  Result<void> open_url(std::string_view url) override;
  void show_notification(std::string_view title, std::string_view body,
                         std::function<void(Result<void>)> done) override;
  bool has_tray_icon() override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::uint64_t> idle_seconds() override;
  std::optional<std::string> frontmost_app_name() override;
  void run_on_main(std::function<void()> fn) override;
  void request_quit() override;

  // Main thread, once at set-up: the callbacks by which the shell tells the
  // core what happened.
  void listen(ShellEvents events) { events_ = std::move(events); }
  const ShellEvents& events() const { return events_; }

  // Main thread: keeps a window's keep-above flag as the agent asks for it.
  void set_keep_above(std::string_view label, bool above);

  // Main thread: the tray icon "main" with `menu`. A desktop without a tray
  // is no error: the icon waits for one.
  Result<void> create_tray(const TrayMenu& menu);
  // Main thread: the popover's focus handling on the window `tray`.
  void attach_tray_popover();
  // Main thread, once the tray has its bus: the pages count as hidden while
  // a lock screen or screen saver covers the screen.
  void watch_screen_cover();

  // The tray for a test harness, all on the main thread. The icon's
  // rectangle is in physical pixels.
  struct IconRect {
    int x, y, width, height;
  };
  bool has_menu_item(std::string_view id);
  // Activates the item as a click on it would; false when there is none.
  bool activate_menu_item(std::string_view id);
  std::string tray_backend();  // "sni", "xembed" or "none"
  std::optional<IconRect> tray_geometry();
  // A left press and release at the icon's centre; false without an icon.
  bool tray_click();

  // Inspection for a test harness, all on the main thread.
  std::optional<WindowRecord> window_record(std::string_view label);
  // The window's page finished loading (and did not fail).
  bool page_loaded(std::string_view label);
  bool has_web_view(std::string_view label);
  // Runs `body` as the body of an async function in the window's page and
  // answers the JSON text of the value it resolves to ("null" for none), or
  // the page's error text.
  void call_function(std::string_view label, const std::string& body,
                     std::function<void(Result<std::string>)> done);
  // Writes a PNG snapshot of the window's web view to `path`.
  void snapshot_png(std::string_view label, const std::string& path, std::function<void(Result<void>)> done);

  // Called by the window services when a window's visibility changes.
  void mirror_window(std::string_view label, bool visible);

 private:
  Result<void> on_main_window_op(std::string_view label, void (*op)(Shell&, Window&));
  bool mirrored(std::string_view label);

  ShellObserver* observer_;
  Loop loop_;
  std::unique_ptr<Shell> shell_;
  std::mutex mirror_mu_;
  std::map<std::string, bool, std::less<>> mirror_;  // label -> visible
  std::atomic<bool> tray_made_{false};
  ShellEvents events_;
};

}  // namespace corvane::gtk
