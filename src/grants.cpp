/*
 * Decides whether a page window may run an operation, from a table worked out entirely at compile
 * time. Page permissions are expanded into operations, merged by operation and context, cut to
 * size and sorted; each stage is a constant because the next one needs its size as an array bound.
 * The list of known operations is then marked with whether the table grants them. At run time a
 * check looks for a denial, then for a grant matching the window's label, and refuses whatever is
 * left.
 */
#include "grants.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

// The tables below are the whole policy. The shell offers permission sets (a
// family's default set) and single operations; the page capability says which
// of them the two page windows get; the grant table is resolved from both when
// the agent is compiled, so a name that matches no known operation or set is a
// build error rather than a silent gap.

namespace corvane::grants {
namespace {

using Names = std::span<const std::string_view>;

// Every operation the shell can serve to a page, granted or not, by family.
constexpr std::string_view kKnown[] = {
    // Application information.
    "app.name",
    "app.version",
    "app.identifier",
    "app.shell_version",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    "app.hide",
    "app.show",
    "app.set_theme",
    "app.set_dock_visibility",
    "app.default_window_icon",
    "app.data_store_identifiers",
    "app.remove_data_store",

    // Events between the pages and the native side.
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",

    // Images.
    "image.from_rgba",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",

    // Menus and their items.
    "menu.new",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_windows_menu",
    "menu.set_as_help_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_accelerator",
    "menu.set_icon",

    // Paths.
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",

    // Resource handles held for a page.
    "resources.close",

    // The tray icon.
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_icon_with_as_template",
    "tray.set_menu",
    "tray.set_show_menu_on_left_click",
    "tray.set_temp_dir_path",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",

    // Web views.
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.toggle_devtools",
    "webview.create_window",
    "webview.create",
    "webview.set_size",
    "webview.set_position",
    "webview.set_focus",
    "webview.set_zoom",
    "webview.set_background_color",
    "webview.set_auto_resize",
    "webview.reparent",
    "webview.print",
    "webview.close",
    "webview.hide",
    "webview.show",
    "webview.clear_browsing_data",

    // Windows: queries (toggle_maximize is the drag region's double click).
    "window.list",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.title",
    "window.theme",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.available_monitors",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.toggle_maximize",
    // Windows: actions.
    "window.close",
    "window.hide",
    "window.show",
    "window.set_focus",
    "window.set_position",
    "window.set_size",
    "window.start_dragging",
    "window.start_resize_dragging",
    "window.create",
    "window.destroy",
    "window.center",
    "window.maximize",
    "window.unmaximize",
    "window.minimize",
    "window.unminimize",
    "window.set_title",
    "window.set_decorations",
    "window.set_always_on_top",
    "window.set_always_on_bottom",
    "window.set_visible_on_all_workspaces",
    "window.set_content_protected",
    "window.set_min_size",
    "window.set_max_size",
    "window.set_size_constraints",
    "window.set_size_increments",
    "window.set_resizable",
    "window.set_maximizable",
    "window.set_minimizable",
    "window.set_closable",
    "window.set_enabled",
    "window.set_focusable",
    "window.set_fullscreen",
    "window.set_simple_fullscreen",
    "window.set_icon",
    "window.set_skip_taskbar",
    "window.set_shadow",
    "window.set_effects",
    "window.set_theme",
    "window.set_title_bar_style",
    "window.set_background_color",
    "window.set_badge_count",
    "window.set_badge_label",
    "window.set_overlay_icon",
    "window.set_progress_bar",
    "window.set_cursor_grab",
    "window.set_cursor_visible",
    "window.set_cursor_icon",
    "window.set_cursor_position",
    "window.set_ignore_cursor_events",
    "window.request_user_attention",

    // The updater.
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.download_and_install",

    // The agent process.
    "process.restart",
    "process.exit",

    // Crash-report forwarding.
    "crash.breadcrumb",
    "crash.envelope",
    "crash.event",

    // Launch at login.
    "autostart.enable",
    "autostart.disable",
    "autostart.is_enabled",

    // Message and file dialogs.
    "dialog.message",
    "dialog.ask",
    "dialog.confirm",
    "dialog.open",
    "dialog.save",

    // Desktop notifications.
    "notification.is_permission_granted",
    "notification.request_permission",
    "notification.check_permissions",
    "notification.notify",
    "notification.show",
    "notification.batch",
    "notification.cancel",
    "notification.remove_active",
    "notification.remove_batch",
    "notification.pending",
    "notification.active",
    "notification.register_action_types",
    "notification.register_listener",
    "notification.create_channel",
    "notification.delete_channel",
    "notification.list_channels",

    // The URL opener.
    "opener.open_url",
    "opener.open_path",
    "opener.reveal_item_in_dir",
};

// The permission sets the shell offers: each family's default set.
constexpr std::string_view kAppDefault[] = {
    "app.name",          "app.version",
    "app.identifier",    "app.shell_version",
    "app.bundle_type",   "app.supports_multiple_windows",
    "app.register_listener", "app.remove_listener",
};
constexpr std::string_view kEventDefault[] = {"event.listen", "event.unlisten", "event.emit", "event.emit_to"};
constexpr std::string_view kImageDefault[] = {"image.from_rgba", "image.from_bytes", "image.from_path",
                                              "image.rgba", "image.size"};
// Covers the whole menu family, so a menu operation added to the known list stays refused until it
// is added here or to the page permissions.
constexpr std::string_view kMenuDefault[] = {
    "menu.new",          "menu.append",           "menu.prepend",          "menu.insert",
    "menu.remove",       "menu.remove_at",        "menu.items",            "menu.get",
    "menu.popup",        "menu.create_default",   "menu.set_as_app_menu",  "menu.set_as_window_menu",
    "menu.set_as_windows_menu", "menu.set_as_help_menu", "menu.text",      "menu.set_text",
    "menu.is_enabled",   "menu.set_enabled",      "menu.is_checked",       "menu.set_checked",
    "menu.set_accelerator", "menu.set_icon",
};
constexpr std::string_view kPathDefault[] = {"path.resolve_directory", "path.resolve", "path.normalize",
                                             "path.join", "path.dirname", "path.extname",
                                             "path.basename", "path.is_absolute"};
constexpr std::string_view kResourcesDefault[] = {"resources.close"};
constexpr std::string_view kTrayDefault[] = {
    "tray.new",          "tray.get_by_id",        "tray.remove_by_id",
    "tray.set_icon",     "tray.set_icon_as_template", "tray.set_icon_with_as_template",
    "tray.set_menu",     "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
    "tray.set_title",    "tray.set_tooltip",      "tray.set_visible",
};
// Leaves out creating, moving and closing web views. The pages receive webview.create_window
// through an entry of its own.
constexpr std::string_view kWebviewDefault[] = {"webview.list", "webview.position", "webview.size",
                                                "webview.toggle_devtools"};
// Apart from toggle_maximize these only query. Operations that move, resize, show or close a
// window have to be named one by one in the page permissions.
constexpr std::string_view kWindowDefault[] = {
    "window.list",           "window.scale_factor",     "window.inner_position",  "window.outer_position",
    "window.inner_size",     "window.outer_size",       "window.is_fullscreen",   "window.is_minimized",
    "window.is_maximized",   "window.is_focused",       "window.is_decorated",    "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable",   "window.is_closable",     "window.is_visible",
    "window.is_enabled",     "window.is_always_on_top", "window.title",           "window.theme",
    "window.current_monitor", "window.primary_monitor", "window.monitor_from_point",
    "window.available_monitors", "window.cursor_position", "window.activity_name",
    "window.scene_identifier", "window.toggle_maximize",
};
constexpr std::string_view kUpdaterDefault[] = {"updater.check", "updater.download", "updater.install",
                                                "updater.download_and_install"};
// crash.event is known but absent here and from the page permissions, so it is listed as not
// granted and refused.
constexpr std::string_view kCrashDefault[] = {"crash.breadcrumb", "crash.envelope"};

// Holds a view of one of the arrays above, not a copy; they have static storage, so the view stays
// valid.
struct PermissionSet {
  std::string_view name;
  Names allow;
};

// A set can be named in a permission list only once it is entered here. The process, autostart,
// dialog, notification and opener families have no set, so their operations must be named singly.
constexpr PermissionSet kSets[] = {
    {"app.default", kAppDefault},         {"event.default", kEventDefault},
    {"image.default", kImageDefault},     {"menu.default", kMenuDefault},
    {"path.default", kPathDefault},       {"resources.default", kResourcesDefault},
    {"tray.default", kTrayDefault},       {"webview.default", kWebviewDefault},
    {"window.default", kWindowDefault},   {"updater.default", kUpdaterDefault},
    {"crash.default", kCrashDefault},
};

// What the pages get. An entry names a set or a single operation. The window
// queries repeated after window.default are what the widget page sizes and
// moves itself with; listing them again keeps them if the default set shrinks.
// Process restart comes alone: a page may restart the agent after an update,
// never end it.
constexpr std::string_view kPageWindows[] = {"tray", "widget-compact"};
constexpr std::string_view kPagePermissions[] = {
    "app.default",
    "event.default",
    "image.default",
    "menu.default",
    "path.default",
    "resources.default",
    "tray.default",
    "webview.default",
    "window.default",
    "window.close",
    "window.hide",
    "window.show",
    "window.set_focus",
    "window.set_position",
    "window.set_size",
    "window.start_dragging",
    "window.start_resize_dragging",
    "window.scale_factor",
    "window.inner_size",
    "window.outer_size",
    "window.outer_position",
    "webview.create_window",
    "updater.default",
    "process.restart",
    "crash.default",
};

// Gives each operation in `permissions` to the labels in `windows` or `webviews`, for callers of
// the one context. The two label lists are alternatives: matching either is enough.
struct Capability {
  Context context;
  Names windows;
  Names webviews;
  Names permissions;
};

// The webview list is empty, so the window labels alone decide. A further row for the same context
// adds grants to existing entries and may exceed kMaxGrantsPerKey, which stops the build.
constexpr Capability kCapabilities[] = {
    {Context::Local, kPageWindows, {}, kPagePermissions},
};

// --- The resolved table ---

// Argument restrictions of a grant. No grant carries one today.
struct Scope {};

// One way to be allowed. The labels come from the capability and are shared by the operations it
// expands to.
struct Grant {
  Names windows;
  Names webviews;
  const Scope* scope = nullptr;
};

// Two are needed today: window.scale_factor arrives once through window.default and once by its
// own name. A third mention would fail the build.
constexpr std::size_t kMaxGrantsPerKey = 2;

// All grants for one operation in one context. Only the first `count` elements of the array are
// filled.
struct Entry {
  std::string_view op;
  Context context = Context::Local;
  std::array<Grant, kMaxGrantsPerKey> grants{};
  std::size_t count = 0;

