// The task commands as the pages call them, against a real local backend:
// the order of their opening steps, the exact requests, the audit rows and
// every failure form.

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "auth.hpp"
#include "platform/headless/headless.hpp"
#include "state.hpp"
#include "session_files.hpp"
#include "support/agent.hpp"
#include "support/http_server.hpp"

namespace fs = std::filesystem;
using corvane::HeadlessNotice;
using corvane::testing::Agent;
using corvane::testing::HttpReply;
using corvane::testing::RecordedRequest;
using ::testing::Contains;
using ::testing::Not;

namespace {

// The tests below show which members count: an answer without event_id is still accepted, while
// one without idempotent fails to decode.
const char* kSelectOk = R"({"ok":true,"idempotent":false,"event_id":"ev-1"})";
// The id "srv-old" is there to be ignored: the selection after an import must use the id the
// import answers with, "task-9", and the import body carries none of id, source and
// assigned_to_me.
const char* kHitObject =
    R"({"id":"srv-old","integration_id":"int-1","provider":"jira","external_id":"10042","external_key":"ENG-42",)"
    R"("title":"Fix login","url":"https://jira.example/ENG-42","status":"To Do","source":"live","assigned_to_me":true})";
const char* kImported =
    R"({"task":{"id":"task-9","provider":"jira","external_id":"10042","external_key":"ENG-42","title":"Fix login"},)"
    R"("assigned":true})";
// What the command answers for kImported. The server left url out, and the answer spells it as
// null.
const char* kImportedTaskRef =
    R"({"id":"task-9","provider":"jira","external_id":"10042","external_key":"ENG-42","title":"Fix login","url":null})";

// Each command the pages may call, with arguments that read.
struct CommandCall {
  // Both pointers are borrowed, so whatever a payload points into must outlive the call.
  const char* name;
  const char* payload;
};

// Must stay above kTeamScoped, which keeps a pointer into this string: within one file, globals
// are initialised from top to bottom.
const std::string kImportPayload = std::string(R"({"result":)") + kHitObject + R"(,"assign":true})";

const std::vector<CommandCall> kTeamScoped = {
    {"select_task", R"({"externalTaskId":"task-1"})"},
    {"import_and_select_task", kImportPayload.c_str()},
    {"create_and_select_manual_task", R"({"title":"Write docs"})"},
    {"clear_task", R"({"stopTransition":"done"})"},
    {"resume_task", R"({"keep":true})"},
    {"unpause_task", "{}"},
    {"search_tasks", R"({"query":"login"})"},
    {"list_suggested_tasks", "{}"},
    {"list_assigned_tasks", "{}"},
    {"fetch_bootstrap", "{}"},
    {"current_status", "{}"},
    {"fetch_standup", "{}"},
    {"save_standup", R"({"yesterday":"a","today":"b","blockers":"c"})"},
    {"fetch_transition_config", "{}"},
};

// Adds the two commands that are kept out of kTeamScoped, so the test without a team does not run
// them, though they need a session like the rest.
std::vector<CommandCall> every_backend_command() {
  std::vector<CommandCall> all = kTeamScoped;
  all.push_back({"set_locale", R"({"locale":"pt-BR"})"});
  all.push_back({"get_realtime_bootstrap", "{}"});
  return all;
}

// "d" + the device id's first 8 characters + "-" + 24 lower-case hex digits.
bool is_client_event_id(const std::string& id, const std::string& device) {
  static const std::regex shape("d(.{8})-[0-9a-f]{24}");
  std::smatch m;
  // regex_match must cover the whole text, so a valid id is exactly 1 + 8 + 1 + 24 = 34
  // characters. The shape accepts any 8 characters after the "d"; the comparison then ties them to
  // this device.
  return std::regex_match(id, m, shape) && m[1] == device.substr(0, 8);
}

// The body with its clientEventId checked and replaced by "EVENT".
std::string with_event_id(const std::string& body, const std::string& device) {
  static const std::regex id_member(R"re("clientEventId":"([^"]*)")re");
  std::smatch m;
  // A failed check is returned as a mark on the end of the body, so the caller's EXPECT_EQ fails
  // and prints the body with the reason. Replacing the random part lets the tests compare the
  // whole body, member order included.
  if (!std::regex_search(body, m, id_member)) return body + " <no clientEventId>";
  if (!is_client_event_id(m[1], device)) return body + " <bad clientEventId>";
  return std::regex_replace(body, id_member, R"("clientEventId":"EVENT")");
}

std::string device() {
  auto id = corvane::session_files::device_id();
  // Throws because gtest's ASSERT macros work only in functions that return void; gtest reports
  // the exception as a failure of the running test.
  if (!id) throw std::runtime_error(id.error().debug());
  return *id;
}

// Gives each path used by the commands that change a task a successful answer, plus the heartbeat.
// A test that wants a different answer routes that path again after this call. The lookup paths
// are not covered here.
void route_task_backend(Agent& a) {
  a.route("/api/agent/heartbeat", HttpReply::json(200, "{}"));
  a.route("/api/tasks/select", HttpReply::json(200, kSelectOk));
  a.route("/api/tasks/import", HttpReply::json(200, kImported));
  a.route("/api/tasks/manual", HttpReply::json(200, R"({"task":{"id":"task-m","provider":"manual","external_id":"m-1","title":"Write docs"}})"));
  a.route("/api/tasks/clear", HttpReply::json(200, "{}"));
  a.route("/api/tasks/resume", HttpReply::empty(204));
  a.route("/api/tasks/unpause", HttpReply::json(200, R"({"ok":true,"was_paused":true,"open_time_entry_id":null})"));
}

// Offline, with the stored flag saying so too.
void go_offline(Agent& a) {
  // Both copies of the flag are set, because the tests check the stored one and the live one
  // separately. A failed ASSERT in a helper ends only the helper: the calling test is marked as
  // failed but runs on.
  ASSERT_TRUE(a.state->set_online_persisted(false));
  a.state->device.lock()->online = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The opening

TEST(TaskCommandOpening, WithoutATeamEveryTeamScopedCommandAnswersNotPairedAndDoesNothingElse) {
  // The session is valid and just the team is missing, so "not paired" can come from nothing but
  // the team check. Starting offline matters for the commands that would go online: neither the
  // flag, a request nor a notice may show that they began to.
  for (const auto& c : kTeamScoped) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.pair();
    a.state->device.lock()->team_id.reset();
    go_offline(a);
    route_task_backend(a);
    EXPECT_EQ(a.command(c.name, c.payload), "err not paired");
    EXPECT_TRUE(a.requests().empty());
    EXPECT_FALSE(a.online());
    EXPECT_TRUE(a.audit_kinds().empty());
    EXPECT_TRUE(a.app->notices().empty());
  }
}

// Each case in the table runs without a team, so a command that looked at the team first would
// answer "not paired" in place of the expected text.
TEST(TaskCommandOpening, ArgumentsAndTheBlankTitleAreRefusedBeforeTheTeamCheck) {
  struct Case {
    const char* name;
    const char* payload;
    const char* want;
  };
  // A hit may be an object or an array of ten values in the order id, integration_id, provider,
  // external_id, external_key, title, url, status, source, assigned_to_me. An array is read from
  // the left and the first problem wins: with eleven values and "no" in tenth place the type is
  // reported, and only when the first ten read well does the length 11 matter. In an object the
  // payload's own order does not decide: external_id 5 is reported although the wrong title stands
  // before it. Absent members are named in the order above, skipping the optional ones.
  const Case cases[] = {
      {"select_task", "{}",
       "err invalid args `externalTaskId` for command `select_task`: command select_task missing required key "
       "externalTaskId"},
      {"import_and_select_task", R"({"result":[null,null,"jira","1",null,"t",null,null,"live"],"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid length 9, expected struct "
       "TaskSearchResult with 10 elements"},
      {"import_and_select_task",
       R"({"result":[null,null,"jira","1",null,"t",null,null,"live",false,1],"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid length 11, expected fewer elements "
       "in array"},
      {"import_and_select_task", R"({"result":[null,null,"jira",1,null,"t",null,null,"live",false],"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid type: integer `1`, expected a "
       "string"},
      {"import_and_select_task", R"({"result":[null,null,"jira","1",null,"t",null],"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid length 7, expected struct "
       "TaskSearchResult with 10 elements"},
      {"import_and_select_task",
       R"({"result":[null,null,"jira","1",null,"t",null,null,"live","no",1],"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid type: string \"no\", expected a "
       "boolean"},
      {"import_and_select_task", R"({"result":{"title":true,"provider":"jira","external_id":5},"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid type: integer `5`, expected a "
       "string"},
      {"import_and_select_task", R"({"result":{},"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: missing field `provider`"},
      {"import_and_select_task",
       R"({"result":{"provider":"jira","external_id":"1","title":"t","source":"live"},"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: missing field `assigned_to_me`"},
      {"import_and_select_task", R"({"result":null,"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid type: null, expected struct "
       "TaskSearchResult"},
      {"import_and_select_task", R"({"result":"ENG-42","assign":true})",
       "err invalid args `result` for command `import_and_select_task`: invalid type: string \"ENG-42\", expected "
       "struct TaskSearchResult"},
      {"import_and_select_task", R"({"result":{"provider":"jira"},"assign":true})",
       "err invalid args `result` for command `import_and_select_task`: missing field `external_id`"},
      {"import_and_select_task", R"({"result":[null,null,"jira","1",null,"t",null,null,"live",false]})",
       "err invalid args `assign` for command `import_and_select_task`: command import_and_select_task missing "
       "required key assign"},
      {"resume_task", R"({"keep":"true"})",
       "err invalid args `keep` for command `resume_task`: invalid type: string \"true\", expected a boolean"},
      {"clear_task", R"({"stopTransition":1})",
       "err invalid args `stopTransition` for command `clear_task`: invalid type: integer `1`, expected a string"},
      {"search_tasks", R"({"query":null})",
       "err invalid args `query` for command `search_tasks`: invalid type: null, expected a string"},
      {"save_standup", R"({"yesterday":"a","today":"b"})",
       "err invalid args `blockers` for command `save_standup`: command save_standup missing required key "
       "blockers"},
      {"create_and_select_manual_task", R"({"title":" \t\u3000\n"})", "err title is empty"},
      {"create_and_select_manual_task", R"({"title":""})", "err title is empty"},
  };
  for (const auto& c : cases) {
    // Several cases share a command name, so the payload is part of the trace.
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    Agent a;
    a.pair();
    // With no team and offline, the refusal must also come before the step that goes online, which
    // would show as a request or as a changed flag.
    a.state->device.lock()->team_id.reset();
    go_offline(a);
    EXPECT_EQ(a.command(c.name, c.payload), c.want);
    EXPECT_TRUE(a.requests().empty());
    EXPECT_FALSE(a.online());
  }
  // A blank title is refused with a team bound as well, and never posted.
  Agent a;
  a.pair();
  route_task_backend(a);
  EXPECT_EQ(a.command("create_and_select_manual_task", R"({"title":"   "})"), "err title is empty");
  EXPECT_TRUE(a.requests().empty());
}

TEST(TaskCommandOpening, EveryCommandPassesTheSessionTextsOnUnchanged) {
  for (const auto& c : every_backend_command()) {
    SCOPED_TRACE(c.name);
    {
      // Nothing stored: no request at all.
      Agent a;
      // The team is set by hand and pair() is not called, so the command passes the team check and
      // then finds no session.
      a.state->device.lock()->team_id = "team-1";
      route_task_backend(a);
      EXPECT_EQ(a.command(c.name, c.payload), "err not signed in");
      EXPECT_TRUE(a.requests().empty());
    }
    {
      // The backend refuses the stored session for good: only the refresh is sent.
      Agent a;
      // With just a refresh token stored, the command must first trade it for an access token. The
      // 401 ends it there, so neither a heartbeat nor the command's own request may follow.
      ASSERT_TRUE(corvane::session_files::store_refresh("ref-dead"));
      a.state->device.lock()->team_id = "team-1";
      route_task_backend(a);
      a.route("/api/auth/device/refresh", HttpReply::json(401, R"({"error":{"code":"revoked"}})"));
      EXPECT_EQ(a.command(c.name, c.payload), "err session_expired");
      EXPECT_EQ(a.calls(), std::vector<std::string>{"POST /api/auth/device/refresh"});
    }
  }
}

TEST(TaskCommandOpening, TheFourCommandsThatMakeATaskCurrentGoOnlineFirstAndTheOthersStayOffline) {
  struct Case {
    const char* name;
    std::string payload;
    // True for the commands after which a task is current. Clearing a task or settling away time
    // must leave an offline agent offline.
    bool goes_online;
    std::vector<std::string> requests;  // after the forced beat, when there is one
  };
  const std::vector<Case> cases = {
      {"select_task", R"({"externalTaskId":"task-1"})", true, {"POST /api/tasks/select"}},
      {"import_and_select_task", kImportPayload, true, {"POST /api/tasks/import", "POST /api/tasks/select"}},
      {"create_and_select_manual_task", R"({"title":"Write docs"})", true,
       {"POST /api/tasks/manual", "POST /api/tasks/select"}},
      {"unpause_task", "{}", true, {"POST /api/tasks/unpause"}},
      {"clear_task", "{}", false, {"POST /api/tasks/clear"}},
      {"resume_task", R"({"keep":false})", false, {"POST /api/tasks/resume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.pair();
    go_offline(a);
    route_task_backend(a);
    // How many requests had reached the backend when the pages were told.
    std::mutex mu;
    std::vector<std::size_t> requests_at_event;
    a.app->set_observer([&](const HeadlessNotice& n) {
      if (n.kind == HeadlessNotice::Kind::Event && n.name == "cv:online-changed") {
        std::lock_guard lock(mu);
        requests_at_event.push_back(a.server.request_count());
      }
    });
    // Some commands answer null and others a task, so only the success prefix is compared here.
    EXPECT_EQ(a.command(c.name, c.payload).substr(0, 3), "ok ");
    // The observer holds references to mu and requests_at_event, which are destroyed before the
    // agent is. It has to be taken off before they go, and before the vector is read below without
    // the lock.
    a.app->set_observer(nullptr);

    std::vector<std::string> want = c.requests;
    // The heartbeat has to come before the command's own requests, so the server knows the agent
    // is online by the time the task becomes current.
    if (c.goes_online) want.insert(want.begin(), "POST /api/agent/heartbeat");
    EXPECT_EQ(a.calls(), want);
    EXPECT_EQ(a.online(), c.goes_online);
    // go_offline stored false, so a true here shows that the command wrote the new state to disk
    // as well as changing it in memory.
    EXPECT_EQ(a.state->load_persisted().online, c.goes_online);
    if (c.goes_online) {
      // One element means the pages were told once; its value 0 means no request had arrived by
      // then. The pages therefore learn of the change before the heartbeat is sent.
      EXPECT_EQ(requests_at_event, std::vector<std::size_t>{0});
      EXPECT_NE(a.requests()[0].body.find(R"("force_broadcast":true)"), std::string::npos) << a.requests()[0].body;
    } else {
      EXPECT_TRUE(requests_at_event.empty());
    }
  }
}

TEST(TaskCommandOpening, AFailedSelectionAfterGoingOnlineLeavesTheAgentOnline) {
  Agent a;
  a.pair();
  go_offline(a);
  route_task_backend(a);
  // Replaces the successful answer from route_task_backend. The heartbeat still succeeds, so the
  // command fails only after the agent has gone online.
  a.route("/api/tasks/select", HttpReply::json(500, "{}"));
  EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"task-1"})"),
            a.with_base("err HTTP status server error (500 Internal Server Error) for url (BASE/api/tasks/select)"));
  EXPECT_EQ(a.calls(), (std::vector<std::string>{"POST /api/agent/heartbeat", "POST /api/tasks/select"}));
  // Going online is not rolled back when the selection fails, but no selection is recorded.
  EXPECT_TRUE(a.online());
  EXPECT_THAT(a.audit_kinds(), Not(Contains("task_selected")));
}

TEST(TaskCommandOpening, AnUnreadableDeviceIdEndsTheCommandBeforeAnyRequest) {
  Agent a;
  a.pair();
  route_task_backend(a);
  // A folder where the device-id file belongs cannot be read as the id.
  fs::create_directories(a.home.root / ".local" / "share" / "corvane" / "device-id");
  // The expected text is taken from the same function the session code offers, so the test does
  // not depend on how the system words the error.
  auto id = corvane::session_files::device_id();
  ASSERT_FALSE(id);
  // These four put the device id into the clientEventId and clientId of a request. For import and
  // manual creation that request is the second one, yet the id must be read before the first, or a
  // task would be made that could not then be selected.
  for (const auto& c : std::vector<CommandCall>{{"select_task", R"({"externalTaskId":"t"})"},
                                                 {"import_and_select_task", kImportPayload.c_str()},
                                                 {"create_and_select_manual_task", R"({"title":"x"})"},
                                                 {"clear_task", "{}"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.command(c.name, c.payload), "err " + id.error().display());
  }
  EXPECT_TRUE(a.requests().empty());
  // The two commands that need no device id still work.
  EXPECT_EQ(a.command("resume_task", R"({"keep":true})"), "ok null");
  EXPECT_EQ(a.command("unpause_task"), "ok null");
}

TEST(TaskCommandOpening, AFailedAuditWriteIsTheAnswerAfterTheServerHasTheSelection) {
  Agent a;
  a.pair();
  route_task_backend(a);
  // Another connection takes the table away under the agent.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((a.home.data_dir() / "audit.sqlite").c_str(), &db), SQLITE_OK);
  // The file stays a valid database and only the table is gone, so the next write of an audit row
  // fails while the rest of the agent goes on working.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The probe serves two ends: it proves that writing now fails, and it supplies the exact error
  // text that the command is expected to answer with.
  auto broken = a.state->audit.record("probe");
  ASSERT_FALSE(broken);

  EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"task-1"})"), "err " + broken.error().display());
  // The selection reached the server and nothing takes it back, so here an "err" answer does not
  // mean that the server refused. No heartbeat comes first because pair() leaves the agent online.
  EXPECT_EQ(a.calls(), std::vector<std::string>{"POST /api/tasks/select"});
}

// ---------------------------------------------------------------------------
// Selection, import, manual task

TEST(SelectTask, PostsTheIdUnchangedWithAFreshEventIdAndRecordsTheSelection) {
  Agent a;
  a.pair();
  route_task_backend(a);
  // ok false and idempotent true still mean the server took the selection.
  a.route("/api/tasks/select", HttpReply::json(200, R"({"ok":false,"idempotent":true})"));
  // The spaces around the id must survive, unlike those around a manual task's title, and an
  // unknown argument such as "extra" is ignored.
  EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"  task-1 ","extra":5})"), "ok null");
  EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"task-2"})"), "ok null");

  const std::string id = device();
  auto reqs = a.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/tasks/select");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(with_event_id(reqs[0].body, id),
            R"({"teamId":"team-1","externalTaskId":"  task-1 ","clientEventId":"EVENT","clientId":"desktop:)" + id +
                R"("})");
  // Every request gets an event id of its own.
  EXPECT_NE(reqs[0].body.substr(reqs[0].body.find("clientEventId")),
            reqs[1].body.substr(reqs[1].body.find("clientEventId")));
  EXPECT_EQ(a.audit_kinds(), (std::vector<std::string>{"task_selected", "task_selected"}));
}

