// corvane: the desktop agent. The application is put together here: the
// core's set-up (state, the presence engine, the desktop's rules) is handed
// to the GTK shell, which runs it once its windows exist.

#include "app.hpp"
#include "platform/gtk/run.hpp"

int main() {
  corvane::gtk::RunOptions options;
  options.start_core = corvane::app::start_desktop;
  corvane::gtk::run(options);
}
