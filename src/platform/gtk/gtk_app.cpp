/*
 * Carries the core's requests to the shell's windows, tray and pages. A call that may come from a
 * worker copies its arguments into a closure and hands it to Loop::post, which runs it at once on
 * the main thread and queues it otherwise, so its success means accepted rather than done. Such
 * calls first consult the mirror map, under its mutex, or the atomic tray flag. The shell itself
 * has no lock, so methods that reach into it directly belong on the main thread. The tray has to
 * be created before the popover and the screen cover are attached to it.
 */
#include "platform/gtk/gtk_app.hpp"

#include <cairo.h>

#include "log.hpp"
#include "session_files.hpp"
#include "platform/gtk/exit.hpp"
#include "platform/gtk/screen_cover.hpp"
#include "platform/gtk/shell.hpp"
#include "platform/gtk/tray.hpp"
#include "files.hpp"
#include "platform/gtk/x11_services.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell";


// Carries the target path and the callback across the asynchronous snapshot; allocated in
// snapshot_png and freed in on_snapshot.
struct ShotDone {
  std::string path;
  std::function<void(Result<void>)> done;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so each return below frees the request after its callback has run.
  std::unique_ptr<ShotDone> shot(static_cast<ShotDone*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface == nullptr) {
    std::string text = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
    return shot->done(fail(std::move(text)));
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, shot->path.c_str());
  // The surface is the caller's to release; the status is a plain value, so it can still be
  // checked afterwards.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return shot->done(fail(cairo_status_to_string(status)));
  shot->done({});
}

}  // namespace

// The shell gets a raw pointer back to its owner. The object must be held by a std::shared_ptr
// before methods that post are used, because they call shared_from_this. The observer may be null.
GtkApp::GtkApp(ShellObserver* observer) : observer_(observer), shell_(std::make_unique<Shell>()) {
  shell_->app = this;
  shell_->observer = observer;
}

// Defined here because the header only declares Shell, and the unique_ptr needs the complete type
// to delete it.
GtkApp::~GtkApp() = default;

Result<void> GtkApp::start(const std::filesystem::path& data_dir) { return init_web_context(*shell_, data_dir); }

Result<void> GtkApp::create_configured_windows(std::span<const app_config::WindowConfig> table) {
  for (const auto& config : table) CV_TRY(create_window(*shell_, config));
  return {};
}

void GtkApp::mirror_window(std::string_view label, bool visible) {
  // An unknown label is added, not refused, so show_window and hide_window check for the entry
  // first; otherwise a mistyped label would begin to count as an existing window.
  std::lock_guard lock(mirror_mu_);
  mirror_.insert_or_assign(std::string(label), visible);
}

bool GtkApp::mirrored(std::string_view label) {
  std::lock_guard lock(mirror_mu_);
  return mirror_.find(label) != mirror_.end();
}

Result<void> GtkApp::emit(std::string_view event, std::string_view payload_json) {
  Loop::post([self = shared_from_this(), e = std::string(event), p = std::string(payload_json)] {
    // An empty payload becomes the JSON text `null`, so the pages still receive valid JSON.
    deliver_event(*self->shell_, std::nullopt, e, p.empty() ? std::string("null") : p);
  });
  return {};
}

bool GtkApp::window_exists(std::string_view label) { return mirrored(label); }

// Checks twice: the mirror on the calling thread gives the immediate error, and the lookup on the
// main thread covers a window that is gone, or not built, by the time the closure runs. In that
// second case nothing happens and the caller has already been told success.
Result<void> GtkApp::on_main_window_op(std::string_view label, void (*op)(Shell&, Window&)) {
  if (!mirrored(label)) return fail("window not found");
  Loop::post([self = shared_from_this(), l = std::string(label), op] {
    if (Window* w = self->shell_->find(l)) op(*self->shell_, *w);
  });
  return {};
}

