#pragma once
// The shell without a display: windows are records, events and browser opens
// are reported to an observer. Used by the tests and by corvane-cmd.

#include <map>
#include <vector>

#include "app_handle.hpp"

namespace corvane {

struct HeadlessNotice {
  // Shell: one of the shell's other services was asked for something; name
  // says which ("always_on_top", "notification", "tray_menu"), payload what.
  enum class Kind { Event, Window, OpenUrl, Shell };
  Kind kind;
  std::string name;     // event name, window label, URL or shell service
  std::string payload;  // event payload JSON, window op (show|hide|focus|build), or the service's detail
};

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp();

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

  // Test controls.
  void set_observer(std::function<void(const HeadlessNotice&)> observer);
  void set_idle_seconds(std::optional<std::uint64_t> seconds);
  void set_frontmost(std::optional<std::string> name);
  // Makes event emission or the browser opener fail, as a real shell's can.
  void set_emit_fails(bool fails);
  void set_open_url_fails(bool fails);
  void set_notification_fails(bool fails);
  // Pretends the tray icon exists; without one a menu has nowhere to go.
  void set_tray_icon(bool present);
  // The menu last put on the icon.
  TrayMenu tray_menu();
  // Pretends the window exists (the tray popover exists from start-up).
  void add_window(std::string label, bool visible);
  std::vector<HeadlessNotice> notices();

 private:
  void notify(HeadlessNotice n);
  std::mutex mu_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::optional<std::uint64_t> idle_;
  std::optional<std::string> frontmost_;
  bool emit_fails_ = false;
  bool open_url_fails_ = false;
  bool notification_fails_ = false;
  bool tray_icon_ = false;
  TrayMenu tray_menu_;
  std::function<void(const HeadlessNotice&)> observer_;
  std::vector<HeadlessNotice> notices_;
  std::mutex main_mu_;  // run_on_main: one at a time, like a single event loop
};

}  // namespace corvane
