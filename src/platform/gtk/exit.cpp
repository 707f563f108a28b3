#include "platform/gtk/exit.hpp"

#include "platform/gtk/gtk_app.hpp"

namespace corvane::gtk {

// The confirmation, the leave and the restart are not built yet: both end
// the loop as an exit request does.
void request_quit(GtkApp& app) { app.loop().request_exit(0); }

void restart_app(GtkApp& app) { app.loop().request_exit(0); }

}  // namespace corvane::gtk
