// A whole working session through corvane-cmd, the way the pages drive the
// agent: sign in, load the team, find and pick a task, finish it, write the
// standup and open the realtime channel, against a real local backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support/desktop_session.hpp"
#include "support/driver_process.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace json = corvane::json;
using corvane::testing::EnvOverlay;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ScratchHome;

namespace {

// What one corvane-cmd run leaves behind. The tests compare replies by position, so the order of
// the vector is part of the result.
struct DriverRun {
  std::vector<std::string> replies;  // the {"ok":..} / {"err":..} lines, in order
  std::string err;
  // Starts at -1 so that a run whose status was never filled in cannot pass for an exit with 0.
  int status = -1;
};

// Runs corvane-cmd on `script` with the test's environment changed by `env`
// (nullopt unsets). Notices (events, windows) are dropped: only replies count.
DriverRun run_driver(const std::string& script, const EnvOverlay& env) {
  corvane::testing::ScriptRun script_run = corvane::testing::run_driver_script(CORVANE_CMD_PATH, script, env, 60s);
  DriverRun run;
  run.status = script_run.status;
  run.err = std::move(script_run.err);
  for (const corvane::testing::OutputLine& line : script_run.out) {
    // A line that is not JSON is dropped without a word, so the tests assert the number of replies
    // before they index them.
    auto v = json::parse(line.text);
    // The order of these checks matters: members[0] may be read only once the value is known to be
    // a non-empty object. Only the first key decides, so a notice that carries "ok" further along
    // is still dropped.
    if (v && v->is_object() && !v->members.empty() && (v->members[0].key == "ok" || v->members[0].key == "err"))
      run.replies.push_back(line.text);
  }
  return run;
}

// The driver on `home` against `server`, with a realtime service of its own.
EnvOverlay session_env(const ScratchHome& home, const HttpServer& server) {
  // XDG_DATA_HOME is unset because a value inherited from the surrounding shell would, by the XDG
  // convention, take precedence over the folder under HOME and lead out of the scratch directory.
  return {
      {"HOME", home.root.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"CORVANE_API_URL", server.base_url()},
      {"CORVANE_SUPABASE_URL", "https://rt.example"},
      {"CORVANE_SUPABASE_ANON_KEY", "anon-1"},
      {"CORVANE_LOG", "warn"},
  };
}

// Ends every line with a newline, the last one too: {"a","b"} becomes "a\nb\n". The views may
// point into temporary strings built in the call, since those live until the full expression ends,
// but the list must not be kept beyond that.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string s;
  for (std::string_view l : ls) (s += l) += '\n';
  return s;
}

// One text serves as the backend's search hit, the argument of import_and_select_task and part of
// the expected search reply. The replies are compared byte for byte, so its key order and explicit
// nulls matter.
const char* kHit =
    R"({"id":null,"integration_id":"int-1","provider":"jira","external_id":"10042","external_key":"ENG-42",)"
    R"("title":"Fix login bug","url":"https://jira.example/ENG-42","status":"To Do","source":"live",)"
    R"("assigned_to_me":false})";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The team's backend, by method and path.
HttpReply backend(const RecordedRequest& r) {
  // The query string takes no part in the match. The tests check queries and bodies afterwards, on
  // the requests the server recorded.
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/login")
    return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600,"refresh_token":"ref-1",)"
                                R"("team_id":"team-1","team_slug":"acme","team_name":"Acme"})");
  // Leaves out locale, external_key, url and activity_today on purpose: the expected reply shows
  // the driver filling them in with nulls and zero seconds.
  if (route == "GET /api/agent/bootstrap")
    return HttpReply::json(200, R"({"user":{"id":"u-1","display_name":"Ann","email":"ann@example.com"},)"
                                R"("role":"member","team":{"id":"team-1","name":"Acme","slug":"acme"},)"
                                R"("tasks":[{"id":"task-7","provider":"manual","external_id":"m-7","title":"Docs"}],)"
                                R"("current":null,"team_snapshot":[]})");
  if (route == "GET /api/tasks/search") return HttpReply::json(200, std::string(R"({"tasks":[)") + kHit + "]}");
  if (route == "POST /api/tasks/import")
    return HttpReply::json(200, R"({"task":{"id":"task-9","provider":"jira","external_id":"10042",)"
                                R"("external_key":"ENG-42","title":"Fix login bug"},"assigned":true})");
  if (route == "POST /api/tasks/select") return HttpReply::json(200, R"({"ok":true,"idempotent":false})");
  if (route == "POST /api/tasks/clear") return HttpReply::json(200, R"({"ok":true})");
  if (route == "GET /api/standups")
    return HttpReply::json(200, R"({"day":"2024-05-02","saved":null,"suggestion":"Worked on ENG-42"})");
  if (route == "PUT /api/standups") return HttpReply::empty(204);
  // The expiry is worked out when the request arrives and lies 600 seconds ahead, so the token is
  // still valid when the script asks for it a second time.
  if (route == "GET /api/agent/realtime-token")
    return HttpReply::json(200, R"({"token":"rt-1","expires_at":)" + std::to_string(unix_now() + 600) + "}");
  // A request to an unknown route is still recorded, so it also shows up in the test's count of
  // distinct routes.
  return HttpReply::empty(404);
}

}  // namespace