Result<void> GtkApp::show_window(std::string_view label) {
  // Updated before the operation is posted, so a worker that calls window_visible right after
  // show_window reads true even while the show is still queued.
  if (mirrored(label)) mirror_window(label, true);
  // The agent's own shows of the popover (at start, from the menu) open it
  // at the tray icon, as a click on the icon does.
  if (label == kTrayLabel)
    return on_main_window_op(label, [](Shell& shell, Window& w) {
      // Set ahead of the show; a popover already on screen does not get the flag.
      if (!is_visible(w)) w.place_at_icon = true;
      show(shell, w);
    });
  return on_main_window_op(label, show);
}

Result<void> GtkApp::hide_window(std::string_view label) {
  if (mirrored(label)) mirror_window(label, false);
  return on_main_window_op(label, hide);
}

Result<void> GtkApp::focus_window(std::string_view label) { return on_main_window_op(label, focus); }

Result<bool> GtkApp::window_visible(std::string_view label) {
  std::lock_guard lock(mirror_mu_);
  auto it = mirror_.find(label);
  if (it == mirror_.end()) return fail("window not found");
  return it->second;
}

Result<void> GtkApp::build_widget_window() {
  {
    // Check and insertion share one lock, so of two simultaneous calls one reserves the label and
    // the other fails. The scope must close before the post: on the main thread the closure runs
    // inline and may lock this same non-recursive mutex, which would deadlock.
    std::lock_guard lock(mirror_mu_);
    if (mirror_.find(kWidgetLabel) != mirror_.end())
      return fail("a window with label `widget-compact` already exists");
    mirror_.emplace(std::string(kWidgetLabel), true);
  }
  Loop::post([self = shared_from_this()] {
    Shell& shell = *self->shell_;
    if (shell.find(kWidgetLabel)) return;
    // The core was told the build went ahead; a refusal now leaves no window.
    auto made = create_widget_window(shell);
    if (!made) {
      std::lock_guard lock(self->mirror_mu_);
      // Gives the reserved label back, so window_exists answers false again and a later build can
      // be tried.
      self->mirror_.erase(std::string(kWidgetLabel));
      return;
    }
    shell.notify_window(**made, "build");
  });
  return {};
}

Result<void> GtkApp::set_always_on_top(std::string_view label, bool above) {
  if (!mirrored(label)) return fail("window not found");
  // Posts its own closure because on_main_window_op takes a plain function pointer, which cannot
  // carry `above`.
  Loop::post([self = shared_from_this(), l = std::string(label), above] { self->set_keep_above(l, above); });
  return {};
}

Result<void> GtkApp::open_url(std::string_view url) {
  std::string u(url);
  // From the loop (every sync command) the opener's error is the answer;
  // from elsewhere it can only be logged.
  if (Loop::on_main_thread()) {
    // The observer hears of the request before the attempt, so it is told even when the browser
    // fails to open.
    if (observer_) observer_->on_open_url(u);
    return open_in_browser(u);
  }
  Loop::post([self = shared_from_this(), u] {
    if (self->observer_) self->observer_->on_open_url(u);
    if (auto opened = open_in_browser(u); !opened)
      log::warn("shell::opener", "could not open the browser", {log::e(opened.error())});
  });
  return {};
}

void GtkApp::show_notification(std::string_view title, std::string_view body,
                               std::function<void(Result<void>)> done) {
  // The callback moves along with the texts and is called later from the main loop, with success
  // or with the bus error.
  Loop::post([t = std::string(title), b = std::string(body), done = std::move(done)]() mutable {
    send_notification(std::move(t), std::move(b), std::move(done));
  });
}

bool GtkApp::has_tray_icon() { return tray_made_.load(); }

Result<void> GtkApp::set_tray_menu(const TrayMenu& menu) {
  // Reads the atomic flag, not shell_->tray, because this may run on a worker while the pointer
  // belongs to the main thread.
  if (!tray_made_.load()) return fail("no tray icon");
  Loop::post([self = shared_from_this(), menu] {
    if (self->shell_->tray) self->shell_->tray->set_menu(menu);
  });
  return {};
}

Result<void> GtkApp::create_tray(const TrayMenu& menu) {
  auto tray = std::make_unique<Tray>(*shell_);
  // The tray is started while still a local, so a failed start leaves the shell without one and
  // the flag false. The flag is raised last, once the pointer is in place.
  CV_TRY_VOID(tray->start(menu));
  shell_->tray = std::move(tray);
  tray_made_.store(true);
  return {};
}

