/*
 * Plays the desktop side of the tray and lock-screen protocols on a D-Bus bus, using GDBus.
 * NotifierWatcher runs a GLib main loop on its own thread, where callbacks record registrations
 * and menu updates under mu_ and wake waiters through cv_. The test's thread reads those records
 * and makes blocking calls to the last registered item over the same connection.
 * ScreenSaverService needs no loop, as it only sends signals. The bus has to be up before either
 * is built, since both connect in their constructors.
 */
#include "support/status_notifier.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Bounds each blocking call, so an item that does not answer fails the call after ten seconds
// instead of hanging the test.
constexpr int kCallTimeoutMs = 10'000;

// GDBus dispatches calls and property reads by this description, so a method or property has to be
// declared here before WatcherCallbacks can see it.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes ownership of the error: it is freed here and must not be used afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A connection of its own to the bus at `address`, or null with `failed` set.
GDBusConnection* join_bus(const std::string& address, std::string& failed) {
  GError* error = nullptr;
  // A private connection, not GLib's shared one, so each caller has its own unique bus name and
  // can close it without affecting others. The message-bus flag makes GDBus do the Hello exchange
  // that assigns that name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) failed = take_error(error);
  return bus;
}

// Owns `name` on the bus; true when the connection is now its primary owner.
bool request_name(GDBusConnection* bus, const char* name) {
  // DO_NOT_QUEUE: ours now, or not at all.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1 is the reply for becoming primary owner. Any other reply counts as failure, including the
  // one for a name this connection already owns.
  return result == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bus

SessionBus::SessionBus() {
  // The daemon writes its address to descriptor 3 once it is listening, so reading that line also
  // waits for startup. --nofork keeps it the process that process_ started, which the destructor
  // can then end.
  address_ = first_line_on_fd3(process_, {"dbus-daemon", "--config-file=" + test_bus_config(), "--nofork", "--nopidfile", "--print-address=3"},
                               "dbus-daemon");
}

SessionBus::~SessionBus() { process_.terminate(5s); }

// ---------------------------------------------------------------------------
// The watcher

struct WatcherCallbacks {
  // Runs on the watcher's thread. Every declared method gets an empty reply, but only an item
  // registration is recorded. The same item registering twice leaves two entries.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotifierWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the text from params; the Registration makes its own copy before the call
      // returns.
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard lock(self->mu_);
        self->registrations_.push_back({service, sender ? sender : "", NotifierWatcher::Clock::now()});
      }
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The two fixed properties are answered first, so what falls through is the list of registered
  // items. It gives the service strings as they were received, not the resolved names from item().
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer data) {
    auto* self = static_cast<NotifierWatcher*>(data);
    std::string_view p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& r : self->registrations_) g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
  }

  // The subscription names no sender or path, so this counts LayoutUpdated signals from every
  // connection on the bus.
  static void layout_updated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer data) {
    auto* self = static_cast<NotifierWatcher*>(data);
    {
      std::lock_guard lock(self->mu_);
      ++self->layout_updates_;
    }
    self->cv_.notify_all();
  }
};

// Blocks until run() has either taken the watcher's name or failed. run() sets context_, loop_ and
// bus_ before ready_, so other threads can read them once this returns.
NotifierWatcher::NotifierWatcher(const std::string& address) : address_(address) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ready_; });
  if (!start_error_.empty()) {
    // The destructor does not run when a constructor throws, so the thread is joined here. The
    // lock is released first because a callback still queued in run() may need mu_.
    lock.unlock();
    thread_.join();
    throw std::runtime_error("status notifier watcher: " + start_error_);
  }
}

