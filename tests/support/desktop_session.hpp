#pragma once
// The real agent on a desktop of its own, for GUI tests and benchmarks: a
// private Xvfb (the display number comes back through -displayfd, so tests
// can run side by side), a private session bus from dbus-run-session and the
// probe build of the agent speaking its control protocol in JSON lines.
//
//   corvane::testing::XServer x;                        // throws when Xvfb does not come up
//   corvane::testing::ScratchHome home;
//   corvane::testing::HttpServer backend(handler);
//   corvane::testing::Probe probe(CORVANE_PROBE_PATH, probe_env(home, backend, x.display()));
//   auto r = probe.call(R"({"win":"tray"})");           // {"ok":...} or {"err":...}
//   auto v = probe.eval("return location.href", "tray");
//   auto n = probe.wait_notice([](const json::Value& n) { return is_window_notice(n, "tray", "show"); });
//
// Replies are matched to requests by order, as the protocol promises one
// reply line per request line; notice lines are collected apart. Every
// process is started in a process group of its own, and the whole group is
// killed at the end, WebKit's helper processes and the bus daemon included.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support/driver_process.hpp"

namespace corvane::testing {

// CI is a loaded two-core machine: an X server, a bus, a web process and a
// network process come up per test, so every wait is generous.
inline constexpr std::chrono::milliseconds kDesktopDeadline{60'000};

// A child in a process group of its own, its standard error kept in a file.
class ProcessGroup {
 public:
  ProcessGroup() = default;
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // `fds`: pipe ends to pass to the child as the given descriptor numbers
  // (first: our descriptor, second: the child's). Standard input and output
  // become `stdin_fd` and `stdout_fd` when given, /dev/null otherwise.
  bool start(const std::vector<std::string>& argv, const EnvOverlay& env,
             std::vector<std::pair<int, int>> fds = {}, int stdin_fd = -1, int stdout_fd = -1);

  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  // The exit status once the leader has exited by itself within `timeout`;
  // -1 when it did not (then it is still running), or died from a signal.
  int wait(std::chrono::milliseconds timeout);
  // How the leader ended, once it has: "exit status N" or "signal N".
  std::string ending() const;
  // Kills the leader, the whole group and whatever else descends from the
  // leader, and reaps the leader.
  void kill_all();
  // Asks the group to end (SIGTERM), then kills what is left after `grace`.
  void terminate(std::chrono::milliseconds grace);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status() const;
  int wait_status_ = 0;  // as waitpid gave it
  std::filesystem::path err_path_;
};

// A private X server: Xvfb with a 24-bit screen of `size` ("WIDTHxHEIGHT",
// 1280x800 unless given) and no TCP listener.
class XServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit XServer(std::string_view size = "1280x800");
  // Ends the server the way it can clean up its socket and lock file.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_.pid(); }

 private:
  ProcessGroup process_;
  std::string display_;
};

// A window manager (openbox) on `x`, for tests that need real moves and
// resizes of windows: without one, a begun move drag goes nowhere.
class WindowManager {
 public:
  explicit WindowManager(const XServer& x);  // throws when it does not take over the screen
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  std::unique_ptr<ProcessGroup> process_;
};

// Runs `xdotool args...` on `display` and waits for it; true when it exited 0.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

// An XEmbed tray: `trayer` along `edge` ("top" or "bottom"), 24 px high, its
// icons on the right, a dock that reserves its strip of the screen (a window
// manager takes that off the work area). Returns once its window exists;
// throws when it does not come up.
std::unique_ptr<ProcessGroup> start_trayer(const XServer& x, std::string_view edge);
// The root window's _NET_WORKAREA as x, y, width, height; none without one.
std::optional<std::vector<int>> work_area(const XServer& x);

// One line from the probe, parsed.
struct ProbeReply {
  std::string line;    // as received, for messages
  bool ok = false;     // {"ok":V}
  json::Value value;   // V when ok
  std::string error;   // TEXT of {"err":TEXT}
  bool received = false;  // false: no reply came (deadline, or the output ended)
};

// A rectangle on screen, physical pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
class Probe;
// The tray icon's rectangle once its panel has laid it out (two readings in
// a row agree on a real rectangle); none when it never embeds.
std::optional<ScreenRect> settled_tray_icon(Probe& probe);

// Whether `notice` is {"window":label,"op":op}.
bool is_window_notice(const json::Value& notice, std::string_view label, std::string_view op);
// Whether `notice` is {"event":name,...}.
bool is_event_notice(const json::Value& notice, std::string_view name);

// The probe inside dbus-run-session, in a process group of its own.
class Probe {
 public:
  // Starts `dbus-run-session -- program`, or the program alone when `env`
  // names a session bus of the test's own in DBUS_SESSION_BUS_ADDRESS;
  // running() tells whether it started.
  Probe(const std::filesystem::path& program, const EnvOverlay& env);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool running() const;

