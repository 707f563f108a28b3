#pragma once
// What the desktop benchmarks share: the team backend a signed-in agent
// talks to, the floor programs beside it (bench/trivial_page: empty pages;
// bench/pages_host: our real pages behind a fake bridge), and figures read
// from /proc for a process and everything it spawned.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace corvane::bench {

using namespace corvane::testing;

// The snapshot the team backend answers: a tracked task (so the live dot
// shows) and a few teammates.
std::string team_bootstrap_json();
// A team's backend for a signed-in agent: a session, beats, the snapshot and
// a realtime token; every other write 200 {}, everything else 404.
HttpReply team_backend(const RecordedRequest& r);
// A scratch data folder holding a stored session for the team's backend,
// with the widget open at start when `widget` holds.
void store_signed_in(const std::filesystem::path& data_dir, bool widget);

struct ProcessPss {
  pid_t pid;
  std::string name;
  long kib;
};
// `root` and every process that descends from it, with its proportional set size.
std::vector<ProcessPss> measure_pss(pid_t root);
long total_kib(const std::vector<ProcessPss>& ps);
// The memory only this process holds (Private_Clean + Private_Dirty) in KiB,
// which other processes mapping the same libraries do not move; -1 when gone.
long private_kib(pid_t pid);
// Samples until the total moves by less than 1% over four samples in a row
// (half a second apart), or 30 s have passed; the last sample counts.
std::vector<ProcessPss> settled_pss(pid_t root);
void print_pss(const char* title, const std::vector<ProcessPss>& ps);

// One of the floor programs, in dbus-run-session with its own scratch data
// folder: `argv` after the program's data folder, `env` over the desktop's.
// Waits for its "loaded".
class FloorProgram {
 public:
  FloorProgram(const std::string& program, const std::filesystem::path& data_dir, std::vector<std::string> args,
               const std::string& display, const EnvOverlay& env = {});
  ~FloorProgram();
  FloorProgram(const FloorProgram&) = delete;
  FloorProgram& operator=(const FloorProgram&) = delete;

  // The program itself (below dbus-run-session).
  pid_t pid() const { return pid_; }
  // Writes a command line and answers the next line it writes back.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string next_line(std::chrono::milliseconds timeout);
  ProcessGroup process_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  pid_t pid_ = 0;
};

// The table bench/fake_bridge.js answers the pages from: the team backend's
// snapshot and a realtime channel at `realtime_url`.
std::string fake_bridge_table(const std::string& realtime_url);
// Writes the table into `dir` and answers the pages_host arguments after its
// data folder (the agent's shim, the fake bridge, the table, the crash
// library when `crash`).
std::vector<std::string> pages_host_args(const std::filesystem::path& dir, const std::string& realtime_url,
                                         bool crash);

// CPU time and wake-ups (voluntary context switches) of a process tree,
// per process, counted from the threads' own figures in /proc. Threads and
// processes that end between two samples keep what their last sample saw.
class TreeSampler {
 public:
  explicit TreeSampler(pid_t root) : root_(root) {}
  // Reads every thread of the tree now.
  void sample();
  // Starts counting from the last sample.
  void mark();

  struct Figures {
    std::string name;
    double cpu_s = 0;
    long wakeups = 0;
  };
  // Per process (by pid) since mark(), the tree's root first.
  std::vector<Figures> since_mark() const;

 private:
  struct Thread {
    pid_t pid;
    std::uint64_t run_ns = 0;
    long nvcsw = 0;
  };
  pid_t root_;
  std::map<pid_t, std::string> names_;  // by pid
  std::map<pid_t, Thread> now_;         // by tid
  std::map<pid_t, Thread> base_;        // by tid, at mark()
};

}  // namespace corvane::bench