void NotifierWatcher::run() {
  context_ = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default at registration, so this
  // has to come before the object and the signal are registered.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  std::string failed;
  bus_ = join_bus(address_, failed);
  if (failed.empty()) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{WatcherCallbacks::call, WatcherCallbacks::property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kWatcherPath, node->interfaces[0], &vtable, this, nullptr,
                                                   &error);
    // The registration holds its own reference to the interface description, so the node can go.
    g_dbus_node_info_unref(node);
    if (object_id_ == 0) failed = take_error(error);
  }
  if (failed.empty()) {
    layout_signal_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated",
                                                        nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        WatcherCallbacks::layout_updated, this, nullptr);
    // The name is taken last: an item that sees it appear may register at once, and the object has
    // to be there to answer.
    if (!own_name()) failed = "cannot own " + std::string(kWatcherName);
  }
  {
    // Set on failure too, or the constructor would wait forever.
    std::lock_guard lock(mu_);
    start_error_ = failed;
    ready_ = true;
  }
  cv_.notify_all();
  if (failed.empty()) g_main_loop_run(loop_);

  // Reached after the loop quits and also after a failed start, so each step checks what was set
  // up.
  if (bus_) {
    if (layout_signal_) g_dbus_connection_signal_unsubscribe(bus_, layout_signal_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  // Whatever the connection left queued goes with the context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

NotifierWatcher::~NotifierWatcher() {
  // From inside the loop: a quit before the loop has started would be lost.
  GSource* quit = g_idle_source_new();
  // The destructor runs only for a watcher that started, so loop_ and context_ are set. Attaching
  // a source from another thread is allowed and wakes the loop.
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // run() does the rest of the cleanup on its own thread, so the members have to outlive it.
  if (thread_.joinable()) thread_.join();
}

bool NotifierWatcher::own_name() { return request_name(bus_, kWatcherName); }

// The connection and the exported object stay, so the watcher keeps its unique bus name and only
// the well-known name goes and comes back. layout_updates_ keeps counting across the restart.
void NotifierWatcher::restart() {
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  {
    // Cleared while nobody owns the name, so an item that registers as soon as the name returns is
    // not wiped out.
    std::lock_guard lock(mu_);
    registrations_.clear();
  }
  if (!own_name()) throw std::runtime_error("status notifier watcher: cannot take the name back");
}

std::vector<NotifierWatcher::Registration> NotifierWatcher::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

// Counts registrations since the last restart(), including repeats from the same item.
bool NotifierWatcher::wait_registrations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; });
}

std::size_t NotifierWatcher::layout_updates() const {
  std::lock_guard lock(mu_);
  return layout_updates_;
}

// The bus name to call for the newest registration. A service of "/StatusNotifierItem" sent by
// ":1.5" gives ":1.5", while "org.example.Item" is returned as it is.
std::optional<std::string> NotifierWatcher::item() const {
  std::lock_guard lock(mu_);
  if (registrations_.empty()) return std::nullopt;
  const Registration& r = registrations_.back();
  // An item may give its object path instead of a name: then its sender.
  return r.service.starts_with('/') ? r.sender : r.service;
}

namespace {

// Consumes a floating params, as g_variant_new returns. A null reply_type accepts any reply. The
// result is null on an error or timeout; otherwise the caller has to unref it.
GVariant* call_item(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                    const char* method, GVariant* params, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, params,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kCallTimeoutMs, nullptr, nullptr);
}

GVariant* item_property(GDBusConnection* bus, const std::string& name, const char* property) {
  GVariant* reply = call_item(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, property), "(v)");
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get wraps the value in a variant. "v" hands out a reference of its own, so value outlives the
  // reply and the caller releases it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

bool NotifierWatcher::activate(int x, int y) {
  auto name = item();
  if (!name) return false;
  GVariant* reply = call_item(bus_, *name, "/StatusNotifierItem", kItemInterface, "Activate",
                              g_variant_new("(ii)", x, y), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<bool> NotifierWatcher::item_is_menu() {
  auto name = item();
  if (!name) return std::nullopt;
  GVariant* v = item_property(bus_, *name, "ItemIsMenu");
  // No value means the property could not be read as a boolean, which callers can tell apart from
  // an item that answered false.
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
    if (v) g_variant_unref(v);
    return std::nullopt;
  }
  bool out = g_variant_get_boolean(v);
  g_variant_unref(v);
  return out;
}

std::optional<std::string> NotifierWatcher::string_property(const char* name, const char* type) {
  auto item_name = item();
  if (!item_name) return std::nullopt;
  GVariant* v = item_property(bus_, *item_name, name);
  // g_variant_get_string accepts only string-like types, so a property of another type is turned
  // away first. `type` itself has to be such a type, as "s" and "o" are.
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE(type))) {
    if (v) g_variant_unref(v);
    return std::nullopt;
  }
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

std::optional<std::string> NotifierWatcher::menu_path() { return string_property("Menu", "o"); }

std::optional<std::string> NotifierWatcher::text_property(const char* name) { return string_property(name, "s"); }

