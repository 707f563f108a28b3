#include "platform/gtk/x11_services.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string_view>

namespace corvane::x11 {
namespace {

// Xlib's error hooks are process-wide, while the desktop shell may hold X
// connections of its own. Our hooks therefore act only on our own connection
// and hand every other display's errors to whichever hooks were there before.
std::atomic<Display*> g_ours{nullptr};
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io_error = nullptr;
std::once_flag g_threads_once;
std::once_flag g_hooks_once;

int on_error(Display* display, XErrorEvent* event) {
  // A window can be destroyed between reading its id and reading its
  // properties; the request then fails with BadWindow and the caller sees
  // the failed status, which is all it needs.
  if (display == g_ours.load()) return 0;
  return g_previous_error != nullptr ? g_previous_error(display, event) : 0;
}

int on_io_error(Display* display) {
  // Quietly: the per-connection exit hook below marks the loss.
  if (display == g_ours.load()) return 0;
  return g_previous_io_error != nullptr ? g_previous_io_error(display) : 0;
}

struct Connection {
  std::mutex mu;
  Display* display = nullptr;
  bool lost = false;  // set from inside Xlib when the server goes away
  bool has_screen_saver = false;
  Atom net_active_window = None;
  Atom net_wm_name = None;
  Atom utf8_string = None;
  Atom compound_text = None;
};

// Never destroyed: a query may still run on a worker thread while the
// process exits.
Connection& connection() {
  static Connection* c = new Connection;
  return *c;
}

// Replaces Xlib's default, which ends the process when the server goes away.
void on_connection_lost(Display*, void* user) { static_cast<Connection*>(user)->lost = true; }

void close_locked(Connection& c) {
  if (c.display == nullptr) return;
  XCloseDisplay(c.display);
  g_ours.store(nullptr);
  c.display = nullptr;
  c.lost = false;
}

// The open connection, opening it when there is none. Caller holds c.mu.
Display* open_locked(Connection& c) {
  if (c.display != nullptr) return c.display;
  // Several threads ask; Xlib must know before its first connection.
  std::call_once(g_threads_once, [] { XInitThreads(); });
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  std::call_once(g_hooks_once, [] {
    g_previous_error = XSetErrorHandler(on_error);
    g_previous_io_error = XSetIOErrorHandler(on_io_error);
  });
  g_ours.store(d);
  XSetIOErrorExitHandler(d, on_connection_lost, &c);
  c.display = d;
  c.lost = false;

  char names[][20] = {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "COMPOUND_TEXT"};
  char* name_ptrs[] = {names[0], names[1], names[2], names[3]};
  Atom atoms[4] = {None, None, None, None};
  XInternAtoms(d, name_ptrs, 4, False, atoms);
  c.net_active_window = atoms[0];
  c.net_wm_name = atoms[1];
  c.utf8_string = atoms[2];
  c.compound_text = atoms[3];

  int event_base = 0;
  int error_base = 0;
  c.has_screen_saver = XScreenSaverQueryExtension(d, &event_base, &error_base) != False;

  if (c.lost) {
    close_locked(c);
    return nullptr;
  }
  return d;
}

// Writing to a server that has just gone away raises SIGPIPE, whose default
// ends the process. It is held off for the calling thread while that thread
// talks to the server, and one raised meanwhile is taken back before the
// thread's mask is restored.
struct SigpipeHeld {
  sigset_t previous_mask;
  bool already_pending = false;

