#include "support/desktop_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int millis_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A /proc file of a process that exits while it is read fails the read
// itself (ESRCH); that counts as a process that is gone: the empty text.
std::string slurp(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// The fields of /proc/<pid>/stat after the name ("S PPID ..."); empty when
// the process is gone. The name may hold blanks and parentheses, so the
// fields start after its last ')'.
std::string stat_fields(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return stat.substr(close + 2);
}

// The parent's pid; -1 when the process is gone.
pid_t parent_of(pid_t pid) {
  std::string fields = stat_fields(pid);
  if (fields.size() < 3) return -1;
  return static_cast<pid_t>(std::strtol(fields.c_str() + 2, nullptr, 10));
}

bool notice_key(std::string_view key) {
  return key == "event" || key == "window" || key == "open_url" || key == "exit";
}

}  // namespace

// ---------------------------------------------------------------------------
// Processes

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      pid_t parent = parent_of(static_cast<pid_t>(pid));
      if (parent > 0) children.emplace(parent, static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string test_bus_config() { return CORVANE_TEST_BUS_CONFIG; }

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

EnvOverlay desktop_env(const std::filesystem::path& home, std::string_view api_url,
                       std::optional<std::string> display) {
  std::filesystem::path runtime = home / "runtime";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  ::chmod(runtime.c_str(), 0700);
  return {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      // The machine's own desktop settings (/etc/xdg: GTK's settings.ini,
      // autostart entries) stay out of a test, and GSettings asks no dconf.
      {"XDG_CONFIG_DIRS", (home / ".config-dirs").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"GTK_THEME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"DISPLAY", std::move(display)},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      // No accessibility bus: it would be one more service per test.
      {"NO_AT_BRIDGE", "1"},
      {"NO_COLOR", "1"},
      {"CORVANE_API_URL", std::string(api_url)},
      {"CORVANE_LOG", "debug"},
      // Reports go nowhere unless a test gives its own sink.
      {"SENTRY_DSN", std::nullopt},
      // The popover checks for updates at load: never the real release feed
      // from a test, and a refused connection ends the check at once.
      {"CORVANE_UPDATE_FEED", "http://127.0.0.1:9/latest.json"},
  };
}

ProcessGroup::~ProcessGroup() {
  kill_all();
  if (!err_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
  }
}

bool ProcessGroup::start(const std::vector<std::string>& argv, const EnvOverlay& env,
                         std::vector<std::pair<int, int>> fds, int stdin_fd, int stdout_fd) {
  std::string err_template = (std::filesystem::temp_directory_path() / "corvane-desktop-stderr-XXXXXX").string();
  int err_fd = ::mkostemp(err_template.data(), O_CLOEXEC);
  if (err_fd < 0) return false;
  err_path_ = err_template;

  std::vector<std::string> vars = child_environment(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (auto [ours, theirs] : fds) posix_spawn_file_actions_adddup2(&actions, ours, theirs);

  // A group of its own, so the end takes every helper with it; and the
  // signal state of a plain process, whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_fd);
  if (pid <= 0) return false;
  pid_ = pid;
  return true;
}

int ProcessGroup::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return exit_status();
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Looked at without reaping: while the leader is an unreaped zombie its
    // group id cannot be handed out again, so what is left of the group can
    // still be killed safely.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  wait_status_ = status;
  return exit_status();
}

int ProcessGroup::exit_status() const { return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1; }

std::string ProcessGroup::ending() const {
  if (!exited_) return "still running";
  if (WIFSIGNALED(wait_status_)) return "signal " + std::to_string(WTERMSIG(wait_status_));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
}

void ProcessGroup::kill_all() {
  if (pid_ <= 0 || exited_) return;
  std::vector<pid_t> family = descendants(pid_);
  ::kill(-pid_, SIGKILL);
  // Helpers that left the group (a sandbox starts its own session) are
  // still our descendants.
  for (pid_t p : family) ::kill(p, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  wait_status_ = status;
}

void ProcessGroup::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exited_) return;
  ::kill(-pid_, SIGTERM);
  if (wait(grace) < 0) kill_all();
}

std::string ProcessGroup::stderr_text() const { return err_path_.empty() ? std::string() : slurp(err_path_); }

// ---------------------------------------------------------------------------
// Xvfb

std::string first_line_on_fd3(ProcessGroup& process, const std::vector<std::string>& argv, const std::string& what) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(what + ": pipe failed");
  bool started = process.start(argv, {}, {{p[1], 3}});
  ::close(p[1]);
  if (!started) {
    ::close(p[0]);
    throw std::runtime_error(what + ": cannot start " + argv.front());
  }
  std::string got;
  const auto until = Clock::now() + kDesktopDeadline;
  while (got.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    int ready = ::poll(&pf, 1, millis_left(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  auto nl = got.find('\n');
  if (nl == std::string::npos || nl == 0) {
    std::string err = process.stderr_text();
    process.kill_all();
    throw std::runtime_error(what + ": nothing came back: " + err);
  }
  return got.substr(0, nl);
}

XServer::XServer(std::string_view size) {
  // The child writes the display number it chose on descriptor 3 once it
  // accepts clients. The server's own screen saver stays off: after its ten
  // minutes without input, the agent would take its pages off the screen
  // in the middle of a long benchmark.
  display_ = first_line_on_fd3(
      process_, {"Xvfb", "-displayfd", "3", "-screen", "0", std::string(size) + "x24", "-s", "0", "-nolisten", "tcp"},
      "xvfb");
  display_.insert(0, 1, ':');
}

XServer::~XServer() { process_.terminate(5s); }

namespace {

// Runs `argv` to its end; its exit status, or -1.
int run_to_end(const std::vector<std::string>& argv, const EnvOverlay& env, std::chrono::milliseconds timeout) {
  ProcessGroup p;
  if (!p.start(argv, env)) return -1;
  return p.wait(timeout);
}

// What the kernel says a running process is doing: its state letter and the
// kernel function it sleeps in.
std::string process_state(pid_t pid) {
  std::string fields = stat_fields(pid);
  std::string state = fields.empty() ? "gone" : fields.substr(0, 1);
  std::string wchan = slurp("/proc/" + std::to_string(pid) + "/wchan");
  return "state " + state + (wchan.empty() || wchan == "0" ? "" : ", in " + wchan);
}

}  // namespace

WindowManager::WindowManager(const XServer& x) {
  const EnvOverlay env{{"DISPLAY", x.display()}};
  // A manager takes over in well under a second, even on a loaded machine.
  // One that has not within half the deadline is stuck, so it is killed and
  // started once more; the reasons of both go into the failure.
  std::string failures;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    process_ = std::make_unique<ProcessGroup>();
    if (!process_->start({"openbox", "--sm-disable"}, env)) throw std::runtime_error("openbox: cannot start it");
    // The manager has taken over once the root window names its check window.
    std::string last = "none";
    bool ready = wait_until(
        [&] {
          if (process_->wait(0ms) != -1 || process_->exited()) return true;
          last = std::to_string(
              run_to_end({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}, env, 10s));
          return last == "0";
        },
        kDesktopDeadline / 2);
    if (ready && !process_->exited()) return;
    std::string why = process_->exited() ? "it ended, " + process_->ending()
                                         : "last check " + last + ", " + process_state(process_->pid());
    failures += "attempt " + std::to_string(attempt) + " (" + why + "): " + process_->stderr_text() + "; ";
    process_->kill_all();
    std::cerr << "openbox did not take over the screen, attempt " << attempt << ": " << why << "\n";
  }
  throw std::runtime_error("openbox: did not take over the screen: " + failures);
}

WindowManager::~WindowManager() { process_->terminate(5s); }

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(argv, {{"DISPLAY", display}}, 20s) == 0;
}

std::unique_ptr<ProcessGroup> start_trayer(const XServer& x, std::string_view edge) {
  auto trayer = std::make_unique<ProcessGroup>();
  const EnvOverlay env{{"DISPLAY", x.display()}};
  if (!trayer->start({"trayer", "--edge", std::string(edge), "--align", "right", "--widthtype", "request", "--height",
                      "24", "--SetDockType", "true", "--SetPartialStrut", "true"},
                     env))
    throw std::runtime_error("trayer: cannot start it");
  if (run_to_end({"xdotool", "search", "--sync", "--classname", "trayer"}, env, kDesktopDeadline) != 0)
    throw std::runtime_error("trayer: no window came up: " + trayer->stderr_text());
  return trayer;
}

std::optional<std::vector<int>> work_area(const XServer& x) {
  ProcessGroup xprop;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  bool started = xprop.start({"xprop", "-root", "_NET_WORKAREA"}, {{"DISPLAY", x.display()}}, {}, -1, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; started && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (!started || xprop.wait(kDesktopDeadline) != 0) return std::nullopt;
  // "_NET_WORKAREA(CARDINAL) = 0, 0, 1366, 744"
  auto eq = text.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::vector<int> values;
  const char* at = text.c_str() + eq + 1;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    long v = std::strtol(at, &end, 10);
    if (end == at) return std::nullopt;
    values.push_back(static_cast<int>(v));
    at = end;
    while (*at == ',' || *at == ' ') ++at;
  }
  return values;
}

std::optional<ScreenRect> settled_tray_icon(Probe& probe) {
  std::optional<ScreenRect> icon;
  std::string last;
  auto number = [](const json::Value& o, const char* key) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->kind != json::Kind::Number) return -1;
    return v->number.type == json::Number::Type::I64 ? static_cast<int>(v->number.i) : static_cast<int>(v->number.u);
  };
  bool settled = wait_until([&] {
    ProbeReply g = probe.call(R"({"tray":"geometry"})");
    if (!g.ok || !g.value.is_object()) return false;
    std::string now = json::write(g.value);
    icon = ScreenRect{number(g.value, "x"), number(g.value, "y"), number(g.value, "width"), number(g.value, "height")};
    bool same = now == last && icon->width > 0 && icon->height > 0;
    last = now;
    return same;
  });
  return settled ? icon : std::nullopt;
}

