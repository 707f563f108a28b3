/*
 * Checks the permission gate that decides whether a page in a given window may call a named shell
 * operation. One test pins hand-written verdicts with their exact refusal text, and a second runs
 * the whole operation table through the same check, deriving each verdict from the entry's own
 * granted flag. Because that second test trusts the flag, a third compares the flags with the
 * separate granted list and with fixed counts per family. The last one names operations that must
 * stay callable, so a change that keeps the totals but swaps one of these out still fails.
 */
#include "grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace grants = corvane::grants;
using grants::Context;

namespace {

// Folds a verdict into one string, so a single comparison covers both the decision and the wording
// of a refusal.
std::string outcome(const corvane::Result<void>& r) { return r ? "ok" : "err " + r.error().display(); }

// Takes the part before the first dot: "window.set_size" gives "window". A name without a dot
// comes back whole, since substr then runs to the end.
std::string family_of(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// One call to the gate and its verdict. The views point at string literals, so they stay valid for
// the whole run.
struct CheckCase {
  std::string_view op;
  std::string_view label;
  Context context;
  // The refusal repeats the operation exactly as sent, so an empty name leaves two spaces in a row
  // after "Command".
  std::string_view expected;  // "ok" or the refusal text after "err "
};

TEST(Grants, OperationByLabelAndContextIsAllowedOrRefusedWithTheAclText) {
  const CheckCase cases[] = {
      // Granted operations from either page window.
      {"window.set_size", "tray", Context::Local, "ok"},
      {"window.set_size", "widget-compact", Context::Local, "ok"},
      {"window.start_resize_dragging", "widget-compact", Context::Local, "ok"},
      {"window.scale_factor", "widget-compact", Context::Local, "ok"},
      {"window.toggle_maximize", "widget-compact", Context::Local, "ok"},
      {"event.emit", "tray", Context::Local, "ok"},
      {"updater.download_and_install", "tray", Context::Local, "ok"},
      {"process.restart", "tray", Context::Local, "ok"},
      {"crash.envelope", "widget-compact", Context::Local, "ok"},
      {"webview.create_window", "tray", Context::Local, "ok"},
      {"menu.popup", "tray", Context::Local, "ok"},
      // Any other window gets nothing, however close its label is.
      {"window.set_size", "main", Context::Local, "err Command window.set_size not allowed by ACL"},
      {"window.set_size", "", Context::Local, "err Command window.set_size not allowed by ACL"},
      {"window.set_size", "Tray", Context::Local, "err Command window.set_size not allowed by ACL"},
      {"window.set_size", "widget", Context::Local, "err Command window.set_size not allowed by ACL"},
      {"event.emit", "widget-compact-2", Context::Local, "err Command event.emit not allowed by ACL"},
      // Operations the shell knows but no window may call.
      {"dialog.message", "tray", Context::Local, "err Command dialog.message not allowed by ACL"},
      {"notification.notify", "widget-compact", Context::Local,
       "err Command notification.notify not allowed by ACL"},
      {"autostart.enable", "tray", Context::Local, "err Command autostart.enable not allowed by ACL"},
      {"process.exit", "tray", Context::Local, "err Command process.exit not allowed by ACL"},
      {"opener.open_url", "tray", Context::Local, "err Command opener.open_url not allowed by ACL"},
      {"crash.event", "tray", Context::Local, "err Command crash.event not allowed by ACL"},
      {"app.hide", "tray", Context::Local, "err Command app.hide not allowed by ACL"},
      {"window.create", "tray", Context::Local, "err Command window.create not allowed by ACL"},
      {"window.set_always_on_top", "widget-compact", Context::Local,
       "err Command window.set_always_on_top not allowed by ACL"},
      {"webview.create", "tray", Context::Local, "err Command webview.create not allowed by ACL"},
      // Unknown names get the same refusal, with the name as sent.
      {"window.fly", "tray", Context::Local, "err Command window.fly not allowed by ACL"},
      {"", "tray", Context::Local, "err Command  not allowed by ACL"},
      {"Window.Set_Size", "tray", Context::Local, "err Command Window.Set_Size not allowed by ACL"},
      {"window.set_size ", "tray", Context::Local, "err Command window.set_size  not allowed by ACL"},
      {"window", "tray", Context::Local, "err Command window not allowed by ACL"},
      // A page the agent did not serve gets no shell operation in any window.
      {"window.set_size", "tray", Context::Remote, "err Command window.set_size not allowed by ACL"},
      {"event.emit", "widget-compact", Context::Remote, "err Command event.emit not allowed by ACL"},
  };
  for (const CheckCase& c : cases) {
    // The operation is turned into a std::string first because a string_view cannot be joined with
    // + to a literal here.
    SCOPED_TRACE(std::string(c.op) + " from '" + std::string(c.label) + "'" +
                 (c.context == Context::Remote ? " (remote)" : ""));
    EXPECT_EQ(outcome(grants::check(c.op, c.label, c.context)), c.expected);
  }
}

TEST(Grants, EveryOperationIsCheckedAsTheTableMarksIt) {
  for (const grants::Operation& op : grants::operations()) {
    SCOPED_TRACE(std::string(op.name));
    const std::string refused = "err " + grants::refusal_text(op.name);
    // Only a local page in one of the two known windows depends on the flag; the other three calls
    // below expect a refusal even for a granted operation.
    const std::string local = op.granted ? "ok" : refused;
    EXPECT_EQ(outcome(grants::check(op.name, "tray", Context::Local)), local);
    EXPECT_EQ(outcome(grants::check(op.name, "widget-compact", Context::Local)), local);
    EXPECT_EQ(outcome(grants::check(op.name, "main", Context::Local)), refused);
    EXPECT_EQ(outcome(grants::check(op.name, "tray", Context::Remote)), refused);
    EXPECT_EQ(outcome(grants::check(op.name, "widget-compact", Context::Remote)), refused);
  }
}

TEST(Grants, TheTablesHoldTheGrantedAndRefusedOperationsByFamily) {
  // Holds views rather than copies, so the names in the table must outlive the loop that fills it.
  std::set<std::string_view> known;
  std::map<std::string, int> granted_by_family, refused_by_family;
  for (const grants::Operation& op : grants::operations()) {
    EXPECT_TRUE(known.insert(op.name).second) << "listed twice: " << op.name;
    // Exactly one dot keeps the family split unambiguous for the counts below.
    EXPECT_EQ(std::count(op.name.begin(), op.name.end(), '.'), 1) << op.name;
    // The conditional picks one of the two maps, and operator[] starts a new family at zero before
    // the increment. A family with no entry on one side is therefore absent from that map, not
    // present with 0.
    ++(op.granted ? granted_by_family : refused_by_family)[family_of(op.name)];
  }

  std::set<std::string_view> granted_names;
  for (std::string_view name : grants::granted()) {
    EXPECT_TRUE(granted_names.insert(name).second) << "granted twice: " << name;
    // Together with the flag comparison further down, this makes the list and the flagged entries
    // the same set: nothing listed is missing from the table, and no flag disagrees with the list.
    EXPECT_TRUE(known.contains(name)) << "granted but unknown: " << name;
  }
  // Equals the sum of the granted family counts below, so granting one more operation means
  // raising both this total and its family's number.
  EXPECT_EQ(granted_names.size(), 108u);
  for (const grants::Operation& op : grants::operations())
    EXPECT_EQ(granted_names.contains(op.name), op.granted) << op.name;

  const std::map<std::string, int> expected_granted = {
      {"app", 8},      {"event", 4},    {"image", 5},   {"menu", 22},    {"path", 8},
      {"resources", 1}, {"tray", 12},   {"webview", 5}, {"window", 36},  {"updater", 4},
      {"process", 1},  {"crash", 2},
  };
  EXPECT_EQ(granted_by_family, expected_granted);

  // Families such as "event" and "menu" are left out because they have no refused operation;
  // adding them with 0 would make the maps unequal.
  const std::map<std::string, int> expected_refused = {
      {"app", 7},     {"webview", 13},     {"window", 42}, {"process", 1}, {"crash", 1},
      {"autostart", 3}, {"dialog", 5}, {"notification", 16}, {"opener", 3},
  };
  EXPECT_EQ(refused_by_family, expected_refused);
}

TEST(Grants, TheNamesThePagesCallAreGranted) {
  for (std::string_view name :
       {"window.set_size", "window.set_position", "window.start_dragging", "window.start_resize_dragging",
        "window.inner_size", "window.outer_size", "window.outer_position", "window.inner_position",
        "window.scale_factor", "window.hide", "window.show", "window.set_focus", "window.close",
        "window.toggle_maximize", "event.listen", "event.unlisten", "event.emit", "event.emit_to",
        "updater.check", "updater.download", "updater.install", "updater.download_and_install",
        "process.restart", "crash.breadcrumb", "crash.envelope"}) {
    // Trying one window is enough here, as the table test above holds both windows to the same
    // verdict for each operation.
    EXPECT_TRUE(grants::check(name, "widget-compact", Context::Local).has_value()) << name;
  }
}

}  // namespace
