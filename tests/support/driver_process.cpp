/*
 * Runs a child program with pipes on standard input and output and a temporary file for standard
 * error, and talks to it against deadlines. Output is read in pump() alone: it appends to
 * partial_, and split_lines() moves finished lines to lines_, from which next_line() and
 * read_to_end() take them. write() and wait() pump as well, so lines gathered while sending or
 * waiting turn up in later reads. A descriptor or pid of -1 stands for closed or not started.
 * Nothing here is locked, so one thread at a time may use an object.
 */
#include "support/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The lower bound matters: a negative timeout would make poll() wait without limit once the
// deadline has passed. A deadline 90 s away gives 60000, so callers loop and ask again.
int millis_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A driver that has died makes writes fail with EPIPE; the signal that comes
// with it must not end the test process, nor be left pending for later.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  if (n < 0 && errno == EPIPE) {
    int saved = errno;
    timespec zero{};
    // Takes the pending signal without waiting; restoring the old mask would otherwise deliver it.
    // errno is kept across the call because write() decides by it.
    sigtimedwait(&pipe_only, nullptr, &zero);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

std::vector<std::string> child_environment(const EnvOverlay& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Overlaid names are left out here even when they get a new value below, so a variable set by
    // the overlay appears once in the result.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) vars.emplace_back(kv);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  return vars;
}

// Each early return leaves pid_ at -1, which running() and wait() report as not started. err_path_
// is set as soon as the file exists, so the destructor removes it even then.
DriverProcess::DriverProcess(const std::filesystem::path& program, const EnvOverlay& env) {
  std::string err_template = (std::filesystem::temp_directory_path() / "corvane-cmd-stderr-XXXXXX").string();
  int err_fd = ::mkostemp(err_template.data(), O_CLOEXEC);
  if (err_fd < 0) return;
  err_path_ = err_template;

  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of children: a stray copy of in[1] would stop the
  // driver from seeing the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(err_fd);
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    ::close(err_fd);
    return;
  }

  std::vector<std::string> vars = child_environment(env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `vars`, which must stay unchanged until the spawn.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  // posix_spawn rather than fork: the tests run servers on other threads.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so they stay open in the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_fd);
  // The child's ends are closed by now in either case; with out[1] still open here, the output
  // would never reach its end.
  if (pid <= 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  in_fd_ = in[1];
  out_fd_ = out[0];
  // Writes wait in poll() so output can be read in the meantime.
  ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
}

// Closing the input comes first, as it is the driver's cue to finish; the output stays open
// through wait(), which drains it.
DriverProcess::~DriverProcess() {
  close_input();
  wait(5s);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!err_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
  }
}

bool DriverProcess::send(std::string_view line, std::chrono::milliseconds timeout) {
  std::string data(line);
  data.push_back('\n');
  return write(data, timeout);
}

// The deadline covers the whole of `data`, but is looked at only when the pipe takes no more. On
// false, a first part may already have gone out.
bool DriverProcess::write(std::string_view data, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!data.empty()) {
    if (in_fd_ < 0) return false;
    ssize_t n = write_no_sigpipe(in_fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The pipe is full: keep the driver's output moving until it takes more.
    if (Clock::now() >= until) return false;
    pollfd p[2] = {{in_fd_, POLLOUT, 0}, {out_fd_, POLLIN, 0}};
    if (::poll(p, out_fd_ >= 0 ? 2 : 1, millis_left(until)) < 0 && errno != EINTR) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    // POLLHUP counts too: pump() then finds the end and closes out_fd_, where a hung-up pipe would
    // make each poll() return at once.
    if (out_fd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP))) pump(0);
  }
  return true;
}

void DriverProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Does at most one read. False also covers an interrupted call, so callers tell the end of the
// output by out_fd_ being -1.
bool DriverProcess::pump(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0 && errno == EINTR) return false;
  if (ready == 0) return false;
  char buf[4096];
  ssize_t n = ready < 0 ? -1 : ::read(out_fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) {
    // The end of the output; a last line without its newline is kept apart.
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  split_lines(Clock::now());
  return true;
}

void DriverProcess::split_lines(Clock::time_point at) {
  // With "a\nb\nc" in partial_, "a" and "b" become lines with the same time and "c" waits for its
  // newline.
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back({partial_.substr(0, nl), at, true});
    partial_.erase(0, nl + 1);
  }
}

std::optional<OutputLine> DriverProcess::next_line(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (lines_.empty() && out_fd_ >= 0) {
    int left = millis_left(until);
    // Out of time, the pipe gets one last look without waiting.
    if (!pump(left) && left == 0) break;
  }
  if (lines_.empty()) return std::nullopt;
  OutputLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::vector<OutputLine> DriverProcess::read_to_end(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (out_fd_ >= 0 && Clock::now() < until) pump(millis_left(until));
  std::vector<OutputLine> all(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  // Before the output has ended the tail may still grow, so it stays in partial_ for a later read.
  if (out_fd_ < 0 && !partial_.empty()) {
    all.push_back({std::move(partial_), Clock::now(), false});
    partial_.clear();
  }
  return all;
}

int DriverProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return status_;
  const auto until = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      // There is no child left to wait for; recording -1 as final keeps later calls from asking
      // again.
      exited_ = true;
      return status_ = -1;
    }
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      // A driver that exited just before the kill is still unreaped, so its own status is what
      // arrives here.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Reading while waiting: a driver blocked on a full output pipe would
    // otherwise never get to exit.
    if (out_fd_ >= 0) {
      // The 10 ms limit brings the loop back to waitpid() soon, even when the driver is silent.
      pump(std::min(millis_left(until), 10));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 10ms));
    }
  }
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

std::string DriverProcess::stderr_text() const {
  if (err_path_.empty()) return {};
  std::ifstream in(err_path_, std::ios::binary);
  // The file is read afresh on each call, so a driver still running shows what it has written so
  // far.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ScriptRun::texts() const {
  std::vector<std::string> t;
  for (const OutputLine& l : out) t.push_back(l.complete ? l.text : l.text + "<no newline>");
  return t;
}

ScriptRun run_driver_script(const std::filesystem::path& program, std::string_view script, const EnvOverlay& env,
                            std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  DriverProcess driver(program, env);
  ScriptRun run;
  driver.write(script, timeout);
  driver.close_input();
  // Reading gets what writing left of the same deadline: with 30 s in all and 12 s spent on the
  // script, 18 s remain.
  run.out = driver.read_to_end(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  // Still writing at the deadline: it is killed, and says so with -1. Once
  // its output has ended it gets a moment to exit by itself.
  run.status = driver.wait(driver.output_ended() ? std::chrono::milliseconds(30s) : 0ms);
  run.err = driver.stderr_text();
  return run;
}

}  // namespace corvane::testing