// ---------------------------------------------------------------------------
// The probe

bool is_window_notice(const json::Value& notice, std::string_view label, std::string_view op) {
  const json::Value* w = notice.find("window");
  const json::Value* o = notice.find("op");
  return w && o && w->is_string() && o->is_string() && w->string == label && o->string == op;
}

bool is_event_notice(const json::Value& notice, std::string_view name) {
  const json::Value* e = notice.find("event");
  return e && e->is_string() && e->string == name;
}

Probe::Probe(const std::filesystem::path& program, const EnvOverlay& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  if (::pipe2(stop_fd_, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return;
  }
  auto bus = env.find("DBUS_SESSION_BUS_ADDRESS");
  bool own_bus = bus != env.end() && bus->second && !bus->second->empty();
  std::vector<std::string> argv{"dbus-run-session", "--config-file=" + test_bus_config(), "--", program.string()};
  if (own_bus) argv = {program.string()};
  bool started = process_.start(argv, env, {}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  if (!started) {
    output_ended_ = true;
    return;
  }
  reader_ = std::thread([this] { read_loop(); });
}

Probe::~Probe() {
  close_input();
  process_.kill_all();
  if (stop_fd_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_fd_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {out_fd_, stop_fd_[0], stop_fd_[1]})
    if (fd >= 0) ::close(fd);
}

bool Probe::running() const { return process_.pid() > 0 && !process_.exited(); }

void Probe::read_loop() {
  std::string partial;
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
    int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN)) break;
    char buf[8192];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (lines.empty()) continue;
    std::lock_guard lock(mu_);
    for (std::string& line : lines) {
      transcript_.push_back(line);
      auto v = json::parse(line);
      if (v && v->is_object() && !v->members.empty() && notice_key(v->members[0].key)) {
        notices_.push_back(std::move(*v));
      } else {
        // Anything else takes a reply's place, so a stray line shows up as
        // a wrong reply rather than shifting the ones after it unseen.
        replies_.push_back(std::move(line));
      }
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (!partial.empty()) transcript_.push_back(partial + "<no newline>");
  output_ended_ = true;
  cv_.notify_all();
}

std::size_t Probe::send(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  // A blocking write: the reader thread keeps the probe's output moving.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  while (!rest.empty() && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipe_only, nullptr, &zero);
      }
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::lock_guard lock(mu_);
  return ++sent_;
}