  // Limits readers to the filled part; the unused grants behind it are default values.
  constexpr std::span<const Grant> all() const { return {grants.data(), count}; }
};

// Refuses an operation in a context for every window, whatever the grants say.
struct Deny {
  std::string_view op;
  Context context;
};

// Checked before any grant; nothing is denied outright today.
constexpr std::array<Deny, 0> kDenied{};

// Can run only during compilation, so a misspelt name costs nothing at run time and cannot get
// that far.
consteval bool is_known(std::string_view op) {
  return std::ranges::find(kKnown, op) != std::ranges::end(kKnown);
}

// The operations a capability entry stands for: a set's members, or the one
// operation it names.
consteval Names expand(const std::string_view& permission) {
  // Sets are searched first, so a set sharing its name with an operation would hide that
  // operation.
  for (const PermissionSet& set : kSets)
    if (set.name == permission) return set.allow;
  // A throw reached during constant evaluation is not a constant expression, which makes it a
  // build error; nothing is ever thrown at run time. "window.clsoe" would stop the compiler here.
  if (!is_known(permission)) throw "a page permission names neither a set nor a known operation";
  // The view points at the caller's own element, which is why the parameter is a reference: a
  // by-value copy would be gone on return. The element must therefore live in a static array.
  return Names{&permission, 1};
}

// Upper bound for the table, with repeated names counted each time. The 25 page entries expand to
// 112 operations.
consteval std::size_t expanded_count() {
  std::size_t n = 0;
  for (const Capability& cap : kCapabilities)
    for (const std::string_view& p : cap.permissions) n += expand(p).size();
  return n;
}

// Sorting and searching must use this same order, operation first and context second, or the
// binary search misses entries.
constexpr bool key_less(const Entry& a, const Entry& b) {
  return std::tie(a.op, a.context) < std::tie(b.op, b.context);
}

// Intermediate result: only the first `size` entries are used. Four window queries are named
// twice, so 108 of the 112 places are filled.
struct Resolution {
  std::array<Entry, expanded_count()> entries{};
  std::size_t size = 0;
};

// Merges the expanded permissions so that an operation and context pair has one entry, however
// often it is named. The order is still that of the permission lists; sorted_entries puts it
// right.
consteval Resolution resolve() {
  Resolution r;
  for (const Capability& cap : kCapabilities) {
    for (const std::string_view& p : cap.permissions) {
      for (std::string_view op : expand(p)) {
        Entry* entry = nullptr;
        // A linear search is enough, as the entries are not sorted yet and the work is done by the
        // compiler.
        for (std::size_t i = 0; i < r.size; ++i)
          if (r.entries[i].op == op && r.entries[i].context == cap.context) entry = &r.entries[i];
        if (entry == nullptr) {
          // Cannot run past the array, because expanded_count walked the same lists and reserved a
          // place for each name.
          entry = &r.entries[r.size++];
          entry->op = op;
          entry->context = cap.context;
        }
        // Checked before the write below, so overflow is reported by this message. The second
        // window.scale_factor raises its count from 1 to 2 and still fits.
        if (entry->count == kMaxGrantsPerKey) throw "more grants for one operation than an entry holds";
        entry->grants[entry->count++] = Grant{cap.windows, cap.webviews, nullptr};
      }
    }
  }
  return r;
}

// Must be a constant of its own, since its size becomes the length of the final array.
constexpr Resolution kResolution = resolve();

consteval std::array<Entry, kResolution.size> sorted_entries() {
  std::array<Entry, kResolution.size> out{};
  // Drops the unused tail. Its entries have empty names, which would sort to the front and be
  // found as grants-free operations.
  std::copy_n(kResolution.entries.begin(), kResolution.size, out.begin());
  std::ranges::sort(out, key_less);
  return out;
}

// Keyed by (operation, context), sorted for lookup.
constexpr auto kGrantTable = sorted_entries();

// Null when the pair has no entry. The key is an Entry because the comparison takes two of them;
// its grants play no part.
constexpr const Entry* find_entry(std::string_view op, Context context) {
  Entry key;
  key.op = op;
  key.context = context;
  auto it = std::lower_bound(kGrantTable.begin(), kGrantTable.end(), key, key_less);
  // lower_bound answers with the first entry not less than the key, which need not be equal.
  // "process.exit" lands on "process.restart" and must be rejected here, while "window.zzz" lands
  // past the end.
  if (it == kGrantTable.end() || it->op != op || it->context != context) return nullptr;
  return &*it;
}

// Ignores context and window, so a yes means that somebody may run the operation, not that a given
// caller may.
constexpr bool has_any_grant(std::string_view op) {
  for (const Entry& e : kGrantTable)
    if (e.op == op) return true;
  return false;
}

// Compares each pair once. A name listed twice would appear twice in operations() and granted().
consteval bool known_names_unique() {
  for (std::size_t i = 0; i < std::size(kKnown); ++i)
    for (std::size_t j = i + 1; j < std::size(kKnown); ++j)
      if (kKnown[i] == kKnown[j]) return false;
  return true;
}
static_assert(known_names_unique(), "an operation is listed twice");

// Keeps the order of the known list, which the two public lists therefore share.
consteval std::array<Operation, std::size(kKnown)> build_operations() {
  std::array<Operation, std::size(kKnown)> out{};
  for (std::size_t i = 0; i < std::size(kKnown); ++i) out[i] = Operation{kKnown[i], has_any_grant(kKnown[i])};
  return out;
}

constexpr auto kOperations = build_operations();

// Runs ahead of build_granted, whose return type needs the count as its array length.
consteval std::size_t granted_count() {
  std::size_t n = 0;
  for (const Operation& o : kOperations) n += o.granted ? 1 : 0;
  return n;
}

// Fills exactly as many places as granted_count found, as both test the same flag over the same
// array.
consteval std::array<std::string_view, granted_count()> build_granted() {
  std::array<std::string_view, granted_count()> out{};
  std::size_t n = 0;
  for (const Operation& o : kOperations)
    if (o.granted) out[n++] = o.name;
  return out;
}

constexpr auto kGranted = build_granted();

// Labels are matched exactly: no pattern in the table uses a wildcard, and a
// label that merely resembles a page window must not pass.
constexpr bool matches(Names patterns, std::string_view label) {
  return std::ranges::find(patterns, label) != patterns.end();
}

}  // namespace

// The span refers to static data, so callers may keep it for the life of the program.
std::span<const Operation> operations() { return kOperations; }

std::span<const std::string_view> granted() { return kGranted; }

// Names the operation but not the reason: an unknown name, a denial and a wrong window read alike.
std::string refusal_text(std::string_view op) {
  std::string text = "Command ";
  text += op;
  text += " not allowed by ACL";
  return text;
}

// Allows nothing by default; success needs a matching grant. "window.close" from "tray" in the
// local context passes, from "tray-2" it fails on the label, and "process.exit" fails for either
// because it has no entry.
Result<void> check(std::string_view op, std::string_view window_label, Context context) {
  // Comes first so that an entry added to kDenied overrides any grant. With the list empty the
  // loop does not run.
  for (const Deny& d : kDenied)
    if (d.op == op && d.context == context) return fail(refusal_text(op));
  if (const Entry* entry = find_entry(op, context)) {
    // Each web view carries its window's label, so the webview patterns are
    // matched against the same label.
    for (const Grant& g : entry->all())
      if (matches(g.windows, window_label) || matches(g.webviews, window_label)) return {};
  }
  // Reached by operations without an entry and by those whose grants match no label.
  return fail(refusal_text(op));
}

}  // namespace corvane::grants
