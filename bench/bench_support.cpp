/*
 * Supplies the desktop benchmarks with a canned team backend, memory and CPU figures read from
 * /proc, and a child program driven over two pipes. Memory figures go from the process tree
 * through one smaps_rollup read per process, and settled_pss repeats that until the total holds
 * still. A FloorProgram is usable once its constructor has seen "loaded" and found the program's
 * pid; after that, command() writes a line and next_line() takes answers out of a shared buffer.
 * TreeSampler needs sample() before mark() and again before since_mark(), because the last two
 * only work on stored figures.
 */
#include "bench_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <stdexcept>
#include <thread>

namespace corvane::bench {

using namespace std::chrono_literals;

// The team id also appears in store_signed_in and in idle_bench's channel topic, and idle_bench
// waits for the widget to show this very title, so change them together.
std::string team_bootstrap_json() {
  return R"({"user":{"id":"u-me","display_name":"Ana Lima","email":"ana@acme.test","locale":null},"role":"member",)"
         R"("team":{"id":"team-1","name":"Acme","slug":"acme"},"tasks":[],)"
         R"("current":{"provider":"jira","external_id":"1","external_key":"ENG-42","title":"Ship the checklist",)"
         R"("url":null,"selected_at":"2026-01-01T10:00:00Z","active_seconds":60,"idle_seconds":0},"team_snapshot":[)"
         R"({"user_id":"u-me","display_name":"Ana Lima","email":"ana@acme.test","role":"member","status":"online","current":null},)"
         R"({"user_id":"u-bo","display_name":"Bo Chen","email":"bo@acme.test","role":"member","status":"online","current":null},)"
         R"({"user_id":"u-cy","display_name":"Cy Ortiz","email":"cy@acme.test","role":"member","status":"meeting","current":null}],)"
         R"("activity_today":{"active_seconds":600,"idle_seconds":60}})";
}

HttpReply team_backend(const RecordedRequest& r) {
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/refresh") return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
  if (route == "GET /api/agent/bootstrap") return HttpReply::json(200, team_bootstrap_json());
  // The expiry is worked out per request, so each token handed out has an hour left, however long
  // the run.
  if (route == "GET /api/agent/realtime-token")
    return HttpReply::json(200, R"({"token":"rt-1","expires_at":)" + std::to_string(std::time(nullptr) + 3600) + "}");
  // Beats are answered here. The refresh is a POST too, so its route has to be tested before this
  // line or it would get {} and no access token.
  if (r.method == "POST" || r.method == "PATCH" || r.method == "PUT") return HttpReply::json(200, "{}");
  return HttpReply::empty(404);
}

void store_signed_in(const std::filesystem::path& data_dir, bool widget) {
  write_file(data_dir / "refresh-token", "ref-1");
  write_file(data_dir / "state.json", std::string(R"({"team_id":"team-1","device_label":null,"widget_visible":)") +
                                          (widget ? "true" : "false") +
                                          R"(,"tray_detached":false,"online":true,"locale":null})");
}

namespace {

// Sums the KiB of the lines that start with one of `fields`, or gives -1 when the file cannot be
// opened. The colon in a field matters: "Pss:" leaves out lines such as "Pss_Anon:", which would
// be counted twice.
long rollup_kib(pid_t pid, std::initializer_list<std::string_view> fields) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return -1;
  std::string line;
  long sum = 0;
  while (std::getline(in, line))
    for (std::string_view f : fields)
      if (line.starts_with(f)) sum += std::strtol(line.c_str() + f.size(), nullptr, 10);
  return sum;
}

long pss_kib(pid_t pid) { return rollup_kib(pid, {"Pss:"}); }

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> pids{root};
  for (pid_t p : descendants(root)) pids.push_back(p);
  return pids;
}

// Empty when the process has already gone. Only names that start with a digit are thread ids,
// which drops "." and "..".
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  ::closedir(d);
  return out;
}

}  // namespace

// A process that ends between the listing and its read gives -1 and is left out, so it does not
// lower the total.
std::vector<ProcessPss> measure_pss(pid_t root) {
  std::vector<ProcessPss> out;
  for (pid_t p : tree(root))
    if (long kib = pss_kib(p); kib >= 0) out.push_back({p, process_name(p), kib});
  return out;
}

