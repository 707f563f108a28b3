#pragma once
// The shell's event loop: gtk_main with three run events, and the one way
// any thread hands work to the main thread. No GtkApplication: its
// single-instance guard would route a second start into the first process.

#include <functional>
#include <thread>

namespace corvane::gtk {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int code = 0;
  // ExitRequested only: set to true to keep the loop running.
  bool prevent = false;
};

class Loop {
 public:
  using Handler = std::function<void(RunEvent&)>;

  // Call on the main thread, after GTK is initialised. The first event is
  // Ready, delivered once the loop runs; the last is Exit. Answers the exit
  // code once the loop has ended.
  int run(Handler handler);

  // Asks the loop to end with `code`; the handler may prevent it. Any thread.
  void request_exit(int code);
  // Ends the loop with `code` without an exit request, so nothing can
  // prevent it (the session ending, a signal). Any thread.
  void end(int code);

  // Runs `fn` on the main thread: at once when called there, otherwise
  // queued for the loop. Never waits for it.
  static void post(std::function<void()> fn);
  static bool on_main_thread();
  // Records the calling thread as the main thread; `run` does it too.
  static void adopt_main_thread();

 private:
  void exit_requested(int code);
  Handler handler_;
  int exit_code_ = 0;
  bool running_ = false;
};

}  // namespace corvane::gtk