// Runs the script once, then checks it from three sides: the replies in script order, the requests
// the backend recorded, and what a second process finds on the same HOME.
TEST(SessionThroughTheDriver, SignsInPicksAndFinishesATaskWritesTheStandupAndOpensRealtime) {
  ScratchHome home;
  HttpServer server(backend);
  EnvOverlay env = session_env(home, server);
  // Task commands run side by side; the pause lets the sign-in bind the team
  // before the rest start.
  DriverRun run = run_driver(
      lines({
          R"({"cmd":"sign_in_with_password","args":{"args":{"email":"ann@example.com","password":"pw","device_label":"Ann's laptop"}}})",
          R"({"do":"sleep","ms":1000})",
          R"({"cmd":"fetch_bootstrap"})",
          R"({"cmd":"search_tasks","args":{"query":"login bug"}})",
          std::string(R"({"cmd":"import_and_select_task","args":{"result":)") + kHit + R"(,"assign":true}})",
          R"({"cmd":"select_task","args":{"externalTaskId":"task-7"}})",
          R"({"cmd":"clear_task","args":{"stopTransition":"done"}})",
          R"({"cmd":"fetch_standup"})",
          R"({"cmd":"save_standup","args":{"yesterday":"ENG-41","today":"ENG-42","blockers":""}})",
          R"({"cmd":"get_realtime_bootstrap"})",
          R"({"cmd":"get_realtime_bootstrap"})",
      }),
      env);
  ASSERT_EQ(run.status, 0) << run.err;
  // Eleven script lines give eleven replies, because the sleep answers {"ok":null} as well. This
  // must be an ASSERT, since the code below indexes up to reply 10.
  ASSERT_EQ(run.replies.size(), 11u) << run.err;
  // Covers only the first nine replies. The two realtime answers contain an expiry that depends on
  // the clock and are checked field by field further down.
  const std::vector<std::string> want = {
      R"({"ok":{"ok":true,"team_id":"team-1","team_slug":"acme","team_name":"Acme"}})",
      R"({"ok":null})",
      R"({"ok":{"user":{"id":"u-1","display_name":"Ann","email":"ann@example.com","locale":null},"role":"member",)"
      R"("team":{"id":"team-1","name":"Acme","slug":"acme"},"tasks":[{"id":"task-7","provider":"manual",)"
      R"("external_id":"m-7","external_key":null,"title":"Docs","url":null}],"current":null,"team_snapshot":[],)"
      R"("activity_today":{"active_seconds":0,"idle_seconds":0}}})",
      std::string(R"({"ok":{"tasks":[)") + kHit + R"(],"partial":false}})",
      R"({"ok":{"id":"task-9","provider":"jira","external_id":"10042","external_key":"ENG-42",)"
      R"("title":"Fix login bug","url":null}})",
      R"({"ok":null})",
      R"({"ok":null})",
      R"({"ok":{"day":"2024-05-02","saved":null,"suggestion":"Worked on ENG-42"}})",
      R"({"ok":null})",
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(run.replies[i], want[i]) << "reply " << i;

  // Both realtime answers carry the one token the backend issued.
  for (std::size_t i = 9; i < 11; ++i) {
    auto v = json::parse(run.replies[i]);
    ASSERT_TRUE(v) << run.replies[i];
    const json::Value* ok = v->find("ok");
    ASSERT_NE(ok, nullptr) << run.replies[i];
    EXPECT_EQ(ok->find("supabase_url")->string, "https://rt.example");
    EXPECT_EQ(ok->find("supabase_anon_key")->string, "anon-1");
    EXPECT_EQ(ok->find("token")->string, "rt-1");
    // Only the kind can be checked, as the value moves with the time at which the backend
    // answered.
    EXPECT_EQ(ok->find("expires_at")->kind, json::Kind::Number);
  }

  // What reached the backend, by route (the task commands overlap, so their
  // order among themselves is the server's business).
  std::map<std::string, std::vector<RecordedRequest>> by_route;
  for (const auto& r : server.requests()) by_route[r.method + " " + r.path].push_back(r);
  // Has to come before the lookups below, because operator[] adds an empty entry for a missing
  // route and would change the size. For such a missing route, at(0) then throws and fails the
  // test.
  EXPECT_EQ(by_route.size(), 9u);
  EXPECT_EQ(by_route["GET /api/agent/bootstrap"].at(0).query, "teamId=team-1");
  // The team id comes from the sign-in reply, not from the script, and the space in "login bug" is
  // form-encoded as a plus.
  EXPECT_EQ(by_route["GET /api/tasks/search"].at(0).query, "teamId=team-1&q=login+bug");
  // The hit's snake_case keys go out in camelCase with the team id added, while id, source and
  // assigned_to_me are not sent.
  EXPECT_EQ(by_route["POST /api/tasks/import"].at(0).body,
            R"({"teamId":"team-1","integrationId":"int-1","provider":"jira","externalId":"10042",)"
            R"("externalKey":"ENG-42","title":"Fix login bug","url":"https://jira.example/ENG-42","status":"To Do",)"
            R"("assign":true})");
  // Two commands lead to a select: import_and_select_task with task-9, the id the import returned,
  // and select_task with task-7. Sorting removes the dependence on which arrived first.
  std::vector<std::string> selected;
  for (const auto& r : by_route["POST /api/tasks/select"]) {
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    selected.push_back(body->find("externalTaskId")->string);
  }
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<std::string>{"task-7", "task-9"}));
  ASSERT_EQ(by_route["POST /api/tasks/clear"].size(), 1u);
  // The script passes only stopTransition; the driver adds the reason itself.
  EXPECT_NE(by_route["POST /api/tasks/clear"][0].body.find(R"("reason":"manual_clear")"), std::string::npos);
  EXPECT_NE(by_route["POST /api/tasks/clear"][0].body.find(R"("stopTransition":"done")"), std::string::npos);
  EXPECT_EQ(by_route["PUT /api/standups"].at(0).body,
            R"({"teamId":"team-1","yesterday":"ENG-41","today":"ENG-42","blockers":""})");
  // Two get_realtime_bootstrap commands, yet one request: the second is answered with the token
  // already fetched.
  EXPECT_EQ(by_route["GET /api/agent/realtime-token"].size(), 1u);
  for (const auto& r : server.requests()) {
    // The login is what yields the access token, so it is the one request that cannot carry it.
    if (r.path == "/api/auth/device/login") continue;
    EXPECT_EQ(r.header("authorization"), "Bearer acc-1") << r.target;
  }

  // A second run on the same HOME finds the session and what it recorded.
  DriverRun after = run_driver(lines({R"({"cmd":"is_signed_in"})", R"({"cmd":"recent_audit"})"}), env);
  ASSERT_EQ(after.status, 0) << after.err;
  ASSERT_EQ(after.replies.size(), 2u) << after.err;
  EXPECT_EQ(after.replies[0], R"({"ok":true})");
  auto rows = json::parse(after.replies[1]);
  ASSERT_TRUE(rows && rows->find("ok") && rows->find("ok")->is_array()) << after.replies[1];
  // Sorted, so the order of the audit rows is not tested but their number is: task_selected must
  // appear twice, task_assigned comes from the import with assign set, and task_done from clearing
  // with "done".
  std::vector<std::string> kinds;
  for (const auto& row : rows->find("ok")->items) kinds.push_back(row.find("event_type")->string);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"keychain_readback_ok", "keychain_write_ok", "signed_in",
                                             "task_assigned", "task_done", "task_selected", "task_selected"}));
}