long private_kib(pid_t pid) { return rollup_kib(pid, {"Private_Clean:", "Private_Dirty:"}); }

long total_kib(const std::vector<ProcessPss>& ps) {
  long sum = 0;
  for (const ProcessPss& p : ps) sum += p.kib;
  return sum;
}

std::vector<ProcessPss> settled_pss(pid_t root) {
  std::vector<ProcessPss> last = measure_pss(root);
  int steady = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (steady < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    std::vector<ProcessPss> now = measure_pss(root);
    long a = total_kib(last), b = total_kib(now);
    // Each sample is compared with the one before it. From 200,000 KiB a move of 1,999 counts as
    // steady, while 2,000 sets the count back to 0. A total of 0 is not steady, so an empty tree
    // uses up the full 30 s.
    steady = (a > 0 && std::labs(b - a) * 100 < a) ? steady + 1 : 0;
    last = std::move(now);
  }
  return last;
}

void print_pss(const char* title, const std::vector<ProcessPss>& ps) {
  std::printf("%s: %.1f MiB\n", title, static_cast<double>(total_kib(ps)) / 1024.0);
  for (const ProcessPss& p : ps)
    std::printf("  %-18s pid %-7d %8.1f MiB\n", p.name.c_str(), p.pid, static_cast<double>(p.kib) / 1024.0);
}

FloorProgram::FloorProgram(const std::string& program, const std::filesystem::path& data_dir,
                           std::vector<std::string> args, const std::string& display, const EnvOverlay& env) {
  int in[2], out[2];
  // Close-on-exec keeps this side's ends out of the child: with its own copy of in[1] it would not
  // see the end of its commands when this side closes.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // On a session bus of the caller's own the program starts alone, as the probe does.
  std::vector<std::string> argv{"dbus-run-session", "--config-file=" + test_bus_config(), "--", program, data_dir.string()};
  // Drops the first three words, the bus wrapper with its option and "--", so that the program
  // itself becomes argv[0].
  if (env.contains("DBUS_SESSION_BUS_ADDRESS")) argv.erase(argv.begin(), argv.begin() + 3);
  argv.insert(argv.end(), args.begin(), args.end());
  std::filesystem::path home = data_dir.parent_path();
  EnvOverlay all = desktop_env(home, "http://127.0.0.1:9", display);
  for (const auto& [name, value] : env) all[name] = value;
  // The child's two ends are closed here after the start. If out[1] stayed open in this process, a
  // read would not report end of file once the program had ended.
  bool started = process_.start(argv, all, {}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  const std::string name = std::filesystem::path(program).filename().string();
  // The session's accessibility registry shares the standard output and
  // may speak first.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string line;
  while (started && line != "loaded" && std::chrono::steady_clock::now() < until)
    line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  if (line != "loaded")
    throw std::runtime_error(name + " did not load: " + process_.stderr_text());
  // The started process may be the bus wrapper or the program itself, so it is tried first and
  // then its descendants. The system can cut a process name short, hence the test that the file
  // name starts with the process name and not the reverse; an empty name would match anything and
  // is refused.
  wait_until([&] {
    std::vector<pid_t> candidates = descendants(process_.pid());
    candidates.insert(candidates.begin(), process_.pid());
    for (pid_t p : candidates)
      if (name.starts_with(process_name(p)) && !process_name(p).empty()) {
        pid_ = p;
        return true;
      }
    return false;
  });
  if (pid_ == 0) throw std::runtime_error(name + "'s process was not found");
}

FloorProgram::~FloorProgram() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  process_.kill_all();
}

