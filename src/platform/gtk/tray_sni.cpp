// The tray icon as a StatusNotifierItem of our own on the session bus, with
// its menu exported as com.canonical.dbusmenu. The host calls Activate(x, y)
// for a left click at that point and shows the menu itself from our export
// (or calls ContextMenu, where we pop up our own). The item registers with
// the StatusNotifierWatcher whenever the watcher's name gets an owner, so a
// panel that starts late or restarts finds the icon again. The glyph goes by
// name as a symbolic icon from a theme folder of our own (IconThemePath), so
// the host draws it in its panel's colour; the pixels are for hosts that
// cannot load it, and read on light and dark.

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "icons.hpp"
#include "log.hpp"
#include "platform/gtk/loop.hpp"
#include "platform/gtk/tray.hpp"

namespace corvane::gtk {
namespace {

// Puts two objects on one session bus connection, then moves through a chain of callbacks: the
// constructor exports them and asks for a bus name, getting the name starts the watch on the
// watcher, the watcher's arrival sends the registration, and its success tells Tray that this back
// end is live. Calls from the host come back through static handlers that get the item as user
// data and pass clicks and menu choices on to Tray. The menu is not stored here: each layout or
// property reply is built afresh from Tray's entries, with a revision number to tell hosts it
// changed. Teardown cancels the pending registration before the item's memory goes.
constexpr std::string_view kTarget = "shell::tray";
// Serves as bus name and, in the registration call, as interface name too.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Registration hands over a bus name and no path, so hosts look for the item at this agreed path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the export and that property must both
// use this constant.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against these signatures before the handler runs, so the formats in
// on_item_call must match them. A property added here needs its own branch in on_item_property
// unless it is a string, because the fallback there returns an empty string.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The formats in on_menu_call must follow the argument types given here. on_menu_property answers
// whatever it does not name with an empty string array, which fits IconThemePath alone, so a new
// property of another type needs a branch of its own.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Returns a reference the caller must drop. Expects well-formed XML with at least one interface,
// as both constants above are; further interfaces in the same node would be ignored.
GDBusInterfaceInfo* interface_of(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // The node owns its interfaces, so this one needs its own reference before the node is released.
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return info;
}

// Icon pixels as the protocol has them: ARGB, 32 bits in network byte order.
GVariant* pixmap_of(GdkPixbuf* pixbuf) {
  // The protocol takes a list of sizes. We send one image, or an empty list when the pixbuf is
  // null or not 8-bit RGB, since the copy below reads one byte per channel.
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guchar> argb;
    argb.reserve(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows may be padded, so the offset uses the stride and not width times channels. With 3
        // channels, width 5 and stride 16, pixel (2, 1) starts at 1 * 16 + 2 * 3 = 22, while the
        // unpadded sum would give 21.
        const guchar* p = px + std::size_t(y) * std::size_t(stride) + std::size_t(x) * std::size_t(channels);
        // Alpha moves from last to first, and a pixbuf without alpha counts as opaque: RGB 10, 20,
        // 30 becomes 255, 10, 20, 30. Writing single bytes gives network order on any machine.
        argb.push_back(channels == 4 ? p[3] : 255);
        argb.push_back(p[0]);
        argb.push_back(p[1]);
        argb.push_back(p[2]);
      }
    // Copies the bytes, so the vector may go out of scope while the variant lives on.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&icons, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&icons);
}

GVariant* empty_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Its D-Bus callbacks hold a bare pointer to this object, so it must not be moved, and its
// destructor has to end each registration that could still call in. It stays silent towards Tray
// until a watcher has accepted it.
class StatusNotifierItem final : public TrayBackend {
 public:
  StatusNotifierItem(Tray& tray, GDBusConnection* bus)
      : tray_(tray), bus_(G_DBUS_CONNECTION(g_object_ref(bus))), cancel_(g_cancellable_new()) {
    // The process id keeps two running instances apart: process 4242 asks for
    // org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    item_info_ = interface_of(kItemXml);
    menu_info_ = interface_of(kMenuXml);
    static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
    GError* error = nullptr;
    // Both objects are exported before the name is requested, so a host that sees the name already
    // finds something behind it. The second export is tried only if the first worked, hence
    // `error` is set at most once.
    item_id_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_, &item_vtable, this, nullptr, &error);
    if (item_id_ != 0)
      menu_id_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_, &menu_vtable, this, nullptr, &error);
    // Without both objects we stop before asking for the name. Then no watch starts, no
    // registration is sent and went_live is never called; an item object that was exported alone
    // is still removed by the destructor.
    if (item_id_ == 0 || menu_id_ == 0) {
      log::warn(kTarget, "tray: cannot export the status notifier item", {{"e", error ? error->message : ""}});
      if (error) g_error_free(error);
      return;
    }
    // The rest of the start-up happens later from the main loop, in on_name_acquired.
    owner_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                             on_name_lost, this, nullptr);
  }

  ~StatusNotifierItem() override {
    // Must come while the object still exists: a registration in flight then finishes as
    // cancelled, and on_registered leaves without touching the item.
    g_cancellable_cancel(cancel_);
    // An id of 0 means that step was never reached, for instance after a failed export. Ending the
    // watch first keeps a new watcher from starting another registration during teardown.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    g_dbus_interface_info_unref(item_info_);
    g_dbus_interface_info_unref(menu_info_);
    g_object_unref(cancel_);
    g_object_unref(bus_);
  }

  std::string_view kind() const override { return "sni"; }
  std::optional<shell::PixelRect> geometry() override { return std::nullopt; }

  // A host passes the pointer's position with Activate.
  void click() override {
    int x = 0, y = 0;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // GDK reports logical pixels while icon_clicked expects physical ones. At scale 2 the
      // pointer at (700, 10) becomes (1400, 20). Without a pointer the point stays (0, 0).
      int s = gdk_window_get_scale_factor(gdk_get_default_root_window());
      x *= s;
      y *= s;
    }
    activate(x, y);
  }

  void menu_changed() override {
    // Counts up even when the menu is not exported. The first change turns 1 into 2, and the next
    // GetLayout reply carries the new number.
    ++revision_;
    if (menu_id_ == 0) return;
    // No destination means a broadcast to all listeners. Parent 0 is the root, so hosts fetch the
    // whole menu again and not one branch.
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }

 private:
  // The host gives a point without a size, so the rectangle is empty: (1400, 20) becomes 1400, 20
  // with width and height 0.
  void activate(int x, int y) { tray_.icon_clicked(shell::PixelRect{double(x), double(y), 0, 0}); }

  // -- the bus name and the watcher

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The watch starts only now because the registration it triggers names our bus name, which
    // must exist by then. The name can be lost and gained again, and the test keeps a second watch
    // from being added.
    if (self->watch_id_ == 0)
      self->watch_id_ = g_bus_watch_name_on_connection(self->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       on_watcher_appeared, on_watcher_vanished, self, nullptr);
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    log::warn(kTarget, "tray: lost the status notifier item's bus name", {{"name", name ? name : ""}});
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Runs for a watcher that is already there when the watch starts and again for each new owner,
    // which is how a restarted panel gets the item back. The call is asynchronous with a limit of
    // 10 seconds, so a slow watcher does not hold up the main loop.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                           self->cancel_, on_registered, self);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // GDBus also reports "vanished" once at the start when nobody owns the name; the flag keeps
    // that case out of the log.
    if (self->registered_) log::info(kTarget, "tray: the status notifier watcher went away; waiting for it");
    self->registered_ = false;
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // This test has to stay ahead of the cast and any use of the item, because cancellation comes
    // from the destructor.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // `data` is gone
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    // A refusal or timeout leaves the item exported but not live. There is no timer for another
    // try; the next one comes with the watcher name's next owner.
    if (error) {
      log::warn(kTarget, "tray: the status notifier watcher refused the item", {{"e", error->message}});
      g_error_free(error);
      return;
    }
    self->registered_ = true;
    log::info(kTarget, "tray: item registered", {{"name", self->name_}});
    // Reached after every successful registration, not just the first, so Tray must cope with
    // repeated calls for the same back end.
    self->tray_.went_live(*self);
  }

  // -- org.kde.StatusNotifierItem

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view m = method;
    gint32 x = 0, y = 0;
    // Only these three methods carry two integers. Scroll has an integer and a string, and
    // unpacking it with this format would be a type error.
    if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") g_variant_get(params, "(ii)", &x, &y);
    // Answer first: the host waits on the reply, and the handler may block.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // SecondaryActivate and Scroll get their empty reply above and do nothing more.
    if (m == "Activate") {
      self->activate(x, y);
    } else if (m == "ContextMenu") {
      self->tray_.popup_menu_at(x, y);
    }
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("corvane");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // With no glyph loaded this is an empty list, not an error, since pixmap_of accepts null.
    if (p == "IconPixmap") return pixmap_of(self->tray_.glyph());
    // A name only with the folder that holds it.
    const std::string& theme = self->tray_.icon_theme_path();
    if (p == "IconName") return g_variant_new_string(theme.empty() ? "" : icons::kTrayIconName);
    if (p == "IconThemePath") return g_variant_new_string(theme.c_str());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmap();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap(), "", "");
    // Our own left click: the menu is for the right button.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Title and the other names: none.
    return g_variant_new_string("");
  }

  // -- com.canonical.dbusmenu: the root (id 0) holds the entries, ids 1..n

  GVariant* item_props(std::size_t index) {
    const TrayMenuEntry& e = tray_.entries()[index];
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (e.separator()) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  GVariant* root_props() {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Tells the host that the root has children to show, which it would otherwise not assume.
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }

  // Builds one node as id, properties and children. The menu is a single level deep, so only the
  // root gets children, and entries ignore the flag. With three entries, id 0 gives the root with
  // nodes 1, 2 and 3, while id 2 gives that entry with an empty list.
  GVariant* layout_of(gint32 id, bool children) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == 0 && children)
      for (std::size_t i = 0; i < tray_.entries().size(); ++i)
        g_variant_builder_add(&kids, "v", layout_of(gint32(i + 1), false));
    GVariant* props = id == 0 ? root_props() : item_props(std::size_t(id - 1));
    return g_variant_new("(i@a{sv}av)", id, props, &kids);
  }

  // Ids are positions plus one, with 0 for the root, so the upper bound is inclusive: three
  // entries make 0 to 3 valid, and 4 and -1 not. Ids shift when the menu changes, so check one
  // against the current entries each time.
  bool known(gint32 id) const { return id >= 0 && std::size_t(id) <= tray_.entries().size(); }

  // The chosen item's action runs from the loop once the host has its answer.
  void chosen(gint32 id) {
    // Drops the root as well as unknown ids. The Event handler relies on this, as it does not
    // check the id itself.
    if (id < 1 || !known(id)) return;
    const TrayMenuEntry& e = tray_.entries()[std::size_t(id - 1)];
    if (e.separator()) return;
    Tray* tray = &tray_;
    // The string is copied because the entries may be replaced before the idle callback runs; a
    // reference or the numeric id could then point at another entry.
    std::string item = e.id;
    // The callback runs once, and the destroy function frees the pair afterwards, also if the
    // source is removed before it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          auto* job = static_cast<std::pair<Tray*, std::string>*>(p);
          job->first->item_chosen(job->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<Tray*, std::string>(tray, std::move(item)),
        [](gpointer p) { delete static_cast<std::pair<Tray*, std::string>*>(p); });
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      // A null pointer skips the list of wanted property names; the reply carries the full set.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!self->known(parent))
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no menu item %d", parent);
      // Depth 0 asks for the node alone. Other values, -1 for "no limit" included, give the same
      // result here because there is one level to show.
      GVariant* layout = self->layout_of(parent, depth != 0);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, layout));
    }
    if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      // The pointer leads into `ids`, so that variant may be released only after the loop.
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize i = 0; i < n; ++i)
        if (self->known(list[i]))
          g_variant_builder_add(&out, "(i@a{sv})", list[i],
                                list[i] == 0 ? self->root_props() : self->item_props(std::size_t(list[i] - 1)));
      g_variant_unref(ids);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!self->known(id))
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no menu item %d", id);
      GVariant* props = id == 0 ? self->root_props() : self->item_props(std::size_t(id - 1));
      // A freshly built dictionary has a floating reference; sinking it makes it ours, to be
      // dropped once the lookup is done.
      g_variant_ref_sink(props);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      // Also the answer for a property the entry does not set, such as "label" on a separator.
      if (value == nullptr)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no property %s", name);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Worked out before the reply, which hands the invocation over, since `event` only borrows
      // its text from the parameters. Other events, such as "hovered" or "opened", are
      // acknowledged and ignored.
      bool clicked = std::string_view(event) == "clicked";
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) self->chosen(id);
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are collected and run after the single reply for the whole group. With three
      // entries, clicks on 2 and 9 put 9 in the error list and 2 in here.
      std::vector<gint32> clicked;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 time = 0;
      // The loop form releases `event_data` at each step, so nothing may keep it, and leaving the
      // loop early would require freeing it by hand.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &event_data, &time)) {
        if (!self->known(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string_view(event) == "clicked")
          clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (gint32 c : clicked) self->chosen(c);
      return;
    }
    // No refresh is needed before showing, because menu_changed announces each change with
    // LayoutUpdated.
    if (m == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    if (m == "AboutToShowGroup") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&none), g_variant_builder_end(&errors)));
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer) {
    std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  Tray& tray_;
  // Our own reference, so the connection is still valid for the unregister calls in the
  // destructor.
  GDBusConnection* bus_;
  GCancellable* cancel_;
  std::string name_;
  GDBusInterfaceInfo* item_info_ = nullptr;
  GDBusInterfaceInfo* menu_info_ = nullptr;
  // For this and the next three ids, 0 means not set up, and the destructor skips it.
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  // Sent with every layout, so a host can tell which LayoutUpdated signal its copy answers.
  guint32 revision_ = 1;
  // True between an accepted registration and the watcher's disappearance; it only decides whether
  // that disappearance is logged.
  bool registered_ = false;
};

}  // namespace

// The result is never null, even if the export failed. Such an item simply never reports itself
// live, so wait for went_live instead of testing the pointer.
std::unique_ptr<TrayBackend> make_status_notifier_item(Tray& tray, GDBusConnection* bus) {
  return std::make_unique<StatusNotifierItem>(tray, bus);
}

bool status_notifier_watcher_present(GDBusConnection* bus) {
  // Asks the bus itself, which answers without starting a watcher. The call blocks the calling
  // thread for up to 2 seconds, and a timeout or error counts as "not present".
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  // The expected reply type was given in the call, so a reply that arrives here is known to hold
  // one boolean.
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace corvane::gtk
