#pragma once
// The quit and exit road of the desktop shell: the menu's "Quit", the final
// exit and the restart. Main thread only.

namespace corvane::gtk {

class GtkApp;

// The tray menu's "Quit": asks for confirmation while a task is tracked,
// then leaves and exits.
void request_quit(GtkApp& app);

// Ends the agent and starts it again from the executable it started from.
void restart_app(GtkApp& app);

}  // namespace corvane::gtk
