#pragma once
// Whether anybody can see the screen. A lock screen or screen saver over the
// whole screen, or the X server's own blanking, leaves every window mapped
// where it was, so the engine would go on painting the pages (the widget's
// blinking dot included) for nobody, through every lunch break and meeting.
// The shell takes the pages' views off the screen while it is covered; the
// pages then count as hidden until it is uncovered.
//
// Two kinds of source, and the screen is covered while any of them says so:
// - the desktop's screen saver on the session bus: the "ActiveChanged"
//   signal of the screen-saver services of the common desktops, each taken
//   only from the owner of its name. A service that leaves the bus (a locker
//   that crashed) covers nothing any more;
// - the X server's own screen saver, from its MIT-SCREEN-SAVER events.
// A click on the tray icon shows that the user is at the screen, whatever a
// source last said. Main thread only.

#include <functional>
#include <memory>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace corvane::gtk {

class ScreenCover {
 public:
  using Changed = std::function<void(bool covered)>;

  // Starts watching; `changed` runs each time the covered state flips.
  // `bus` may be null (no session bus): the X server's saver is still read.
  ScreenCover(GDBusConnection* bus, Changed changed);
  ~ScreenCover();
  ScreenCover(const ScreenCover&) = delete;
  ScreenCover& operator=(const ScreenCover&) = delete;

  bool covered() const { return covered_; }
  // The user was seen at the screen: nothing covers it now.
  void user_seen();

  // For the bus and X callbacks.
  struct Source;
  struct XEvents;
  void source_says(Source& source, bool active);

 private:
  void recompute();

  GDBusConnection* bus_ = nullptr;
  Changed changed_;
  std::vector<std::unique_ptr<Source>> sources_;
  Source* x_source_ = nullptr;  // one of `sources_`, when the server has the extension
  int x_notify_event_ = -1;
  bool covered_ = false;
};

}  // namespace corvane::gtk
