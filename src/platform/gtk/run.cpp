#include "platform/gtk/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <span>
#include <string>

#include "app_config.hpp"
#include "crash.hpp"
#include "platform/gtk/exit.hpp"
#include "log.hpp"
#include "pages.hpp"
#include "session_files.hpp"
#include "platform/gtk/glib_log.hpp"
#include "platform/gtk/updates.hpp"

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell";

// What the build fixed, checked once before any window exists.
struct StaticContext {
  std::span<const app_config::WindowConfig> windows;
};

Result<StaticContext> build_static_context() {
  // Every route falls back to the page document, so without it no window
  // could show anything.
  if (!pages::serve("")) return fail("the embedded page document is missing or cannot be decoded");
  return StaticContext{app_config::kWindows};
}

struct ContextJob {
  Result<StaticContext> result = fail("not built");
};

void* build_context_thread(void* data) {
  static_cast<ContextJob*>(data)->result = build_static_context();
  return nullptr;
}

[[noreturn]] void fatal(ShellObserver* observer, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  crash::report_fatal(message);
  end_process(observer, 101);
}

// The static context is built on a thread of its own with a large stack, and
// start-up waits for it at once.
StaticContext static_context_or_exit(ShellObserver* observer) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                 pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal(observer, "unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result)
    fatal(observer, "the generated application context failed during its creation: " + job.result.error().display());
  return *job.result;
}


// A log-out, Ctrl+C or a service manager: the agent leaves the session
// within the final exit's limit and ends with 0, quit asked for or not.
gboolean on_terminate(gpointer data) {
  terminate_app(*static_cast<GtkApp*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void end_process(ShellObserver* observer, int code) {
  if (observer) observer->on_exit(code);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

Result<void> setup_app(const std::shared_ptr<GtkApp>& app, const StartCore& start_core) {
  if (!start_core) return fail("no core was handed to the shell");
  auto start = CV_TRY(start_core(app));
  app->listen(std::move(start.events));
  CV_TRY_VOID(app->create_tray(start.tray_menu));
  app->watch_screen_cover();
  if (app->window_exists(kTrayLabel)) {
    // The popover's tint, radius and border are the page's own: no native
    // effect to apply here.
    app->attach_tray_popover();
    // The pin survives a restart.
    app->set_keep_above(kTrayLabel, start.tray_detached);
    if (!start.signed_in) {
      (void)app->show_window(kTrayLabel);
      (void)app->focus_window(kTrayLabel);
      return {};
    }
  }
  if (start.reopen_widget) start.reopen_widget();
  return {};
}

void run(const RunOptions& options) {
  ShellObserver* observer = options.observer;
  // Every thread that allocates would otherwise get an allocator arena of
  // its own (up to eight per core) and keep its pages for good; the agent's
  // threads allocate little and seldom at the same time, so two serve them.
  // Set before the crash child forks and before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  remember_executable();

  prepare_web_processes();
  if (auto child_exit = crash::start_dump_facility()) end_process(nullptr, *child_exit);
  crash::Client crash_client = crash::start_client();
  if (options.on_forked) options.on_forked();

  log::init();
  log::set_output(options.log_output);
  route_glib_logs();

  StaticContext context = static_context_or_exit(observer);
  start_updater(options.update_settings.value_or(default_update_settings()));

  // GTK 3 on Wayland cannot place, move or keep windows above.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal(observer, std::string("error while building the application: cannot open display ") +
                        (display && *display ? display : "(DISPLAY is not set)"));
  }

  auto app = std::make_shared<GtkApp>(observer);
  // The web view writes its storage into the data folder as soon as its
  // context exists: the folder is made owner-only before that.
  auto data_dir = session_files::prepare_data_dir();
  if (!data_dir) fatal(observer, "error while building the application: " + data_dir.error().display());
  if (auto started = app->start(*data_dir); !started)
    fatal(observer, "error while building the application: " + started.error().display());
  g_unix_signal_add(SIGTERM, on_terminate, app.get());
  g_unix_signal_add(SIGINT, on_terminate, app.get());
  // A closing terminal or session ends the agent as a service manager does.
  g_unix_signal_add(SIGHUP, on_terminate, app.get());

  int code = app->loop().run([&](RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Ready: {
        if (auto made = app->create_configured_windows(context.windows); !made)
          fatal(observer, "Failed to setup app: " + made.error().display());
        if (auto set_up = setup_app(app, options.start_core); !set_up)
          fatal(observer, "Failed to setup app: error encountered during setup hook: " + set_up.error().display());
        log::info(kTarget, "set-up finished");
        if (options.on_setup_done) options.on_setup_done(app);
        handle_run_event(*app, event);
        break;
      }
      case RunEvent::Kind::ExitRequested:
      case RunEvent::Kind::Exit:
        handle_run_event(*app, event);
        break;
    }
  });
  finish_process(*app, crash_client, code);
}

}  // namespace corvane::gtk
