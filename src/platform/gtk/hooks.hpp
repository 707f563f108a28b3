#pragma once
// What the GTK shell lets a test harness see of it, in plain C++ (no GTK
// here): an observer told about every event sent to the pages, every window
// operation, every browser open and the process's end, and the record of one
// window as the shell knows it.

#include <string>
#include <string_view>

namespace corvane::gtk {

class ShellObserver {
 public:
  virtual ~ShellObserver() = default;
  // One call per emit to the pages, native or from a page; the payload is JSON text.
  virtual void on_event(std::string_view name, std::string_view payload_json) = 0;
  // op: "show", "hide", "focus" or "build", whatever asked for it.
  virtual void on_window(std::string_view label, std::string_view op) = 0;
  virtual void on_open_url(std::string_view url) = 0;
  // Just before the process ends with `code`.
  virtual void on_exit(int code) = 0;
};

// One window in physical pixels: its outer size, the last position the
// window system reported (or the one asked for), and `keep_above` as the
// agent last asked for it.
struct WindowRecord {
  bool visible = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool keep_above = false;
  bool decorated = false;
  bool skip_taskbar = false;
  std::string uri;
};

}  // namespace corvane::gtk
