#pragma once
// One agent for the tests that drive it whole: a scratch HOME, a real local
// backend, the headless shell and the agent's state, on a clock that only the
// test moves (or the real one), driven through the command dispatcher the way
// the pages drive it.
//
//   Agent a;
//   a.pair();                                    // team bound, token cached
//   a.route("/api/tasks/select", HttpReply::json(200, R"({"ok":true,"idempotent":false})"));
//   EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"t-1"})"), "ok null");
//   EXPECT_EQ(a.requests()[0].path, "/api/tasks/select");
//
// The backend answers from its scripted queue first (`a.server.enqueue`),
// then by path from `route`, then with `AgentOptions::fallback`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless/headless.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

struct AgentOptions {
  // Replaces the backend's URL (an unreachable backend, say).
  std::optional<std::string> base;
  // The real clock instead of the manual one.
  bool real_clock = false;
  // The answer to a request that neither the queue nor a route answers.
  HttpReply fallback = HttpReply::empty(404);
};

// The fake backend. `->` reads as `.` so that tests written when the
// fixtures held the server by pointer keep compiling.
struct Backend : HttpServer {
  using HttpServer::HttpServer;
  HttpServer* operator->() { return this; }
  const HttpServer* operator->() const { return this; }
};

class Agent {
  // Shared with the server's handler so that a late request never sees a
  // dead table.
  struct Routes {
    std::mutex mu;
    std::map<std::string, HttpReply, std::less<>> by_path;
    HttpReply fallback;
  };

 public:
  Agent() : Agent(AgentOptions{}) {}
  explicit Agent(AgentOptions options);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  ScratchHome home;

 private:
  std::shared_ptr<Routes> routes_;

 public:
  Backend server;
  std::optional<EnvVar> api_url;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<AppState> state;

  // --- the backend

  // Answers every later request to `path` (a path without its query).
  void route(std::string path, HttpReply reply);
  std::vector<RecordedRequest> requests() const { return server.requests(); }
  // Requests whose path is `path`, in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Every request's path, in arrival order.
  std::vector<std::string> paths() const;
  // Every request as "METHOD target", in arrival order.
  std::vector<std::string> calls() const;
  // `text` with every "BASE" replaced by the backend's URL.
  std::string with_base(std::string text) const;

  // --- the session

  // A signed-in device without a sign-in: refresh token stored, team bound,
  // and `access` cached for `valid_for` (by default longer than any test
  // moves the clock) so that no refresh request shows up among the calls.
  void pair(std::string team = "team-1", std::string access = "acc-1",
            std::chrono::seconds valid_for = std::chrono::hours(24 * 365));
  // A stored refresh token and a bound team, nothing cached.
  void stored_session(std::string_view refresh, std::string_view team = "team-1");
  // Signs in through the password command with `login_answer` as the
  // backend's answer; returns the command's outcome.
  std::string sign_in_with(std::string login_answer);
  // The same with whatever answer is already queued.
  std::string sign_in_queued();
  bool cache_empty() const;

  // --- the pages' side

  // Runs a command through the dispatcher, as a page would, and waits for
  // it: "ok <JSON>" or "err <display text>"; "unhandled" for a refused name.
  std::string command(std::string name, std::string_view payload = "{}");
  // The event notices the pages got, as "name payload".
  std::vector<std::string> events() const;
  bool widget_visible() const;

  // --- what the agent keeps

  ActivityTracker activity() const { return *state->activity.lock(); }
  DeviceConfig device() const { return *state->device.lock(); }
  bool online() const { return state->device.lock()->online; }
  std::string device_id() const;
  // Audit kinds, oldest first.
  std::vector<std::string> audit_kinds() const;
  // Runs SQL on the audit database through a connection of its own.
  void audit_sql(const std::string& sql) const;
  // Makes every later audit write and read fail.
  void break_audit_log() const { audit_sql("DROP TABLE events;"); }

  std::filesystem::path token_file() const { return home.data_dir() / "refresh-token"; }
  std::filesystem::path state_file() const { return home.data_dir() / "state.json"; }
  std::filesystem::path device_id_file() const { return home.root / ".local" / "share" / "corvane" / "device-id"; }
};

// Polls `cond` in real time until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvane::testing