// The two cases set `assign` against what the server reports. The audit follows the request: asked
// for but not done by the server still gives task_assigned, while done without being asked gives
// no such row.
TEST(ImportAndSelectTask, ImportsTheHitThenSelectsTheServersTaskAndRecordsWhatWasAsked) {
  struct Case {
    const char* name;
    std::string result;  // the `result` argument
    bool assign;
    const char* server_assigned;
    // Optional values that are null are left out of the body altogether, not sent as null: the
    // array case has no integrationId, externalKey, url or status.
    std::string import_body;
    std::vector<std::string> audit;
  };
  const std::vector<Case> cases = {
      {"object form, assign asked, server did not", kHitObject, true, "false",
       R"({"teamId":"team-1","integrationId":"int-1","provider":"jira","externalId":"10042","externalKey":"ENG-42",)"
       R"("title":"Fix login","url":"https://jira.example/ENG-42","status":"To Do","assign":true})",
       {"task_assigned", "task_selected"}},
      {"array form without optional values, not asked, server assigned anyway",
       R"([null,null,"jira","10042",null,"Fix login",null,null,"cache",false])", false, "true",
       R"({"teamId":"team-1","provider":"jira","externalId":"10042","title":"Fix login","assign":false})",
       {"task_selected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.pair();
    route_task_backend(a);
    // Routed again so that the `assigned` answer can contradict the argument.
    a.route("/api/tasks/import",
            HttpReply::json(200, R"({"task":{"id":"task-9","provider":"jira","external_id":"10042","external_key":)"
                                 R"("ENG-42","title":"Fix login"},"assigned":)" +
                                     std::string(c.server_assigned) + "}"));
    std::string payload = R"({"result":)" + c.result + R"(,"assign":)" + (c.assign ? "true" : "false") + "}";
    // Both cases expect the same answer, because it is built from the server's task and not from
    // the hit: the array form had no external_key, yet ENG-42 comes back.
    EXPECT_EQ(a.command("import_and_select_task", payload), std::string("ok ") + kImportedTaskRef);

    const std::string id = device();
    auto reqs = a.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/tasks/import");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
    EXPECT_EQ(reqs[0].body, c.import_body);
    EXPECT_EQ(reqs[1].target, "/api/tasks/select");
    // The selected id is "task-9" from the import's answer; "srv-old" from the hit must not
    // appear.
    EXPECT_EQ(with_event_id(reqs[1].body, id),
              R"({"teamId":"team-1","externalTaskId":"task-9","clientEventId":"EVENT","clientId":"desktop:)" + id +
                  R"("})");
    EXPECT_EQ(a.audit_kinds(), c.audit);
  }
}

