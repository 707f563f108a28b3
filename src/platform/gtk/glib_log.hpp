#pragma once
// GLib's, GTK's and WebKit's own log messages, routed into the agent's log
// pipeline with their domains as targets.

namespace corvane::gtk {

void route_glib_logs();

}  // namespace corvane::gtk