  // Writes one request line; the answer is its place in the reply order.
  std::size_t send(std::string_view line);
  // The reply to request `ticket` (a number from send()).
  ProbeReply reply(std::size_t ticket, std::chrono::milliseconds timeout = kDesktopDeadline);
  ProbeReply call(std::string_view line, std::chrono::milliseconds timeout = kDesktopDeadline);

  // {"eval":js,"in":label}
  ProbeReply eval(std::string_view js, std::string_view label = "tray");
  // {"wait":js,"in":label,"ms":ms}
  ProbeReply wait_js(std::string_view js, std::chrono::milliseconds ms, std::string_view label = "tray");
  // {"win":label}
  ProbeReply win(std::string_view label = "tray");

  // Every notice line so far, in arrival order.
  std::vector<json::Value> notices() const;
  // The first notice (from the start) for which `pred` holds, waiting for it
  // up to `timeout`.
  std::optional<json::Value> wait_notice(const std::function<bool(const json::Value&)>& pred,
                                         std::chrono::milliseconds timeout = kDesktopDeadline);

  void close_input();
  // The exit status of the agent (dbus-run-session passes it on), or -1 when
  // it did not exit by itself within `timeout`.
  int wait_exit(std::chrono::milliseconds timeout = kDesktopDeadline);

  // The agent itself: the process that dbus-run-session started, or the
  // probe's own process on a bus of the test's (0 when it cannot be found
  // within `timeout`).
  pid_t agent_pid(std::chrono::milliseconds timeout = kDesktopDeadline) const;
  pid_t session_pid() const { return process_.pid(); }

  std::string stderr_text() const { return process_.stderr_text(); }
  // Every output line so far, notices and replies, for failure messages.
  std::string transcript() const;

 private:
  void read_loop();

  ProcessGroup process_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int stop_fd_[2] = {-1, -1};  // wakes the reader at the end
  std::thread reader_;
  std::size_t sent_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  std::vector<json::Value> notices_;
  std::vector<std::string> transcript_;
  bool output_ended_ = false;
};

// The processes that descend from `root` (not `root` itself), found in /proc.
std::vector<pid_t> descendants(pid_t root);
// /proc/<pid>/comm, without its newline; empty when the process is gone.
std::string process_name(pid_t pid);

// Waits until `cond` holds, checking every 20 ms; false at the deadline.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kDesktopDeadline);

// The environment of an agent on a private desktop: HOME `home` with the
// XDG data, config and cache variables unset (so everything lands inside it),
// none of the machine's configuration folders, and a private runtime folder
// in it; the backend at `api_url`; DISPLAY
// `display`, or none; logs without colour; an update feed on a closed
// loopback port.
EnvOverlay desktop_env(const std::filesystem::path& home, std::string_view api_url,
                       std::optional<std::string> display);

// The tests' session bus configuration: listens on a private socket, lets
// everyone talk and activates nothing.
std::string test_bus_config();

// `s` as a JSON string literal.
std::string json_quoted(std::string_view s);

// Starts `argv` with descriptor 3 as a pipe and answers the first line it
// writes there (a display number, a bus address); throws, naming `what`,
// when none comes within the desktop deadline.
std::string first_line_on_fd3(ProcessGroup& process, const std::vector<std::string>& argv, const std::string& what);

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `text` to `path`, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view text);
// A reply as its line, for failure messages.
std::string reply_line(const ProbeReply& r);
// A failed reply as a value that no JSON value equals: its line in <>.
std::string failed_reply(const ProbeReply& r);

}  // namespace corvane::testing