TEST(ImportAndSelectTask, ARefusedImportAnswersTheBackendsMessageOrTheStartOfItsBody) {
  // Longer than the 200 characters at which a raw body is cut, to show that a message from the
  // backend is passed on whole.
  std::string long_message(500, 'm');
  std::string two_byte;  // 300 characters of two bytes each
  // Tells a cut by characters from a cut by bytes. The text is 300 characters in 600 bytes; the
  // first 200 characters take 400 bytes, hence substr(0, 400) below, while the mark gives the full
  // size, 600. A cut after 200 bytes would keep only 100 characters.
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";
  std::string short_body = R"({"error":{"message":42}})";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error.message, whole, without the status",
       HttpReply::json(422, R"({"error":{"message":")" + long_message + R"(","code":"locked"}})"), long_message},
      {"not JSON: the first 200 characters, marked as cut", HttpReply::text(500, two_byte),
       two_byte.substr(0, 400) + "… [cut, 600 bytes]"},
      {"a message that is not a string: the body", HttpReply::json(400, short_body), short_body},
      {"an empty body: an empty text", HttpReply::empty(502), ""},
      // Only 2xx is an import; a 3xx that passes other requests' status check does not.
      {"a 304: the (empty) body", HttpReply::empty(304), ""},
      {"a 3xx with a message", HttpReply::json(300, R"({"error":{"message":"pick one"}})"), "pick one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.pair();
    route_task_backend(a);
    a.route("/api/tasks/import", c.reply);
    // For an empty text the whole answer is "err " with its trailing space.
    EXPECT_EQ(a.command("import_and_select_task", kImportPayload), "err " + c.want);
    // A refused import must not go on to select anything: there is no server task id to select.
    EXPECT_EQ(a.calls(), std::vector<std::string>{"POST /api/tasks/import"});
    EXPECT_TRUE(a.audit_kinds().empty());
  }
}

