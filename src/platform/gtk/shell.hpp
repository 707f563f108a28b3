#pragma once
// The shell's main-thread state and the window services over it. Only the
// main thread reads or writes anything here.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "error.hpp"
#include "platform/gtk/hooks.hpp"

namespace corvane::gtk {

class GtkApp;
class ScreenCover;
class Tray;

struct Shell;

struct Window {
  Shell* shell = nullptr;
  std::string label;
  std::string home_url;  // the page the window was built for
  // Null for a window this platform keeps only as a record so far.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = false;
  bool decorated = true;
  bool skip_taskbar = false;
  bool keep_above = false;
  bool visible = false;  // records only; a real window asks GTK
  // Bounds of the sizes a page may set, logical pixels; 0 for none.
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  // Last known position in logical pixels, and whether there is one.
  int x = 0;
  int y = 0;
  bool placed = false;
  // Logical y of the bottom edge that a resize keeps in place: the popover
  // opened above a bottom panel grows upwards. Any move forgets it.
  std::optional<int> keep_bottom;
  // The tray popover: kept inside its monitor's work area, taller pages
  // scroll inside it; `asked_height` is the page's last wish, granted again
  // once the window has more room.
  bool fit_work_area = false;
  int asked_height = 0;
  bool loaded = false;
  bool load_failed = false;
  // A page whose load has not committed a while after it was asked for is
  // asked for again, a bounded number of times (windows.cpp).
  unsigned start_timer = 0;
  int load_retries = 0;
  // A window maps only once its page has laid out its first frame since it
  // last started loading, so nothing ever shows (or takes a click as) an
  // empty surface. Until then a show is held, a focus with it, for at most
  // a bounded wait.
  bool drawn = false;
  unsigned load_generation = 0;
  bool show_pending = false;
  bool focus_pending = false;
  unsigned focus_time = 0;
  unsigned reveal_timer = 0;
  // The popover goes to the tray icon when it maps (a show not by a click).
  bool place_at_icon = false;
  // Where the window stood when it was hidden, logical pixels: a window
  // manager may place a re-mapped window anew, so it is put back there; how
  // often this show has done so, and the watch the server's map started,
  // which ends a moment later.
  std::optional<std::pair<int, int>> restore_at;
  int restore_moves = 0;
  unsigned restore_timer = 0;
  // Whether the page's process announced the page-process extension, which
  // then carries events and the agent's scripts to it too.
  bool page_messages = false;
};

struct Shell {
  GtkApp* app = nullptr;
  ShellObserver* observer = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  std::unique_ptr<Tray> tray;  // the icon "main", once set-up made it
  // Whether a lock screen or screen saver covers the screen, once set-up
  // started the watch; while it does, the pages' views are off the screen
  // inside their windows (set_screen_covered).
  std::unique_ptr<ScreenCover> cover;

  Shell();
  ~Shell();

  Window* find(std::string_view label);
  void notify_window(const Window& w, std::string_view op);
};

// Settles what the web processes take from the agent's environment; call it
// on the main thread before any other thread starts and before the first
// web view.
void prepare_web_processes();

// The shared web context: persistent storage under `data_dir`, our page
// scheme, the web settings every window uses.
Result<void> init_web_context(Shell& shell, const std::filesystem::path& data_dir);
void register_page_scheme(WebKitWebContext* context);

// Refuses navigation off our own pages and every new-window request.
void install_navigation_policy(WebKitWebView* view);

// Files a page hands over as downloads land in the user's download folder.
void install_downloads(WebKitWebContext* context);

// A web view's user content: the bridge shim (labelled for this window) and
// the script message handler that answers it.
WebKitUserContentManager* make_bridge_content(Shell& shell, Window& window);
// The page-process extension's messages for the window's view.
void connect_page_messages(Window& window);
// Runs `body`, an async function's body, in the window's page as the
// agent's own script (no page's content policy applies) and answers the JSON
// of its result, "null" for none, or what it threw. Through the page-process
// extension when the page's process has it, so the agent's process holds no
// script value; through the engine's API otherwise.
void evaluate_in_page(Window& window, const std::string& body, std::function<void(Result<std::string>)> done);
// Delivers an event to every own page (target none) or to one window's.
void deliver_event(Shell& shell, const std::optional<std::string>& target, const std::string& event,
                   const std::string& payload_json);

// Windows. Creation follows one window-table entry; the record-only form
// stands for a window whose real build comes later.
Result<Window*> create_window(Shell& shell, const app_config::WindowConfig& config);
Window& add_window_record(Shell& shell, std::string label, bool visible);
// The compact widget: its own window, its web view related to the popover's
// so that both pages live in one web process.
Result<Window*> create_widget_window(Shell& shell);

void show(Shell& shell, Window& w);
void hide(Shell& shell, Window& w);
void focus(Shell& shell, Window& w);
bool is_visible(const Window& w);
// Logical pixels in, as the pages ask.
void set_size(Window& w, int width, int height);
void set_position(Window& w, int x, int y);
void set_keep_above(Window& w, bool above);
int scale_factor(const Window& w);
// Physical pixels out.
struct Size { int width; int height; };
struct Point { int x; int y; };
Size inner_size(const Window& w);
Size outer_size(const Window& w);
Point inner_position(const Window& w);
Point outer_position(const Window& w);
// The window manager moves or resizes the window with the pointer.
void start_dragging(Window& w);
Result<void> start_resize_dragging(Window& w, std::string_view direction);

WindowRecord record(const Window& w);

// Takes every page's view off the screen when the screen becomes covered,
// and puts it back when it shows again: meanwhile the engine counts the page
// as hidden and paints nothing. The windows themselves stay mapped and in
// place, so nothing the user or the core knows of them changes.
void set_screen_covered(Shell& shell, bool covered);

}  // namespace corvane::gtk

namespace corvane::gtk {
// Starts the user's default browser on `url`, without waiting for it.
Result<void> open_in_browser(const std::string& url);
// Sends a desktop notification; `done` runs on the main thread with the outcome.
void send_notification(std::string title, std::string body, std::function<void(Result<void>)> done);
}  // namespace corvane::gtk