  SigpipeHeld() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    already_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (!already_pending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec no_wait{};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
};

// Runs `query` on the connection under its lock; a connection lost on the
// way is closed and the answer dropped, so the next call connects afresh.
// The lock is what makes the lost case safe as well: on that path Xlib and its
// extensions may release the display's own lock twice, so nothing else may be
// using the connection when it happens.
template <typename T, typename F>
std::optional<T> with_display(F&& query) {
  Connection& c = connection();
  std::lock_guard lock(c.mu);
  SigpipeHeld sigpipe;
  Display* d = open_locked(c);
  if (d == nullptr) return std::nullopt;
  std::optional<T> answer = query(c, d);
  if (c.lost) {
    close_locked(c);
    return std::nullopt;
  }
  return answer;
}

// ---- text -----------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Window-manager texts are typed STRING (Latin-1), UTF8_STRING or
// COMPOUND_TEXT, and toolkits often put UTF-8 into STRING properties anyway.
// Bytes that already form valid UTF-8 are taken as such; anything else is
// read as Latin-1, which every byte string is.
std::string as_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  return latin1_to_utf8(bytes);
}

// Enough for any application name or title; a longer one is cut.
constexpr long kMaxPropertyLongs = 1024;

struct RawText {
  Atom type = None;
  std::string bytes;
};

std::optional<RawText> read_text_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(d, w, property, 0, kMaxPropertyLongs, False, AnyPropertyType,
                                        &type, &format, &items, &bytes_after, &data);
  if (status != Success) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  std::optional<RawText> out;
  if (type != None && format == 8 && data != nullptr)
    out = RawText{type, std::string(reinterpret_cast<const char*>(data), items)};
  if (data != nullptr) XFree(data);
  if (out && bytes_after > 0) {
    // Cut back to a whole character so a long UTF-8 title stays UTF-8.
    std::string& s = out->bytes;
    std::size_t keep = s.size();
    while (keep > 0 && (static_cast<unsigned char>(s[keep - 1]) & 0xC0) == 0x80) --keep;
    if (keep > 0 && static_cast<unsigned char>(s[keep - 1]) >= 0xC0) {
      if (utf8_sequence(s, keep - 1) == 0) s.resize(keep - 1);
    }
  }
  return out;
}

std::optional<std::string> non_empty(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

// A title property as UTF-8 text, none when missing, empty or unreadable.
std::optional<std::string> read_title(Connection& c, Display* d, Window w, Atom property) {
  std::optional<RawText> raw = read_text_property(d, w, property);
  if (!raw) return std::nullopt;
  // Compound text with escape sequences switches character sets; only Xlib
  // can decode it. Without escapes it is plain Latin-1.
  if (raw->type == c.compound_text && raw->bytes.find('\x1b') != std::string::npos) {
    XTextProperty prop{};
    prop.value = reinterpret_cast<unsigned char*>(raw->bytes.data());
    prop.encoding = raw->type;
    prop.format = 8;
    prop.nitems = raw->bytes.size();
    char** list = nullptr;
    int count = 0;
    std::optional<std::string> decoded;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) == Success && list != nullptr) {
      std::string joined;
      for (int i = 0; i < count; ++i) joined += list[i];
      decoded = non_empty(as_utf8(joined));
    }
    if (list != nullptr) XFreeStringList(list);
    return decoded;
  }
  return non_empty(as_utf8(raw->bytes));
}

std::optional<Window> active_window(Connection& c, Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(d, DefaultRootWindow(d), c.net_active_window, 0, 1, False,
                                        XA_WINDOW, &type, &format, &items, &bytes_after, &data);
  std::optional<Window> out;
  // Xlib hands 32-bit items out as longs.
  if (status == Success && type == XA_WINDOW && format == 32 && items == 1 && data != nullptr) {
    const Window w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (w != None) out = w;
  }
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

std::optional<std::uint64_t> idle_milliseconds() {
  return with_display<std::uint64_t>([](Connection& c, Display* d) -> std::optional<std::uint64_t> {
    if (!c.has_screen_saver) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::uint64_t> out;
    if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info) != 0) out = info->idle;
    XFree(info);
    return out;
  });
}

std::optional<std::uint64_t> idle_seconds() {
  std::optional<std::uint64_t> ms = idle_milliseconds();
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

std::optional<std::string> frontmost_app_name() {
  return with_display<std::string>([](Connection& c, Display* d) -> std::optional<std::string> {
    std::optional<Window> w = active_window(c, d);
    if (!w) return std::nullopt;

    // WM_CLASS holds two NUL-terminated names: the instance, which is often
    // a role ("Navigator" for Firefox, "Mail" for Thunderbird, a profile or
    // a command-line override), and the class, which names the program
    // ("firefox", "Code", "Slack", "jetbrains-pycharm", "Sublime_text").
    // The class is what the category fragments are written against.
    if (std::optional<RawText> raw = read_text_property(d, *w, XA_WM_CLASS)) {
      std::string_view bytes = raw->bytes;
      const std::size_t nul = bytes.find('\0');
      const std::string_view instance = bytes.substr(0, nul);
      const std::string_view klass =
          nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1);
      if (auto name = non_empty(as_utf8(klass))) return name;
      if (auto name = non_empty(as_utf8(instance))) return name;
    }
    if (c.lost) return std::nullopt;
    if (auto title = read_title(c, d, *w, c.net_wm_name)) return title;
    if (c.lost) return std::nullopt;
    return read_title(c, d, *w, XA_WM_NAME);
  });
}

void disconnect() {
  Connection& c = connection();
  std::lock_guard lock(c.mu);
  SigpipeHeld sigpipe;
  close_locked(c);
}

}  // namespace corvane::x11