ProbeReply Probe::reply(std::size_t ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return replies_.size() >= ticket || output_ended_; });
  ProbeReply r;
  if (ticket == 0 || replies_.size() < ticket) return r;
  r.received = true;
  r.line = replies_[ticket - 1];
  auto v = json::parse(r.line);
  if (!v || !v->is_object() || v->members.size() != 1) return r;
  const json::Member& m = v->members[0];
  if (m.key == "ok") {
    r.ok = true;
    r.value = m.value;
    json::clear_offsets(r.value);
  } else if (m.key == "err" && m.value.is_string()) {
    r.error = m.value.string;
  }
  return r;
}

ProbeReply Probe::call(std::string_view line, std::chrono::milliseconds timeout) {
  return reply(send(line), timeout);
}

ProbeReply Probe::eval(std::string_view js, std::string_view label) {
  return call(R"({"eval":)" + json_quoted(js) + R"(,"in":)" + json_quoted(label) + "}");
}

ProbeReply Probe::wait_js(std::string_view js, std::chrono::milliseconds ms, std::string_view label) {
  return call(R"({"wait":)" + json_quoted(js) + R"(,"in":)" + json_quoted(label) + R"(,"ms":)" + std::to_string(ms.count()) +
                  "}",
              ms + kDesktopDeadline);
}

ProbeReply Probe::win(std::string_view label) { return call(R"({"win":)" + json_quoted(label) + "}"); }

std::vector<json::Value> Probe::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::optional<json::Value> Probe::wait_notice(const std::function<bool(const json::Value&)>& pred,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<json::Value> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const json::Value& n : notices_)
      if (pred(n)) {
        found = n;
        return true;
      }
    return output_ended_;
  });
  return found;
}

void Probe::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

int Probe::wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

pid_t Probe::agent_pid(std::chrono::milliseconds timeout) const {
  pid_t found = 0;
  wait_until(
      [&] {
        if (process_name(process_.pid()).starts_with("corvane")) {
          found = process_.pid();
          return true;
        }
        for (pid_t p : descendants(process_.pid()))
          if (process_name(p).starts_with("corvane")) {
            found = p;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::string Probe::transcript() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& l : transcript_) (out += l) += '\n';
  return out;
}

std::string read_file(const std::filesystem::path& path) { return slurp(path); }

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string reply_line(const ProbeReply& r) { return r.received ? r.line : std::string("<no reply>"); }

std::string failed_reply(const ProbeReply& r) {
  std::string out(1, '<');
  out.append(reply_line(r)).append(1, '>');
  return out;
}

}  // namespace corvane::testing