TEST(ImportAndCreate, ASelectionThatFailsAfterTheTaskIsMadeAnswersTheSelectionsErrorAndRecordsNothing) {
  struct Case {
    const char* name;
    std::string payload;
    // It succeeds in both cases, so a task exists on the server by the time the selection fails.
    const char* first;  // the request that made the task
  };
  const std::vector<Case> cases = {
      {"import_and_select_task", kImportPayload, "POST /api/tasks/import"},
      {"create_and_select_manual_task", R"({"title":"Write docs"})", "POST /api/tasks/manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.pair();
    route_task_backend(a);
    // A 200 whose body lacks idempotent. The status is fine, so the failure comes from decoding
    // the answer.
    a.route("/api/tasks/select", HttpReply::json(200, R"({"ok":true})"));
    EXPECT_EQ(a.command(c.name, c.payload), "err error decoding response body");
    EXPECT_EQ(a.calls(), (std::vector<std::string>{c.first, "POST /api/tasks/select"}));
    // The audit rows wait for the selection: the import was asked to assign and the manual task
    // was created, but neither task_assigned nor manual_task_created is written.
    EXPECT_TRUE(a.audit_kinds().empty());
  }
}

TEST(CreateAndSelectManualTask, PostsTheTrimmedTitleThenSelectsTheCreatedTask) {
  Agent a;
  a.pair();
  route_task_backend(a);
  // The title is trimmed at both ends, including the ideographic space and the tab, while the
  // space inside stays. external_key and url are missing from the server's answer and come back as
  // null.
  EXPECT_EQ(a.command("create_and_select_manual_task", R"({"title":"\u3000 Write docs \t"})"),
            R"(ok {"id":"task-m","provider":"manual","external_id":"m-1","external_key":null,"title":"Write docs",)"
            R"("url":null})");
  const std::string id = device();
  auto reqs = a.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/tasks/manual");
  // The creating request carries no clientEventId; only the selection that follows it does.
  EXPECT_EQ(reqs[0].body, R"({"teamId":"team-1","title":"Write docs"})");
  EXPECT_EQ(with_event_id(reqs[1].body, id),
            R"({"teamId":"team-1","externalTaskId":"task-m","clientEventId":"EVENT","clientId":"desktop:)" + id +
                R"("})");
  EXPECT_EQ(a.audit_kinds(), (std::vector<std::string>{"manual_task_created", "task_selected"}));
}