std::optional<std::pair<int, int>> NotifierWatcher::icon_size() {
  auto name = item();
  if (!name) return std::nullopt;
  GVariant* v = item_property(bus_, *name, "IconPixmap");
  if (v == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> out;
  // Only the first pixmap is looked at. Its size counts only if the data holds four bytes per
  // pixel: 22 x 22 needs 1936 bytes, and any other length gives no size.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)")) && g_variant_n_children(v) > 0) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
    if (g_variant_n_children(bytes) == std::size_t(w) * std::size_t(h) * 4) out = std::pair{w, h};
    g_variant_unref(bytes);
  }
  g_variant_unref(v);
  return out;
}

// An empty result can mean a menu without entries, no registered item, no menu path or a failed
// call.
std::vector<NotifierWatcher::MenuEntry> NotifierWatcher::menu() {
  std::vector<MenuEntry> out;
  auto name = item();
  auto path = menu_path();
  if (!name || !path) return out;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("as"));
  // Asks for the layout below root entry 0, at any depth (-1) and with all properties (an empty
  // name list). g_variant_new consumes the builder, so it is not cleared here.
  GVariant* reply = call_item(bus_, *name, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(iias)", 0, -1, &props), "(u(ia{sv}av))");
  if (reply == nullptr) return out;
  GVariant* children = nullptr;
  g_variant_get(reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  for (std::size_t i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes boxed in a variant, so it is unwrapped before its id and properties can be
    // read. Its own submenu is skipped, which keeps the result to the top level.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &child_props, nullptr);
    MenuEntry entry{id, ""};
    const gchar* text = nullptr;
    // The separator type wins over a label; an entry with neither keeps an empty label. text
    // borrows from child_props, so it is copied before the unref below.
    if (g_variant_lookup(child_props, "type", "&s", &text) && std::string_view(text) == "separator")
      entry.label = std::string(1, '-');
    else if (g_variant_lookup(child_props, "label", "&s", &text))
      entry.label = text;
    out.push_back(std::move(entry));
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(reply);
  return out;
}

bool NotifierWatcher::click_menu(int id) {
  auto name = item();
  auto path = menu_path();
  if (!name || !path) return false;
  // True means the item answered the event, not that the entry's action has finished. The data and
  // timestamp are plain zeros.
  GVariant* reply = call_item(bus_, *name, path->c_str(), "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// ---------------------------------------------------------------------------
// A screen saver

namespace {

// Broadcasts the signal with no destination, so any subscriber on the bus can get it whether or
// not `bus` owns `name`.
bool send_active_changed(GDBusConnection* bus, const std::string& name, bool active) {
  // The path the screen savers use: the name with its dots as slashes.
  std::string path = "/" + name;
  // "org.freedesktop.ScreenSaver" becomes "/org/freedesktop/ScreenSaver".
  std::replace(path.begin(), path.end(), '.', '/');
  if (!g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), name.c_str(), "ActiveChanged",
                                     g_variant_new("(b)", active ? TRUE : FALSE), nullptr))
    return false;
  // Emitting only queues the message. The flush writes it out before impersonate() closes its
  // connection.
  return g_dbus_connection_flush_sync(bus, nullptr, nullptr) != FALSE;
}

// Takes the pointer by reference and nulls it, so the destructor does nothing more after leave().
void close_bus(GDBusConnection*& bus) {
  if (bus == nullptr) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  bus = nullptr;
}

}  // namespace

ScreenSaverService::ScreenSaverService(const std::string& address, std::string name)
    : address_(address), name_(std::move(name)) {
  std::string failed;
  bus_ = join_bus(address_, failed);
  if (bus_ == nullptr) throw std::runtime_error("screen saver: " + failed);
  if (!request_name(bus_, name_.c_str())) {
    // The destructor will not run after this throw, so the connection is closed here.
    close_bus(bus_);
    throw std::runtime_error("screen saver: cannot own " + name_);
  }
}

ScreenSaverService::~ScreenSaverService() { close_bus(bus_); }

// Returns false after leave(), when bus_ is null.
bool ScreenSaverService::set_active(bool active) { return bus_ && send_active_changed(bus_, name_, active); }

// Uses only the address and the name, so it also works after leave(). The signal carries the new
// connection's unique name as sender, which is how a receiver can tell it from the owner's.
bool ScreenSaverService::impersonate(bool active) {
  std::string failed;
  GDBusConnection* other = join_bus(address_, failed);
  if (other == nullptr) return false;
  bool sent = send_active_changed(other, name_, active);
  close_bus(other);
  return sent;
}

// Closing the connection makes the bus drop the name, with no ActiveChanged(false) sent before it.
void ScreenSaverService::leave() { close_bus(bus_); }

}  // namespace corvane::testing
