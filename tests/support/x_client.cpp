/*
 * Plays a second application on an X server: it reads or takes the input focus, sends made-up
 * focus events and switches the screen saver. Calls that change something go through XSync,
 * because Xlib buffers requests and the server might otherwise act on them only later.
 */
#include "support/x_client.hpp"

#include <X11/Xlib.h>

namespace corvane::testing {

XClient::XClient(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

unsigned long XClient::focused_toplevel() {
  ::Window at = None;
  int revert = 0;
  XGetInputFocus(x_, &at, &revert);
  // PointerRoot (1) and None (0) are no window.
  while (at > PointerRoot) {
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, at, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return at;
    // The focus may sit on a nested child, so climb until the parent is the root.
    at = parent;
  }
  return 0;
}

void XClient::send_focus_out_and_in(unsigned long window) {
  for (int type : {FocusOut, FocusIn}) {
    XEvent e{};
    e.xfocus.type = type;
    e.xfocus.display = x_;
    e.xfocus.window = window;
    e.xfocus.mode = NotifyNormal;
    e.xfocus.detail = NotifyNonlinear;
    XSendEvent(x_, window, False, FocusChangeMask, &e);
  }
  XSync(x_, False);
}

bool XClient::take_focus() {
  ::Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 10, 500, 100, 100, 0, 0, 0);
  XSelectInput(x_, w, StructureNotifyMask);
  XMapWindow(x_, w);
  XEvent e;
  // XSetInputFocus on a window that is not viewable is a BadMatch error, so wait until it is
  // mapped.
  do XWindowEvent(x_, w, StructureNotifyMask, &e);
  while (e.type != MapNotify);
  XSetInputFocus(x_, w, RevertToParent, CurrentTime);
  XSync(x_, False);
  return focused_toplevel() == w;
}

void XClient::force_screen_saver(bool on) {
  if (x_ == nullptr) return;
  XForceScreenSaver(x_, on ? ScreenSaverActive : ScreenSaverReset);
  XSync(x_, False);
}

}  // namespace corvane::testing