void GtkApp::attach_tray_popover() {
  if (!shell_->tray) return;
  if (Window* w = shell_->find(kTrayLabel)) shell_->tray->attach_popover(*w);
}

void GtkApp::watch_screen_cover() {
  Shell* shell = shell_.get();
  // Without a tray the cover is given a null bus, hence the order: create_tray first. The callback
  // holds a raw shell pointer because the shell owns the cover.
  GDBusConnection* bus = shell->tray ? shell->tray->bus() : nullptr;
  shell->cover = std::make_unique<ScreenCover>(bus, [shell](bool covered) { set_screen_covered(*shell, covered); });
}

bool GtkApp::has_menu_item(std::string_view id) { return shell_->tray && shell_->tray->has_item(id); }

bool GtkApp::activate_menu_item(std::string_view id) {
  if (!shell_->tray) return false;
  GtkMenu* menu = shell_->tray->menu();
  if (menu == nullptr) return false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* l = items; l && !found; l = l->next) {
    auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "corvane-id"));
    // Items that carry no id are skipped; the first match ends the search.
    if (item_id && id == item_id) found = GTK_WIDGET(l->data);
  }
  // Frees just the list; the widgets belong to the menu, so `found` stays usable.
  g_list_free(items);
  if (!found) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

std::string GtkApp::tray_backend() {
  return shell_->tray ? std::string(shell_->tray->backend()) : std::string("none");
}

std::optional<GtkApp::IconRect> GtkApp::tray_geometry() {
  if (!shell_->tray) return std::nullopt;
  auto g = shell_->tray->geometry();
  if (!g) return std::nullopt;
  return IconRect{static_cast<int>(g->x), static_cast<int>(g->y), static_cast<int>(g->width),
                  static_cast<int>(g->height)};
}

bool GtkApp::tray_click() { return shell_->tray && shell_->tray->click(); }

std::optional<std::filesystem::path> GtkApp::app_data_dir() {
  auto dir = session_files::data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<std::uint64_t> GtkApp::idle_seconds() { return x11::idle_seconds(); }

std::optional<std::string> GtkApp::frontmost_app_name() { return x11::frontmost_app_name(); }

void GtkApp::run_on_main(std::function<void()> fn) { Loop::post(std::move(fn)); }

// The gtk:: qualifier is needed: unqualified, the name would resolve to this member and hide the
// free function. The same holds in set_keep_above.
void GtkApp::request_quit() { gtk::request_quit(*this); }

void GtkApp::set_keep_above(std::string_view label, bool above) {
  if (Window* w = shell_->find(label)) gtk::set_keep_above(*w, above);
}

std::optional<WindowRecord> GtkApp::window_record(std::string_view label) {
  Window* w = shell_->find(label);
  if (w == nullptr) return std::nullopt;
  return record(*w);
}

bool GtkApp::page_loaded(std::string_view label) {
  Window* w = shell_->find(label);
  return w != nullptr && w->view != nullptr && w->loaded;
}

bool GtkApp::has_web_view(std::string_view label) {
  Window* w = shell_->find(label);
  return w != nullptr && w->view != nullptr;
}

void GtkApp::call_function(std::string_view label, const std::string& body,
                           std::function<void(Result<std::string>)> done) {
  Window* w = shell_->find(label);
  // A missing window or view is reported through the callback before this returns, so callers must
  // be ready for `done` to run inside the call.
  if (w == nullptr || w->view == nullptr) return done(fail("no window " + std::string(label)));
  evaluate_in_page(*w, body, std::move(done));
}

void GtkApp::snapshot_png(std::string_view label, const std::string& path, std::function<void(Result<void>)> done) {
  Window* w = shell_->find(label);
  if (w == nullptr || w->view == nullptr) return done(fail("no window " + std::string(label)));
  // Ownership of the request passes to on_snapshot, which uses neither the app nor the Window. The
  // image covers the visible part of the page, not its full scroll height.
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new ShotDone{path, std::move(done)});
}

}  // namespace corvane::gtk
