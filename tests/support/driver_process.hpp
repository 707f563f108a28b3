#pragma once
// corvane-cmd as a child process, the way other tools drive it: lines in on
// standard input, one JSON line per input line (plus notices) out on standard
// output, and standard error kept in a file for the test to show on failure.
//
//   corvane::testing::DriverProcess driver(CORVANE_CMD_PATH, {{"CORVANE_LOG", "trace"}, {"XDG_DATA_HOME", std::nullopt}});
//   driver.send(R"({"cmd":"api_base"})");
//   auto reply = driver.next_line(5s);      // nullopt: nothing within 5 s, or the output ended
//   driver.close_input();
//   EXPECT_EQ(driver.wait(10s), 0) << driver.stderr_text();
//
// Or a whole script at once:
//
//   auto run = corvane::testing::run_driver_script(CORVANE_CMD_PATH, "{\"cmd\":\"api_base\"}\n", env);
//   EXPECT_EQ(run.status, 0) << run.err;
//
// Standard output is read while input is written and while waiting for the
// exit, so a chatty driver never stalls on a full pipe. The program is the
// test target's CORVANE_CMD_PATH (only test targets know where it was built).

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// Changes to the test's own environment for the child: a value sets the
// variable, nullopt removes it; every other variable is passed on as it is
// when the process starts.
using EnvOverlay = std::map<std::string, std::optional<std::string>>;

// The test's environment as it is now, with `env` applied, as NAME=VALUE.
std::vector<std::string> child_environment(const EnvOverlay& env);

struct OutputLine {
  std::string text;                          // without its newline
  std::chrono::steady_clock::time_point at;  // when it reached us
  bool complete = true;                      // false: the output ended before its newline
};

class DriverProcess {
 public:
  // Starts `program` with no arguments; running() tells whether it started.
  explicit DriverProcess(const std::filesystem::path& program, const EnvOverlay& env = {});
  // Closes standard input, gives the driver 5 s to finish, then kills it.
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  bool running() const { return pid_ > 0 && !exited_; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline; false when standard input is closed, the
  // driver is gone or it took no input for `timeout`.
  bool send(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes `data` as it is (a script, or a last line without its newline).
  bool write(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The driver sees the end of its input.
  void close_input();

  // The next whole output line; nullopt when none came within `timeout` or
  // the output ended. A tail without its newline is never returned here.
  std::optional<OutputLine> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line until the output ends or `timeout` passes; once the output
  // has ended, a tail without its newline comes last with complete = false.
  std::vector<OutputLine> read_to_end(std::chrono::milliseconds timeout);
  bool output_ended() const { return out_fd_ < 0; }

  // Waits for the exit, killing the driver when `timeout` passes first.
  // The exit status, or -1 when it did not exit by itself (killed, crashed,
  // never started). Later calls give the same answer.
  int wait(std::chrono::milliseconds timeout);

  const std::filesystem::path& stderr_path() const { return err_path_; }
  std::string stderr_text() const;

 private:
  // Reads what standard output has within `timeout_ms` (-1: no limit); false
  // when nothing came (timeout or end of output).
  bool pump(int timeout_ms);
  void split_lines(std::chrono::steady_clock::time_point at);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_path_;
  std::string partial_;
  std::deque<OutputLine> lines_;
};

struct ScriptRun {
  std::vector<OutputLine> out;  // every output line, in order
  std::string err;              // standard error, whole
  int status = -1;              // exit status, or -1 when it did not exit by itself

  // The texts; one whose newline never came ends in "<no newline>", so no
  // comparison with whole lines can pass on it.
  std::vector<std::string> texts() const;
};

// Feeds `script` to a fresh driver, closes its input and collects all output;
// a driver still writing after `timeout` is killed.
ScriptRun run_driver_script(const std::filesystem::path& program, std::string_view script,
                            const EnvOverlay& env = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvane::testing