// Gives one line without its newline, or an empty string on timeout, end of file or a read error.
// Text after the newline waits for the next call: "ok\ncal" gives "ok" and keeps "cal".
std::string FloorProgram::next_line(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a line that is already buffered is returned even when no time
    // is left.
    if (std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Skips lines that are not one of the known answers, since other processes may write to the same
// output. One deadline covers all the skipped lines. An empty result means no answer was had.
std::string FloorProgram::command(const std::string& line, std::chrono::milliseconds timeout) {
  std::string l = line + "\n";
  if (::write(in_fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    std::string answer = next_line(left);
    if (answer.empty() || answer == "ok" || answer.starts_with("error ") || answer.starts_with("calls ") ||
        answer.starts_with("eval "))
      return answer;
  }
}

// The snapshot is spliced in as it is, being JSON already, while the URL must be quoted as a
// string. The token's expiry is fixed when the table is built, unlike the backend's, which moves
// with each request.
std::string fake_bridge_table(const std::string& realtime_url) {
  const std::string boot = team_bootstrap_json();
  return R"({"is_signed_in":true,"is_online":true,"is_tray_detached":false,"sync_online_silent":true,)"
         R"("fetch_bootstrap":)" + boot +
         R"(,"get_realtime_bootstrap":{"supabase_url":)" + json_quoted(realtime_url) +
         R"(,"supabase_anon_key":"anon-bench","token":"rt-1","expires_at":)" +
         std::to_string(std::time(nullptr) + 3600) +
         R"(},"session_activity":{"active_seconds":60,"idle_seconds":0,"today_active_seconds":600,)"
         R"("today_idle_seconds":60,"task_active_seconds":60,"task_idle_seconds":0,"task_present":true},)"
         R"("list_suggested_tasks":[],"list_assigned_tasks":[],"recent_audit":[],"window.scale_factor":1,)"
         R"("window.outer_position":{"x":0,"y":0}})";
}

std::vector<std::string> pages_host_args(const std::filesystem::path& dir, const std::string& realtime_url,
                                         bool crash) {
  std::filesystem::path table = dir / "bridge-table.json";
  write_file(table, fake_bridge_table(realtime_url));
  // The two scripts are read from the source tree, whose path is joined in at compile time; only
  // the table is written fresh into `dir`.
  std::vector<std::string> args{CORVANE_SOURCE_DIR "/src/platform/gtk/bridge_shim.js",
                                CORVANE_SOURCE_DIR "/bench/fake_bridge.js", table.string()};
  if (crash) args.push_back(CORVANE_CRASH_SCRIPT_PATH);
  return args;
}

// Overwrites the entry of each thread it can read and removes none, so a thread that has ended
// keeps its last figures. Names are stored at first sight, which since_mark() relies on for
// processes that are gone by then.
void TreeSampler::sample() {
  for (pid_t pid : tree(root_)) {
    if (!names_.contains(pid)) names_[pid] = process_name(pid);
    for (pid_t tid : threads_of(pid)) {
      std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
      Thread t{pid};
      // The first number in schedstat is the thread's time on the CPU in nanoseconds. If it cannot
      // be read, the thread's earlier sample stays.
      std::ifstream sched(base + "/schedstat");
      if (!(sched >> t.run_ns)) continue;
      // The match is at the start of the line, so "nonvoluntary_ctxt_switches:" does not count; 24
      // is the length of the label with its colon.
      std::ifstream status(base + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.nvcsw = std::atol(line.c_str() + 24);
      now_[tid] = t;
    }
  }
}

// Reads nothing from /proc: whatever ran between the last sample() and this call falls into the
// new interval.
void TreeSampler::mark() { base_ = now_; }

// Adds up each thread's growth under its process. A thread at 5,000,000 ns at the mark and
// 8,000,000 now adds 0.003 s; one first seen after the mark counts from zero, with all it has
// used.
std::vector<TreeSampler::Figures> TreeSampler::since_mark() const {
  std::map<pid_t, Figures> by_pid;
  for (const auto& [tid, t] : now_) {
    Figures& f = by_pid[t.pid];
    f.name = names_.at(t.pid);
    auto b = base_.find(tid);
    std::uint64_t ns0 = b == base_.end() ? 0 : b->second.run_ns;
    long sw0 = b == base_.end() ? 0 : b->second.nvcsw;
    f.cpu_s += static_cast<double>(t.run_ns - ns0) / 1e9;
    f.wakeups += t.nvcsw - sw0;
  }
  std::vector<Figures> out;
  if (auto r = by_pid.find(root_); r != by_pid.end()) out.push_back(r->second);
  for (const auto& [pid, f] : by_pid)
    if (pid != root_) out.push_back(f);
  return out;
}

}  // namespace corvane::bench
