/*
 * Answers shell requests from in-memory state and logs the ones that succeed as notices. An action
 * checks or changes the state under mu_, releases it, and then calls notify, which takes mu_ again
 * to append the notice and passes it to the observer. A failed request returns an error and leaves
 * no notice. The setters change what later calls report without producing notices themselves.
 */
#include "platform/headless/headless.hpp"

#include <cstdlib>

#include "session_files.hpp"

namespace corvane {

HeadlessApp::HeadlessApp() = default;

// Must be called with mu_ free, since std::mutex cannot be locked twice by one thread. The
// observer is copied under the lock and run after it, so it may call back into this object. With
// several threads, observer calls can overlap or arrive in another order than notices_ holds.
void HeadlessApp::notify(HeadlessNotice n) {
  std::function<void(const HeadlessNotice&)> obs;
  {
    std::lock_guard lock(mu_);
    notices_.push_back(n);
    obs = observer_;
  }
  if (obs) obs(n);
}

Result<void> HeadlessApp::emit(std::string_view event, std::string_view payload_json) {
  {
    std::lock_guard lock(mu_);
    if (emit_fails_) return fail("no page is listening");
  }
  notify({HeadlessNotice::Kind::Event, std::string(event), std::string(payload_json)});
  return {};
}

bool HeadlessApp::window_exists(std::string_view label) {
  std::lock_guard lock(mu_);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  return windows_.find(label) != windows_.end();
}

Result<void> HeadlessApp::show_window(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    // The flag is set before the notice goes out, so an observer asking window_visible already
    // sees the new state. Showing a visible window still yields a notice.
    it->second = true;
  }
  notify({HeadlessNotice::Kind::Window, std::string(label), "show"});
  return {};
}

Result<void> HeadlessApp::hide_window(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    it->second = false;
  }
  notify({HeadlessNotice::Kind::Window, std::string(label), "hide"});
  return {};
}

// Leaves visibility alone: a hidden window can be focused and stays hidden.
Result<void> HeadlessApp::focus_window(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    if (windows_.find(label) == windows_.end()) return fail("window not found");
  }
  notify({HeadlessNotice::Kind::Window, std::string(label), "focus"});
  return {};
}

Result<bool> HeadlessApp::window_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  return it->second;
}

// The new window starts visible. Hiding it keeps its record, so a second build fails even then.
Result<void> HeadlessApp::build_widget_window() {
  {
    std::lock_guard lock(mu_);
    if (windows_.find(kWidgetLabel) != windows_.end())
      return fail("a window with label `widget-compact` already exists");
    windows_.emplace(std::string(kWidgetLabel), true);
  }
  notify({HeadlessNotice::Kind::Window, std::string(kWidgetLabel), "build"});
  return {};
}

// The setting is not stored; it appears only in the notice, as "main on" for label "main" and
// true.
Result<void> HeadlessApp::set_always_on_top(std::string_view label, bool above) {
  {
    std::lock_guard lock(mu_);
    if (windows_.find(label) == windows_.end()) return fail("window not found");
  }
  notify({HeadlessNotice::Kind::Shell, "always_on_top", std::string(label) + (above ? " on" : " off")});
  return {};
}

// Calls done once, on the calling thread and before returning, with mu_ released so it may use
// this object. On success the notice comes first. An empty done would throw on either path.
void HeadlessApp::show_notification(std::string_view title, std::string_view body,
                                    std::function<void(Result<void>)> done) {
  bool fails;
  {
    std::lock_guard lock(mu_);
    fails = notification_fails_;
  }
  if (fails) return done(fail("no notification service"));
  notify({HeadlessNotice::Kind::Shell, "notification", std::string(title) + "\n" + std::string(body)});
  done({});
}

bool HeadlessApp::has_tray_icon() {
  std::lock_guard lock(mu_);
  return tray_icon_;
}

Result<void> HeadlessApp::set_tray_menu(const TrayMenu& menu) {
  std::string labels;
  {
    std::lock_guard lock(mu_);
    if (!tray_icon_) return fail("no tray icon");
    tray_menu_ = menu;
  }
  // Walks the caller's menu rather than tray_menu_, so no lock is needed. Entries "Open", a
  // separator and "Quit" give "Open|-|Quit".
  for (const auto& e : menu) {
    if (!labels.empty()) labels += '|';
    labels += e.separator() ? std::string("-") : e.label;
  }
  notify({HeadlessNotice::Kind::Shell, "tray_menu", labels});
  return {};
}

Result<void> HeadlessApp::open_url(std::string_view url) {
  {
    std::lock_guard lock(mu_);
    if (open_url_fails_) return fail("no browser to open the URL with");
  }
  notify({HeadlessNotice::Kind::OpenUrl, std::string(url), ""});
  return {};
}

std::optional<std::filesystem::path> HeadlessApp::app_data_dir() {
  auto dir = session_files::data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<std::uint64_t> HeadlessApp::idle_seconds() {
  std::lock_guard lock(mu_);
  return idle_;
}

std::optional<std::string> HeadlessApp::frontmost_app_name() {
  std::lock_guard lock(mu_);
  return frontmost_;
}

// Runs fn on the calling thread and returns when it has finished. Only main_mu_ is held, so fn may
// use the other methods, but it must not call run_on_main again: that mutex is not recursive.
void HeadlessApp::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(main_mu_);
  fn();
}

// No loop to end: the driver stops at the end of its input.
void HeadlessApp::request_quit() {}

// Earlier notices are not replayed to a new observer; an empty function stops the reporting while
// notices_ keeps growing.
void HeadlessApp::set_observer(std::function<void(const HeadlessNotice&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void HeadlessApp::set_idle_seconds(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(mu_);
  idle_ = seconds;
}

void HeadlessApp::set_frontmost(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  frontmost_ = std::move(name);
}

void HeadlessApp::set_emit_fails(bool fails) {
  std::lock_guard lock(mu_);
  emit_fails_ = fails;
}

void HeadlessApp::set_open_url_fails(bool fails) {
  std::lock_guard lock(mu_);
  open_url_fails_ = fails;
}

void HeadlessApp::set_notification_fails(bool fails) {
  std::lock_guard lock(mu_);
  notification_fails_ = fails;
}

// Removing the icon makes set_tray_menu fail but keeps the menu stored earlier.
void HeadlessApp::set_tray_icon(bool present) {
  std::lock_guard lock(mu_);
  tray_icon_ = present;
}

TrayMenu HeadlessApp::tray_menu() {
  std::lock_guard lock(mu_);
  return tray_menu_;
}

void HeadlessApp::add_window(std::string label, bool visible) {
  std::lock_guard lock(mu_);
  // Overwrites the visibility of a label that is already present.
  windows_[std::move(label)] = visible;
}

std::vector<HeadlessNotice> HeadlessApp::notices() {
  std::lock_guard lock(mu_);
  return notices_;
}

}  // namespace corvane
