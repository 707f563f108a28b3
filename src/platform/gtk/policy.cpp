// A page the agent did not serve gets nothing: no navigation leaves our own
// pages, and no page opens a window. A link, a dropped file or a script
// would otherwise put a foreign page where the bridge answers.

#include "log.hpp"
#include "platform/gtk/origin.hpp"
#include "platform/gtk/shell.hpp"

namespace corvane::gtk {
namespace {

// The scheme of a refused URL is enough to see what happened; the rest may
// carry anything, tokens included.
std::string scheme_of(std::string_view uri) {
  std::size_t colon = uri.find(':');
  return std::string(uri.substr(0, colon == std::string_view::npos ? 0 : colon));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::warn("shell::policy", "refused a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::warn("shell::policy", "refused a navigation off the agent's pages", {{"scheme", scheme_of(uri ? uri : "")}});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

void install_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace corvane::gtk
