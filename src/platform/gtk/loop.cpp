#include "platform/gtk/loop.hpp"

#include <gtk/gtk.h>

#include <atomic>

namespace corvane::gtk {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void queue(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

}  // namespace

void Loop::adopt_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool Loop::on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void Loop::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // An idle source, not g_main_context_invoke: that would run `fn` on this
  // thread whenever the main thread happens not to hold the context.
  queue(std::move(fn));
}

int Loop::run(Handler handler) {
  adopt_main_thread();
  handler_ = std::move(handler);
  running_ = true;
  // Ready comes from inside the loop, so work it posts runs after it.
  queue([this] {
    RunEvent ready{RunEvent::Kind::Ready};
    handler_(ready);
  });
  gtk_main();
  running_ = false;
  RunEvent exit{RunEvent::Kind::Exit, exit_code_};
  handler_(exit);
  return exit_code_;
}

void Loop::request_exit(int code) {
  post([this, code] { exit_requested(code); });
}

void Loop::end(int code) {
  post([this, code] {
    if (!running_) return;
    exit_code_ = code;
    running_ = false;
    gtk_main_quit();
  });
}

void Loop::exit_requested(int code) {
  if (!running_) return;
  RunEvent ev{RunEvent::Kind::ExitRequested, code};
  handler_(ev);
  if (ev.prevent) return;
  exit_code_ = code;
  running_ = false;
  gtk_main_quit();
}

}  // namespace corvane::gtk