// ---------------------------------------------------------------------------
// Clear, resume, unpause

TEST(ClearTask, SendsTheStopTransitionUnchangedAndRecordsDoneOnlyForExactlyDone) {
  struct Case {
    const char* payload;
    // Empty when the argument is missing or null, since both mean that the member is not sent. For
    // "done" the body ends with "clientId":"desktop:<device id>","stopTransition":"done"}.
    const char* stop_member;  // what the body ends with after clientId
    const char* kind;
  };
  const Case cases[] = {
      {"{}", "", "task_cleared"},
      {R"({"stopTransition":null})", "", "task_cleared"},
      {R"({"stopTransition":"done"})", R"(,"stopTransition":"done")", "task_done"},
      {R"({"stopTransition":"Done"})", R"(,"stopTransition":"Done")", "task_cleared"},
      {R"({"stopTransition":" done "})", R"(,"stopTransition":" done ")", "task_cleared"},
      {R"({"stopTransition":"none"})", R"(,"stopTransition":"none")", "task_cleared"},
      {R"({"stopTransition":"revert"})", R"(,"stopTransition":"revert")", "task_cleared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Agent a;
    a.pair();
    go_offline(a);
    route_task_backend(a);
    EXPECT_EQ(a.command("clear_task", c.payload), "ok null");
    const std::string id = device();
    auto reqs = a.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/tasks/clear");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
    EXPECT_EQ(with_event_id(reqs[0].body, id),
              R"({"teamId":"team-1","clientEventId":"EVENT","reason":"manual_clear","clientId":"desktop:)" + id +
                  "\"" + c.stop_member + "}");
    EXPECT_EQ(a.audit_kinds(), std::vector<std::string>{c.kind});
    // The agent was offline before the call, and clearing a task must not bring it online.
    EXPECT_FALSE(a.online());
  }
}

