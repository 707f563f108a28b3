#pragma once
// A private session bus and a small StatusNotifierWatcher on it, the part of
// a panel that a status notifier item talks to:
//
//   corvane::testing::SessionBus bus;                      // dbus-daemon --session
//   corvane::testing::NotifierWatcher watcher(bus.address());
//   env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();      // the agent joins that bus
//   watcher.wait_registrations(1);
//   watcher.activate(600, 30);                            // a left click at (600, 30)
//
// The watcher answers RegisterStatusNotifierItem and remembers who
// registered; it calls the item's methods and reads its exported menu as a
// panel would. Its D-Bus work runs on a thread of its own.
//
// Beside them, a desktop's screen saver: it owns its service name and says
// when its shield goes up or down, as a lock screen does:
//
//   corvane::testing::ScreenSaverService saver(bus.address());
//   saver.set_active(true);                               // the screen is locked

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace corvane::testing {

// dbus-daemon with the tests' own bus configuration (test_bus_config()), in
// a process group of its own.
class SessionBus {
 public:
  SessionBus();  // throws std::runtime_error when the daemon does not come up
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  ProcessGroup process_;
  std::string address_;
};

class ScreenSaverService {
 public:
  // Connects to the bus at `address` and owns `name` there; throws
  // std::runtime_error when it cannot.
  explicit ScreenSaverService(const std::string& address, std::string name = "org.freedesktop.ScreenSaver");
  ~ScreenSaverService();
  ScreenSaverService(const ScreenSaverService&) = delete;
  ScreenSaverService& operator=(const ScreenSaverService&) = delete;

  // Sends ActiveChanged(active) from the name's owner; false when it could not.
  bool set_active(bool active);
  // The same signal from a connection of its own that owns no name, as any
  // other program on the bus could send it.
  bool impersonate(bool active);
  // Leaves the bus without a word, as a locker that crashed.
  void leave();

 private:
  std::string address_;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
};

class NotifierWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  struct Registration {
    std::string service;  // as the item gave it
    std::string sender;   // its unique bus name
    Clock::time_point at;
  };
  // One menu entry as exported: its id, its label, or "-" for a separator.
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool operator==(const MenuEntry&) const = default;
  };

  // Connects to the bus at `address` and owns the watcher's name there.
  explicit NotifierWatcher(const std::string& address);  // throws std::runtime_error
  ~NotifierWatcher();
  NotifierWatcher(const NotifierWatcher&) = delete;
  NotifierWatcher& operator=(const NotifierWatcher&) = delete;

  // Gives the watcher's name up and takes it again: a panel restarting.
  void restart();

  std::vector<Registration> registrations() const;
  bool wait_registrations(std::size_t count, std::chrono::milliseconds timeout = kDesktopDeadline) const;

  // Methods of the last registered item; false when the call failed.
  bool activate(int x, int y);
  // The item's properties ItemIsMenu and Menu, and its icon's width x height.
  std::optional<bool> item_is_menu();
  std::optional<std::string> menu_path();
  std::optional<std::pair<int, int>> icon_size();
  // A text property of the item (IconName, IconThemePath, …).
  std::optional<std::string> text_property(const char* name);
  // The exported menu's top level, in order.
  std::vector<MenuEntry> menu();
  // Revisions announced with LayoutUpdated so far.
  std::size_t layout_updates() const;
  // A click on a menu entry, as a panel sends it.
  bool click_menu(int id);

 private:
  void run();
  bool own_name();
  std::optional<std::string> item() const;
  // A property of the last registered item whose D-Bus type is `type`.
  std::optional<std::string> string_property(const char* name, const char* type);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned layout_signal_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  std::string start_error_;
  std::vector<Registration> registrations_;
  std::size_t layout_updates_ = 0;

  friend struct WatcherCallbacks;
};

}  // namespace corvane::testing
