#pragma once

#include <string>

struct _XDisplay;

namespace corvane::testing {

// A client of the test's own on an X server, for what the agent must tell
// apart from the server's own word: its windows are X window ids.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool connected() const { return x_ != nullptr; }

  // The top-level window that holds the input focus, or 0.
  unsigned long focused_toplevel();
  // Sends `window` a focus-out and then a focus-in of the test's own, as a
  // late pair from an earlier showing arrives: the server's focus stays.
  void send_focus_out_and_in(unsigned long window);
  // Maps a window of its own and gives it the focus, as a click into another
  // application does; true once the server says it has it.
  bool take_focus();
  // Turns the server's own screen saver on, or off as input would.
  void force_screen_saver(bool on);

 private:
  _XDisplay* x_;
};

}  // namespace corvane::testing