TEST(ResumeAndUnpause, SendTheTeamAndRecordTheirKindAfterAnyAnswerThatCounts) {
  struct Case {
    const char* name;
    const char* payload;
    const char* path;
    HttpReply reply;
    const char* want_body;
    std::string want;
    std::vector<std::string> audit;
  };
  // resume_task looks only at the status: an empty 204 and a 200 that is not JSON both count, and
  // `keep` picks the audit kind. unpause_task also reads the body. was_paused false is still a
  // success and is recorded, but a body with neither was_paused nor open_time_entry_id is a
  // decoding error and leaves no row.
  const std::vector<Case> cases = {
      {"resume_task", R"({"keep":true})", "/api/tasks/resume", HttpReply::empty(204), R"({"teamId":"team-1","keep":true})",
       "ok null", {"away_time_kept"}},
      {"resume_task", R"({"keep":false})", "/api/tasks/resume", HttpReply::text(200, "not json"),
       R"({"teamId":"team-1","keep":false})", "ok null", {"away_time_discarded"}},
      {"resume_task", R"({"keep":false})", "/api/tasks/resume", HttpReply::json(409, "{}"),
       R"({"teamId":"team-1","keep":false})",
       "err HTTP status client error (409 Conflict) for url (BASE/api/tasks/resume)", {}},
      {"unpause_task", "{}", "/api/tasks/unpause",
       HttpReply::json(200, R"({"ok":true,"was_paused":false,"open_time_entry_id":null})"), R"({"teamId":"team-1"})",
       "ok null", {"paused_task_resumed"}},
      {"unpause_task", "{}", "/api/tasks/unpause", HttpReply::json(200, R"({"ok":true})"), R"({"teamId":"team-1"})",
       "err error decoding response body", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    Agent a;
    a.pair();
    // Only the path under test gets an answer, as the agent is online after pair() and sends no
    // heartbeat first.
    a.route(c.path, c.reply);
    EXPECT_EQ(a.command(c.name, c.payload), a.with_base(c.want));
    auto reqs = a.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, std::string("POST ") + c.path);
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(a.audit_kinds(), c.audit);
  }
}

