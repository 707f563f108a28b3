#include "platform/gtk/exit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "log.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/loop.hpp"
#include "platform/gtk/run.hpp"

extern char** environ;

namespace corvane::gtk {
namespace {

constexpr std::string_view kTarget = "shell::exit";

struct Executable {
  std::string path;
  std::vector<std::string> args;
};

Executable& executable() {
  static Executable exe;
  return exe;
}

// The confirmation on screen, if any. Main thread only.
GtkWidget* g_dialog = nullptr;

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  // Escape, the window's close button and "Keep working" all keep the agent running.
  bool confirmed = response == GTK_RESPONSE_OK;
  std::shared_ptr<GtkApp> app = *static_cast<std::shared_ptr<GtkApp>*>(data);
  if (g_dialog == GTK_WIDGET(dialog)) g_dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!confirmed) return;
  // The leave may take tens of seconds; the loop keeps serving meanwhile.
  std::thread([app] { perform_quit(*app); }).detach();
}

void drop_app_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<GtkApp>*>(data); }

void show_quit_dialog(GtkApp& app, const QuitDialogTexts& texts) {
  if (g_dialog != nullptr) {
    // One question at a time: a second "Quit" brings the open one forward.
    gtk_window_present(GTK_WINDOW(g_dialog));
    return;
  }
  // The title heads the message too: many window managers and client-side
  // decorations show no title on a dialog.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", texts.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), texts.confirm.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Otherwise the first button takes the focus, and Enter would answer it.
  gtk_widget_grab_focus(ok);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Raised from the tray, it would otherwise open behind the window in use.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                        new std::shared_ptr<GtkApp>(app.shared_from_this()), drop_app_ref, GConnectFlags(0));
  g_dialog = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing of ours may reach the new program but standard input, output and
// error: not the X connection, the bus, the web processes' sockets.
void close_on_exec_above_stderr() {
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

void exec_program(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  execve(path.c_str(), argv.data(), environ);
}

[[noreturn]] void restart_process(ShellObserver* observer) {
  const Executable& exe = executable();
  std::fflush(stdout);
  std::fflush(stderr);
  close_on_exec_above_stderr();
  // The new program starts with no signal blocked, as a fresh start would.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (!exe.path.empty()) exec_program(exe.path, exe.args);
  int first = errno;
  // The file is gone and nothing took its place: the running version, whose
  // inode the kernel still holds, is better than no agent at all.
  log::warn(kTarget, "restart: executable missing, starting the running version again",
            {{"path", exe.path}, log::e(os_error(first))});
  exec_program("/proc/self/exe", exe.args);
  log::error(kTarget, "restart failed", {log::e(os_error(errno))});
  end_process(observer, 1);
}

}  // namespace

void remember_executable() {
  Executable& exe = executable();
  if (!exe.path.empty()) return;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) exe.path = target.string();
  std::string cmdline = slurp("/proc/self/cmdline");
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t nul = cmdline.find('\0', at);
    if (nul == std::string::npos) nul = cmdline.size();
    exe.args.emplace_back(cmdline.substr(at, nul - at));
    at = nul + 1;
  }
}

const std::string& remembered_executable() { return executable().path; }

void request_quit(GtkApp& app) {
  const auto& confirmation = app.events().quit_confirmation;
  auto texts = confirmation ? confirmation() : std::nullopt;
  if (!texts) return perform_quit(app);
  show_quit_dialog(app, *texts);
}

void perform_quit(GtkApp& app) {
  if (const auto& leave = app.events().leave_for_quit) leave(Loop::on_main_thread());
  app.loop().request_exit(0);
}

void restart_app(GtkApp& app) { app.loop().request_exit(kRestartExitCode); }

void terminate_app(GtkApp& app) { app.loop().end(0); }

void handle_run_event(GtkApp& app, RunEvent& event) {
  const ShellEvents& events = app.events();
  switch (event.kind) {
    case RunEvent::Kind::Ready:
      break;
    case RunEvent::Kind::ExitRequested:
      // Before set-up nothing is let through but a restart.
      if (events.refuses_exit ? events.refuses_exit(event.code) : event.code != kRestartExitCode)
        event.prevent = true;
      break;
    case RunEvent::Kind::Exit:
      if (events.loop_end) events.loop_end();
      break;
  }
}

void finish_process(GtkApp& app, crash::Client& crash_client, int code) {
  ShellObserver* observer = app.observer();
  if (app.events().process_end) app.events().process_end();
  crash::close_client(crash_client);
  if (code == kRestartExitCode) restart_process(observer);
  end_process(observer, code);
}

std::optional<QuitDialogView> quit_dialog() {
  if (g_dialog == nullptr) return std::nullopt;
  QuitDialogView view;
  if (const char* title = gtk_window_get_title(GTK_WINDOW(g_dialog))) view.title = title;
  gchar* text = nullptr;
  g_object_get(g_dialog, "secondary-text", &text, nullptr);
  if (text) view.text = text;
  g_free(text);
  auto label = [](GtkWidget* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* text = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return std::string(text ? text : "");
  };
  view.ok = label(g_dialog, GTK_RESPONSE_OK);
  view.cancel = label(g_dialog, GTK_RESPONSE_CANCEL);
  return view;
}

bool answer_quit_dialog(bool confirm) {
  if (g_dialog == nullptr) return false;
  GtkWidget* button =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(g_dialog), confirm ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return false;
  gtk_button_clicked(GTK_BUTTON(button));
  return true;
}

}  // namespace corvane::gtk