namespace {

// Two agents on one HOME: each writes the token through a temporary name of
// its own, and a start of either sweeps only what dead writers left, so
// neither ever loses the file it is about to put in place.
TEST(SessionThroughTheDriver, TwoAgentsOnOneHomeSignInSideBySideWhileOthersStart) {
  ScratchHome home;
  HttpServer server(backend);
  EnvOverlay env = session_env(home, server);
  constexpr int kSignIns = 40;
  std::string script;
  // Here the arguments are a positional array of email, password and device label, where the first
  // test passes an object with named fields.
  for (int i = 0; i < kSignIns; ++i)
    script += R"({"cmd":"sign_in_with_password","args":{"args":["ann@example.com","pw","laptop"]}})" "\n";
  DriverRun runs[2];
  std::vector<std::thread> agents;
  // Each thread writes only its own element of runs. The captured reference names the array
  // element, not the loop variable, so it stays valid after the iteration ends.
  for (DriverRun& run : runs) agents.emplace_back([&] { run = run_driver(script, env); });
  // Every start sweeps the data folder meanwhile.
  std::vector<int> starts;
  // The statuses are collected and checked only after the join. An ASSERT that returned here would
  // destroy threads that are still joinable, which terminates the whole test program.
  for (int i = 0; i < 10; ++i) starts.push_back(run_driver(lines({R"({"cmd":"api_base"})"}), env).status);
  for (std::thread& t : agents) t.join();
  // The parentheses mean ten zeros; braces would make a vector of the two values 10 and 0.
  EXPECT_EQ(starts, std::vector<int>(10, 0));
  for (const DriverRun& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.replies.size(), static_cast<std::size_t>(kSignIns)) << run.err;
    for (const std::string& reply : run.replies) EXPECT_EQ(reply.substr(0, 6), R"({"ok":)") << reply;
  }
  // The whole content is compared, so a truncated or mixed-up write would fail here.
  EXPECT_EQ(corvane::testing::read_file(home.data_dir() / "refresh-token"), "ref-1");
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