// ---------------------------------------------------------------------------
// Lookups: search, suggestions, assigned tasks

TEST(TaskLookups, AskTheServerAfreshAndAnswerItsListsOrTheirOwnFailureTexts) {
  // The hit has no id member; the first case below expects it back as "id":null.
  const std::string hit_without_id =
      R"({"integration_id":"int-1","provider":"jira","external_id":"10042","external_key":"ENG-42",)"
      R"("title":"Fix login","url":null,"status":"To Do","source":"live","assigned_to_me":true})";
  struct Case {
    const char* name;
    const char* payload;
    const char* path;
    HttpReply reply;
    const char* target;
    std::string want;
  };
  // The query is form-encoded: "fix login é" becomes fix+login+%C3%A9, a space as a plus and é as
  // its two UTF-8 bytes. An empty query is still sent. A missing `partial` reads as false, but a
  // missing `tasks` list or a hit without `source` is a decoding error. For a bad status, search
  // and suggestions give a label and the status alone, while assigned tasks, read from the
  // bootstrap answer, add the URL and the body.
  const std::vector<Case> cases = {
      {"search_tasks", R"({"query":"fix login é"})", "/api/tasks/search",
       HttpReply::json(200, R"({"tasks":[)" + hit_without_id + "]}"),
       "/api/tasks/search?teamId=team-1&q=fix+login+%C3%A9",
       R"(ok {"tasks":[{"id":null,"integration_id":"int-1","provider":"jira","external_id":"10042",)"
       R"("external_key":"ENG-42","title":"Fix login","url":null,"status":"To Do","source":"live",)"
       R"("assigned_to_me":true}],"partial":false})"},
      {"search_tasks", R"({"query":""})", "/api/tasks/search", HttpReply::json(200, R"({"tasks":[],"partial":true})"),
       "/api/tasks/search?teamId=team-1&q=", R"(ok {"tasks":[],"partial":true})"},
      {"search_tasks", R"({"query":"x"})", "/api/tasks/search", HttpReply::text(502, "upstream down"),
       "/api/tasks/search?teamId=team-1&q=x", "err search_tasks: 502 Bad Gateway"},
      {"search_tasks", R"({"query":"x"})", "/api/tasks/search",
       HttpReply::json(200, R"({"tasks":[{"provider":"jira","external_id":"1","title":"t","assigned_to_me":false}]})"),
       "/api/tasks/search?teamId=team-1&q=x", "err error decoding response body"},
      {"list_suggested_tasks", "{}", "/api/tasks/suggested",
       HttpReply::json(200, R"({"tasks":[{"id":"s-1","provider":"linear","external_id":"L-1","title":"Ship",)"
                            R"("reason":"recurrent"}]})"),
       "/api/tasks/suggested?teamId=team-1",
       R"(ok [{"id":"s-1","provider":"linear","external_id":"L-1","external_key":null,"title":"Ship","url":null,)"
       R"("reason":"recurrent"}])"},
      {"list_suggested_tasks", "{}", "/api/tasks/suggested", HttpReply::json(200, R"({"tasks":[]})"),
       "/api/tasks/suggested?teamId=team-1", "ok []"},
      {"list_suggested_tasks", "{}", "/api/tasks/suggested", HttpReply::text(404, "gone"),
       "/api/tasks/suggested?teamId=team-1", "err suggested_tasks: 404 Not Found"},
      {"list_suggested_tasks", "{}", "/api/tasks/suggested", HttpReply::json(200, "{}"),
       "/api/tasks/suggested?teamId=team-1", "err error decoding response body"},
      {"list_assigned_tasks", "{}", "/api/agent/bootstrap",
       HttpReply::json(200, R"({"tasks":[{"id":"t-1","provider":"jira","external_id":"1"}],"role":"member"})"),
       "/api/agent/bootstrap?teamId=team-1",
       R"(ok [{"id":"t-1","provider":"jira","external_id":"1","external_key":null,"title":null,"url":null}])"},
      {"list_assigned_tasks", "{}", "/api/agent/bootstrap", HttpReply::json(200, R"({"tasks":[]})"),
       "/api/agent/bootstrap?teamId=team-1", "ok []"},
      {"list_assigned_tasks", "{}", "/api/agent/bootstrap", HttpReply::text(500, "oops"),
       "/api/agent/bootstrap?teamId=team-1",
       "err bootstrap 500 Internal Server Error BASE/api/agent/bootstrap?teamId=team-1: oops"},
  };
  for (const auto& c : cases) {
    // Cases may share both command and payload, so the reply's status is added to tell them apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.payload + " -> " + std::to_string(c.reply.status));
    Agent a;
    a.pair();
    a.route(c.path, c.reply);
    EXPECT_EQ(a.command(c.name, c.payload), a.with_base(c.want));
    auto reqs = a.requests();
    // One request per call, and a failed lookup is not tried again: the error cases expect a
    // single request too.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
    // Lookups leave no audit row, whether they succeed or fail.
    EXPECT_TRUE(a.audit_kinds().empty());
  }
}
