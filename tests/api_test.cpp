/*
 * Runs the API client against an in-process HTTP server and checks both what goes over the wire
 * and the exact text of failures. A table of operations holds, for each one, the request it should
 * send, an answer it accepts and a callable that runs it; the broader tests loop over this table
 * or a filtered part of it, while the narrower ones call a single method. Both overloads of
 * outcome() reduce a call's result to an optional error, so rows with different return types can
 * share one loop. The usual order is to queue a reply or install a handler, make the call, then
 * inspect the error and the requests the server recorded.
 */
#include "api.hpp"
#include "http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <thread>

#include "log.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

using corvane::ApiClient;
using corvane::Error;
using corvane::RefreshOutcome;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::RecordedRequest;

namespace {

// nullopt when the call succeeded, else its error.
template <typename T>
std::optional<Error> outcome(const corvane::Result<T>& r) {
  // The success value is dropped, so tests that go through the table learn only whether a call
  // failed and with what error.
  if (r) return std::nullopt;
  return r.error();
}

// Refresh returns a variant rather than a Result, so its two special failures are wrapped in
// made-up errors. The angle-bracket prefixes exist only here, and expected texts in the tables
// must include them, as in "<unauthorized> " followed by the body.
std::optional<Error> outcome(const RefreshOutcome& o) {
  if (std::holds_alternative<corvane::RefreshResponse>(o)) return std::nullopt;
  if (auto* other = std::get_if<corvane::refresh::Other>(&o)) return other->error;
  if (auto* u = std::get_if<corvane::refresh::Unauthorized>(&o)) return Error("<unauthorized> " + u->body);
  // By now three alternatives are ruled out, so std::get must find the conflict; it would throw if
  // the variant held anything else.
  return Error("<rotation conflict> " + std::get<corvane::refresh::RotationConflict>(o).body);
}

// The form decides which failure texts and status ranges a test expects. The table has 7
// StatusOnly, 6 StatusDecode, 6 OwnTest and 1 Refresh rows, and the size assertions below depend
// on that split, so a new row means updating them.
enum class Form {
  StatusOnly,    // status check; answer not read
  StatusDecode,  // status check, then decode
  OwnTest,       // only 200-299 pass; own message otherwise
  Refresh,
};

// One row describes one operation completely, so a new operation added to the table is picked up
// by the loops over it without further code.
struct Op {
  std::string name;
  std::string method;
  std::string target;  // path and query exactly as sent
  // When true, the request must carry exactly one "Bearer tok" header, so the row's callable has
  // to pass "tok" as the token. When false, no authorization header may be sent.
  bool bearer;
  std::string body;     // exact request body; empty for GET
  // Left empty for operations that need no body, in which case the wire test answers 204 instead
  // of 200.
  std::string ok_body;  // a 200 answer that the operation accepts
  Form form;
  // The client is a parameter rather than captured, so the same row can run against the fixture's
  // server, a dead address or an unusable base.
  std::function<std::optional<Error>(const ApiClient&)> call;
};

// Spliced into the accepted answers of create_manual_task and import_task, which both wrap a task
// in an object under "task".
const std::string kTask = R"({"id":"t1","provider":"jira","external_id":"10001","external_key":"CV-1","title":"Fix","url":null})";

// Builds a new table on each call, so callers may move rows out of it. The expected bodies are
// compared as text, which makes key order and the absence of blanks part of what is checked.
std::vector<Op> operations() {
  using namespace corvane;
  return {
      {"login", "POST", "/api/auth/device/login", false,
       R"({"email":"a@b.c","password":"p\"w","device_id":"dev-1","device_label":"Mac é","client_version":"0.1.0"})",
       R"({"access_token":"at","expires_in":3600,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})",
       Form::StatusDecode,
       [](const ApiClient& api) {
         return outcome(api.login(LoginRequest{"a@b.c", "p\"w", "dev-1", "Mac é", "0.1.0"}));
       }},
      {"password_reset", "POST", "/api/auth/device/password-reset", false, R"({"email":"a@b.c"})", "", Form::StatusOnly,
       [](const ApiClient& api) { return outcome(api.password_reset("a@b.c")); }},
      {"exchange_supabase", "POST", "/api/auth/device/exchange-supabase", false,
       R"({"supabase_access_token":"sat","device_id":"dev-1","device_label":"Linux agent","client_version":"0.1.0"})",
       R"({"access_token":"at","expires_in":1,"team_id":"t","team_slug":"s","team_name":"n"})", Form::StatusDecode,
       [](const ApiClient& api) {
         // The accepted answer here leaves out refresh_token, whereas the login row gives it as
         // null; both have to decode.
         return outcome(api.exchange_supabase(ExchangeSupabaseRequest{"sat", "dev-1", "Linux agent", "0.1.0"}));
       }},
      {"refresh_session", "POST", "/api/auth/device/refresh", false, R"({"refresh_token":"rt","device_id":"dev-1"})",
       R"({"access_token":"at","expires_in":60})", Form::Refresh,
       [](const ApiClient& api) { return outcome(api.refresh_session("rt", "dev-1")); }},
      {"heartbeat", "POST", "/api/agent/heartbeat", true,
       R"({"team_id":"t","idle_seconds":3,"session_active_seconds":40,"session_idle_seconds":0,"interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide","connection_state":"connected","client_version":"0.1.0","force_broadcast":true})",
       R"({"ok":true})", Form::StatusOnly,
       [](const ApiClient& api) {
         // Zero counters are set on purpose: the expected body contains them, so a zero must be
         // written out and not dropped as if it were unset.
         Heartbeat hb{.team_id = "t",
                      .idle_seconds = 3,
                      .session_active_seconds = 40,
                      .session_idle_seconds = 0,
                      .interval_active_seconds = 20,
                      .interval_idle_seconds = 0,
                      .window_category = "ide",
                      .connection_state = "connected",
                      .client_version = "0.1.0",
                      .force_broadcast = true};
         return outcome(api.heartbeat("tok", hb));
       }},
      {"upload_audit_summary", "POST", "/api/agent/audit-summary", true,
       R"({"team_id":"t","period_start":"2026-12-16T05:00:00Z","summaries":[{"event_type":"heartbeat_sent","event_count":180}]})",
       "", Form::StatusOnly,
       [](const ApiClient& api) {
         // The nested braces fill a list with one summary, which the expected body shows as a
         // one-element array under "summaries".
         return outcome(api.upload_audit_summary(
             "tok", AuditUpload{"t", "2026-12-16T05:00:00Z", {AuditSummary{"heartbeat_sent", 180}}}));
       }},
      {"bootstrap", "GET", "/api/agent/bootstrap?teamId=team+%C3%A9%2F1%26x%3Dy", true, "", R"({"tasks":[]})",
       Form::OwnTest, [](const ApiClient& api) { return outcome(api.bootstrap("tok", "team é/1&x=y")); }},
      {"realtime_token", "GET", "/api/agent/realtime-token", true, "", R"({"token":"rt","expires_at":-5})",
       Form::OwnTest, [](const ApiClient& api) { return outcome(api.realtime_token("tok")); }},
      {"set_locale", "PATCH", "/api/agent/me", true, R"({"locale":"pt-BR"})", "", Form::StatusOnly,
       [](const ApiClient& api) { return outcome(api.set_locale("tok", "pt-BR")); }},
      {"select_task", "POST", "/api/tasks/select", true,
       R"({"teamId":"t","externalTaskId":"x1","clientEventId":"ddev-1-000","clientId":"desktop:dev-1"})",
       R"({"ok":true,"idempotent":false})", Form::StatusDecode,
       [](const ApiClient& api) {
         return outcome(api.select_task("tok", SelectTaskRequest{"t", "x1", "ddev-1-000", "desktop:dev-1"}));
       }},
      {"clear_task", "POST", "/api/tasks/clear", true,
       R"({"teamId":"t","clientEventId":"e","reason":"manual_clear","clientId":"desktop:d","stopTransition":"To Do"})",
       "", Form::StatusOnly,
       [](const ApiClient& api) {
         return outcome(api.clear_task("tok", ClearTaskRequest{"t", "e", "manual_clear", "desktop:d", "To Do"}));
       }},
      {"resume_task", "POST", "/api/tasks/resume", true, R"({"teamId":"t","keep":true})", "", Form::StatusOnly,
       [](const ApiClient& api) { return outcome(api.resume_task("tok", ResumeTaskRequest{"t", true})); }},
      {"unpause_task", "POST", "/api/tasks/unpause", true, R"({"teamId":"t"})", R"({"ok":true,"was_paused":true})",
       Form::StatusDecode,
       [](const ApiClient& api) { return outcome(api.unpause_task("tok", UnpauseTaskRequest{"t"})); }},
      {"create_manual_task", "POST", "/api/tasks/manual", true, R"({"teamId":"t","title":"Write docs"})",
       R"({"task":)" + kTask + "}", Form::StatusDecode,
       [](const ApiClient& api) {
         return outcome(api.create_manual_task("tok", CreateManualTaskRequest{"t", "Write docs"}));
       }},
      {"import_task", "POST", "/api/tasks/import", true,
       R"({"teamId":"t","provider":"jira","externalId":"10001","title":"Fix","assign":false})",
       R"({"task":)" + kTask + "}", Form::OwnTest,
       [](const ApiClient& api) {
         // The assign field is not set here, yet the expected body has "assign":false, so its
         // default must be written out too.
         ImportTaskRequest req{.teamId = "t", .provider = "jira", .externalId = "10001", .title = "Fix"};
         return outcome(api.import_task("tok", req));
       }},
      {"search_tasks", "GET", "/api/tasks/search?teamId=t&q=fix+login+*-._%7E%2B%25", true, "",
       R"({"tasks":[]})", Form::OwnTest,
       [](const ApiClient& api) { return outcome(api.search_tasks("tok", "t", "fix login *-._~+%")); }},
      {"suggested_tasks", "GET", "/api/tasks/suggested?teamId=t", true, "", R"({"tasks":[]})", Form::OwnTest,
       [](const ApiClient& api) { return outcome(api.suggested_tasks("tok", "t")); }},
      {"get_standup", "GET", "/api/standups?teamId=t", true, "", R"({"day":"2026-12-16","suggestion":"s"})",
       Form::OwnTest, [](const ApiClient& api) { return outcome(api.get_standup("tok", "t")); }},
      {"save_standup", "PUT", "/api/standups", true, R"({"teamId":"t","yesterday":"y","today":"","blockers":"b"})",
       "", Form::StatusOnly,
       [](const ApiClient& api) {
         // The empty second text must still be sent as "today":"" rather than left out.
         return outcome(api.save_standup("tok", SaveStandupRequest{"t", "y", "", "b"}));
       }},
      {"transition_config", "GET", "/api/integrations/auto-transition?teamId=t", true, "", "{}",
       Form::StatusDecode, [](const ApiClient& api) { return outcome(api.transition_config("tok", "t")); }},
  };
}

// Moving the kept rows is fine because the loop runs over a temporary table that belongs to this
// call alone and lives until the loop ends.
std::vector<Op> operations_where(std::function<bool(const Op&)> keep) {
  std::vector<Op> out;
  for (auto& op : operations())
    if (keep(op)) out.push_back(std::move(op));
  return out;
}

// True for the 13 operations that parse a successful answer: 6 StatusDecode, 6 OwnTest and the
// refresh.
bool decodes(const Op& op) { return op.form != Form::StatusOnly; }

// A base URL on which nothing listens: a server's, after it has stopped.
std::string dead_base() {
  // The returned string is built before this local server is destroyed, so the caller gets an
  // address whose port has just been closed and connections to it are refused.
  HttpServer gone;
  return gone.base_url();
}

// The test framework constructs a new fixture for each test, so recorded requests, queued replies
// and connection counts start from nothing every time.
class ApiTest : public ::testing::Test {
 protected:
  // Must stay declared before the client, because members are initialized in declaration order and
  // the client needs this server's address.
  HttpServer server;
  ApiClient api = *ApiClient::create(server.base_url());
};

}  // namespace

TEST_F(ApiTest, EveryOperationSendsItsMethodUrlHeadersAndBody) {
  auto ops = operations();
  // Guards against a row being lost or added unnoticed; the loop alone would pass with a shorter
  // table.
  ASSERT_EQ(ops.size(), 20u);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE(op.name);
    // The reply is queued before the call because the call blocks until it has been answered.
    server.enqueue(op.ok_body.empty() ? HttpReply::empty(204) : HttpReply::json(200, op.ok_body));
    auto err = op.call(api);
    EXPECT_FALSE(err) << err->debug();
    // Each row sends one request, so after row i the server should have seen i + 1 of them. An
    // operation that sent two would shift the later rows onto the wrong request.
    auto req = server.wait_for_request(i + 1);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, op.method);
    EXPECT_EQ(req->target, op.target);
    EXPECT_EQ(req->header("user-agent"), "corvane-agent/0.1");
    // Reading a header by name does not reveal duplicates, so the number of values is checked
    // separately.
    EXPECT_EQ(req->header_values("user-agent").size(), 1u);
    if (op.bearer) {
      EXPECT_EQ(req->header_values("authorization"), std::vector<std::string>{"Bearer tok"});
    } else {
      EXPECT_FALSE(req->header("authorization"));
    }
    if (op.body.empty()) {
      // A request without a body must not announce a content type. In the table this concerns
      // exactly the GET rows.
      EXPECT_FALSE(req->header("content-type"));
    } else {
      EXPECT_EQ(req->header("content-type"), "application/json");
    }
    EXPECT_EQ(req->body, op.body);
  }
}

TEST_F(ApiTest, StatusCheckFailuresNameStatusAndUrl) {
  struct Row {
    int status;
    std::string prefix;
  };
  // Statuses 4xx read "client error" and 5xx "server error". The last row shows that a code
  // without a known phrase still gets a text, with a placeholder where the phrase would be.
  const std::vector<Row> rows = {
      {404, "HTTP status client error (404 Not Found) for url ("},
      {409, "HTTP status client error (409 Conflict) for url ("},
      {418, "HTTP status client error (418 I'm a teapot) for url ("},
      {500, "HTTP status server error (500 Internal Server Error) for url ("},
      {599, "HTTP status server error (599 <unknown status code>) for url ("},
  };
  // These two forms share the same status check and therefore the same failure text, 7 + 6 = 13
  // operations. The others word their failures themselves.
  auto ops = operations_where([](const Op& op) { return op.form == Form::StatusOnly || op.form == Form::StatusDecode; });
  ASSERT_EQ(ops.size(), 13u);
  for (const Op& op : ops) {
    for (const Row& row : rows) {
      SCOPED_TRACE(op.name + " " + std::to_string(row.status));
      // The body carries a readable message that appears nowhere in the expected text, which shows
      // that this check reports only status and URL.
      server.enqueue(HttpReply::json(row.status, R"({"error":{"message":"nope"}})"));
      auto err = op.call(api);
      ASSERT_TRUE(err);
      // For the heartbeat and 404 this gives "HTTP status client error (404 Not Found) for url ("
      // plus the base, "/api/agent/heartbeat" and the closing parenthesis.
      EXPECT_EQ(err->display(), row.prefix + server.base_url() + op.target + ")");
    }
  }
}

TEST_F(ApiTest, AnswersThatAreNotReadPassEveryStatusBelow400) {
  auto ops = operations_where([](const Op& op) { return op.form == Form::StatusOnly; });
  for (const Op& op : ops) {
    // 399 is the last value before the client errors. 600 passes as well: what fails is the 4xx
    // and 5xx classes, not every number from 400 upwards.
    for (int status : {200, 202, 204, 304, 399, 600}) {
      SCOPED_TRACE(op.name + " " + std::to_string(status));
      // The text is not valid JSON, so any attempt to decode it would turn the expected success
      // into an error.
      server.enqueue(HttpReply::text(status, "not json at all"));
      auto err = op.call(api);
      EXPECT_FALSE(err) << err->debug();
    }
  }
}

TEST_F(ApiTest, OwnTestsFailOutside2xxWithTheirOwnTexts) {
  struct Row {
    std::string op;
    HttpReply reply;
    std::string expected;  // "{url}" stands for the request URL
  };
  // 200 two-byte letters followed by 100 single-byte ones: 300 characters but 500 bytes. Cutting
  // by bytes and cutting by characters therefore give different results, and the cut mark must
  // report 500.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += i < 200 ? "é" : "x";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "é";
  // A body of megabytes never goes whole into an error text: each carries its
  // first 200 characters and a mark that the rest was cut.
  const std::string huge(10u << 20, 'z');
  // The number in the mark is the full size of the original body in bytes, 10 × 1048576 =
  // 10485760, not the part that was removed.
  const std::string cut = std::string(200, 'z') + "… [cut, 10485760 bytes]";
  // 3000 characters lie above the larger limit of 1000 that applies to a message taken from the
  // error object, so this one is cut as well.
  const std::string message = R"({"error":{"message":")" + std::string(3000, 'm') + R"("}})";
  // bootstrap adds the URL to its text, while realtime_token and get_standup give status and body
  // only. The two lookups leave out the body, which goes to the log instead. import_task shows
  // error.message when that is a string and otherwise the raw body, so a message of 42 or a plain
  // "error" string yields the whole JSON. A byte that is not UTF-8 becomes the replacement
  // character.
  const std::vector<Row> rows = {
      {"bootstrap", HttpReply::text(500, "oops"), "bootstrap 500 Internal Server Error {url}: oops"},
      {"bootstrap", HttpReply::empty(304), "bootstrap 304 Not Modified {url}: "},
      {"bootstrap", HttpReply::json(401, R"({"error":{"code":"x"}})"),
       R"(bootstrap 401 Unauthorized {url}: {"error":{"code":"x"}})"},
      {"realtime_token", HttpReply::empty(503), "realtime_token 503 Service Unavailable: "},
      {"realtime_token", HttpReply::text(302, "moved"), "realtime_token 302 Found: moved"},
      {"realtime_token", HttpReply::text(599, "odd"), "realtime_token 599 <unknown status code>: odd"},
      {"get_standup", HttpReply::text(404, "x"), "get_standup 404 Not Found: x"},
      {"get_standup", HttpReply::text(503, ""), "get_standup 503 Service Unavailable: "},
      {"get_standup", HttpReply::empty(304), "get_standup 304 Not Modified: "},
      {"search_tasks", HttpReply::text(502, "upstream down"), "search_tasks: 502 Bad Gateway"},
      {"search_tasks", HttpReply::empty(304), "search_tasks: 304 Not Modified"},
      {"suggested_tasks", HttpReply::text(404, "no"), "suggested_tasks: 404 Not Found"},
      {"suggested_tasks", HttpReply::text(451, ""), "suggested_tasks: 451 Unavailable For Legal Reasons"},
      {"import_task", HttpReply::json(422, R"({"error":{"message":"Issue is archived","code":"archived"}})"),
       "Issue is archived"},
      {"import_task", HttpReply::json(400, R"({"error":{"message":)" + std::string("\"") + long_body + "\"}}"),
       long_body},
      {"import_task", HttpReply::text(500, long_body), first_200 + "… [cut, 500 bytes]"},
      {"import_task", HttpReply::json(500, R"({"error":{"message":42}})"), R"({"error":{"message":42}})"},
      {"import_task", HttpReply::json(500, R"({"error":"plain"})"), R"({"error":"plain"})"},
      {"import_task", HttpReply::empty(500), ""},
      {"import_task", HttpReply::text(500, "bad \xFF byte"), "bad \xEF\xBF\xBD byte"},
      {"import_task", HttpReply::empty(304), ""},
      {"bootstrap", HttpReply::text(500, huge), "bootstrap 500 Internal Server Error {url}: " + cut},
      {"realtime_token", HttpReply::text(502, huge), "realtime_token 502 Bad Gateway: " + cut},
      {"get_standup", HttpReply::text(503, huge), "get_standup 503 Service Unavailable: " + cut},
      {"refresh_session", HttpReply::text(500, huge), "refresh 500 Internal Server Error: " + cut},
      {"refresh_session", HttpReply::text(409, huge), "refresh 409 (unexpected code): " + cut},
      {"refresh_session", HttpReply::text(401, huge), "<unauthorized> " + cut},
      {"import_task", HttpReply::text(500, huge), cut},
      // A message written for the user keeps more, but not megabytes of it.
      {"import_task", HttpReply::json(422, message), std::string(1000, 'm') + "… [cut, 3000 bytes]"},
      // Characters, not bytes: no character is cut in half.
      {"get_standup", HttpReply::text(500, std::string(300, 'x') + "\xC3\xA9"),
       "get_standup 500 Internal Server Error: " + std::string(200, 'x') + "… [cut, 302 bytes]"},
      {"get_standup", HttpReply::text(500, std::string(199, 'x') + "\xC3\xA9"),
       "get_standup 500 Internal Server Error: " + std::string(199, 'x') + "\xC3\xA9"},
  };
  auto ops = operations();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op + " " + std::to_string(row.reply.status));
    // The search result is dereferenced directly, so the name in each row has to match one in the
    // operations table exactly.
    const Op& op = *std::find_if(ops.begin(), ops.end(), [&](const Op& o) { return o.name == row.op; });
    server.enqueue(row.reply);
    auto err = op.call(api);
    ASSERT_TRUE(err);
    std::string expected = row.expected;
    // The server's port is known only at run time, so the rows hold a placeholder of five
    // characters, which is the length replaced here.
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, server.base_url() + op.target);
    EXPECT_EQ(err->display(), expected);
  }
}

TEST_F(ApiTest, LookupFailuresLogAWarningWithStatusAndTheBodysStart) {
  std::vector<corvane::testing::LogCapture::Event> seen;
  std::string body(5000, 'b');
  {
    // The inner block limits how long logs are captured. Events are copied out before it closes,
    // so the assertions afterwards do not depend on the capture object.
    corvane::testing::LogCapture log("warn");
    server.enqueue(HttpReply::text(502, body));
    server.enqueue(HttpReply::text(404, "gone"));
    // Replies are consumed in the order they were queued, so this call gets the 502 and the next
    // one the 404.
    EXPECT_FALSE(api.search_tasks("tok", "t", "q"));
    EXPECT_FALSE(api.suggested_tasks("tok", "t"));
    // A failure in any other form logs nothing.
    server.enqueue(HttpReply::text(500, "quiet"));
    EXPECT_FALSE(api.bootstrap("tok", "t"));
    seen = log.events();
  }

  // Three calls failed but only the two lookups may log, so the bootstrap failure must not show up
  // as a third event.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "search_tasks failed");
  ASSERT_EQ(seen[0].fields.size(), 2u);
  // Fields are checked by position: status comes first, then body. Their values are compared as
  // text, even the numeric status.
  EXPECT_EQ(seen[0].fields[0].name, "status");
  EXPECT_EQ(seen[0].fields[0].value, "502");
  EXPECT_EQ(seen[0].fields[1].name, "body");
  // The log uses the same limit as the error texts: 200 characters, then the mark with the full
  // size of 5000 bytes.
  EXPECT_EQ(seen[0].fields[1].value, std::string(200, 'b') + "… [cut, 5000 bytes]");
  EXPECT_EQ(seen[1].message, "suggested_tasks failed");
  ASSERT_EQ(seen[1].fields.size(), 2u);
  EXPECT_EQ(seen[1].fields[0].value, "404");
  EXPECT_EQ(seen[1].fields[1].value, "gone");
}

TEST_F(ApiTest, Unreadable2xxAnswersFailWithTheDecodeErrorAndKeepTheReaderMessageAsCause) {
  struct Row {
    std::string body;
    std::string cause_part;  // empty: any reader message
  };
  // Four ways to be unreadable: nothing at all, no JSON, a complete JSON value with text after it,
  // and valid JSON of the wrong type. Only for the last is the wording of the cause pinned down,
  // because the others depend on where the reader gives up.
  const std::vector<Row> rows = {
      {"", ""},
      {"not json", ""},
      {"[1,2,3,4,5,6,7,8,9,10,11,12] x", ""},
      {R"("just a string")", "invalid type"},
  };
  auto ops = operations_where(decodes);
  ASSERT_EQ(ops.size(), 13u);
  for (const Op& op : ops) {
    for (const Row& row : rows) {
      SCOPED_TRACE(op.name + " <" + row.body + ">");
      server.enqueue(HttpReply::json(200, row.body));
      auto err = op.call(api);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->display(), "error decoding response body");
      auto chain = err->chain();
      // The first entry of the chain is the error itself, so a cause exists only when there are at
      // least two. This must be asserted before the second entry is read.
      ASSERT_GE(chain.size(), 2u);
      EXPECT_FALSE(chain[1].empty());
      if (!row.cause_part.empty()) {
        EXPECT_TRUE(err->chain_contains(row.cause_part)) << err->debug();
      }
    }
  }
  // Status-check-and-decode operations also decode 304's empty body.
  for (const Op& op : operations_where([](const Op& o) { return o.form == Form::StatusDecode; })) {
    // 304 is below 400 and so passes the status check, after which the empty body fails to decode.
    // The same reply is a success for StatusOnly operations and a status failure for OwnTest ones.
    SCOPED_TRACE(op.name + " 304");
    server.enqueue(HttpReply::empty(304));
    auto err = op.call(api);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->display(), "error decoding response body");
  }
}

TEST_F(ApiTest, ABodyCutShortFailsDecodingButNotAnAnswerThatIsNotRead) {
  HttpReply cut = HttpReply::json(200, R"({"tasks":[)");
  // Only 10 bytes of body follow although 500 are announced, so the client sees the transfer end
  // early.
  cut.headers.emplace_back("Content-Length", "500");
  // Closing the connection is what ends the transfer; on a connection kept open the client would
  // go on waiting for the remaining 490 bytes.
  cut.headers.emplace_back("Connection", "close");
  server.enqueue(cut);
  auto boot = api.bootstrap("tok", "t");
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().display(), "error decoding response body");

  server.enqueue(cut);
  // The same broken answer counts as success here, because the 200 has already decided the result
  // and the body does not matter.
  auto beat = api.heartbeat("tok", corvane::Heartbeat{.team_id = "t"});
  EXPECT_TRUE(beat) << beat.error().debug();

  // An own test reads an unreadable body as empty.
  HttpReply cut_error = cut;
  // With a failing status the report is about that status: the broken transfer leaves the text
  // after the colon empty and does not replace the error with a decode failure.
  cut_error.status = 500;
  server.enqueue(cut_error);
  auto standup = api.get_standup("tok", "t");
  ASSERT_FALSE(standup);
  EXPECT_EQ(standup.error().display(), "get_standup 500 Internal Server Error: ");
}

TEST_F(ApiTest, RefreshOutcomeFollowsStatusAndErrorCode) {
  // One value per alternative of the refresh variant, chosen so that the switch below can check
  // both the type and the content.
  enum class Case { Success, Unauthorized, Conflict, Other };
  struct Row {
    HttpReply reply;
    Case expected;
    std::string text;  // body for Unauthorized/Conflict, display text for Other
  };
  const std::string conflict = R"({"error":{"code":"rotation_conflict","message":"m"}})";
  // 401 means Unauthorized whatever the body, even an empty one. 409 counts as a conflict only
  // when error.code is exactly "rotation_conflict"; other letter case, a number or plain text
  // falls through to Other. Bodies are handed on unchanged, including trailing blanks. A 200 that
  // lacks access_token is a decode error inside Other, not a success.
  const std::vector<Row> rows = {
      {HttpReply::json(200, R"({"access_token":"a","expires_in":5,"refresh_token":"r2"})"), Case::Success, ""},
      {HttpReply::json(401, R"({"error":"invalid"})"), Case::Unauthorized, R"({"error":"invalid"})"},
      {HttpReply::empty(401), Case::Unauthorized, ""},
      {HttpReply::json(409, conflict), Case::Conflict, conflict},
      {HttpReply::json(409, conflict + " \n"), Case::Conflict, conflict + " \n"},
      {HttpReply::json(409, R"({"error":{"code":"Rotation_Conflict"}})"), Case::Other,
       R"(refresh 409 (unexpected code): {"error":{"code":"Rotation_Conflict"}})"},
      {HttpReply::json(409, R"({"error":{"code":17}})"), Case::Other,
       R"(refresh 409 (unexpected code): {"error":{"code":17}})"},
      {HttpReply::text(409, "busy"), Case::Other, "refresh 409 (unexpected code): busy"},
      {HttpReply::text(500, "boom"), Case::Other, "refresh 500 Internal Server Error: boom"},
      {HttpReply::text(403, "no"), Case::Other, "refresh 403 Forbidden: no"},
      {HttpReply::empty(304), Case::Other, "refresh 304 Not Modified: "},
      {HttpReply::json(200, R"({"expires_in":5})"), Case::Other, "error decoding response body"},
      {HttpReply::empty(200), Case::Other, "error decoding response body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.reply.status) + " " + row.reply.body);
    server.enqueue(row.reply);
    RefreshOutcome out = api.refresh_session("rt", "dev");
    switch (row.expected) {
      case Case::Success: {
        auto* ok = std::get_if<corvane::RefreshResponse>(&out);
        // get_if returns null for any other alternative, and ASSERT then leaves the test before
        // the pointer is used. The other cases follow the same pattern.
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->access_token, "a");
        EXPECT_EQ(ok->expires_in, 5u);
        EXPECT_EQ(ok->refresh_token, "r2");
        break;
      }
      case Case::Unauthorized: {
        auto* u = std::get_if<corvane::refresh::Unauthorized>(&out);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->body, row.text);
        break;
      }
      case Case::Conflict: {
        auto* c = std::get_if<corvane::refresh::RotationConflict>(&out);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->body, row.text);
        break;
      }
      case Case::Other: {
        auto* o = std::get_if<corvane::refresh::Other>(&out);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->error.display(), row.text);
        break;
      }
    }
  }
}

TEST(ParseErrorCode, FindsOnlyAStringCodeInsideAnErrorObject) {
  struct Row {
    std::string body;
    std::optional<std::string> code;
  };
  // An empty code is still a code and must come back as an empty string, distinct from none.
  // Blanks and line ends around the object are accepted, other text after it is not, and the
  // object has to be the outermost value rather than an element of an array.
  const std::vector<Row> rows = {
      {R"({"error":{"code":"rotation_conflict"}})", "rotation_conflict"},
      {" {\"error\":{\"message\":\"m\",\"code\":\"x\"}}\r\n\t", "x"},
      {R"({"other":1,"error":{"code":""}})", ""},
      {R"({"error":{"code":"x"}} trailing)", std::nullopt},
      {R"({"error":{"code":17}})", std::nullopt},
      {R"({"error":{"code":null}})", std::nullopt},
      {R"({"error":{"message":"m"}})", std::nullopt},
      {R"({"error":"rotation_conflict"})", std::nullopt},
      {R"({"code":"rotation_conflict"})", std::nullopt},
      {R"([{"error":{"code":"x"}}])", std::nullopt},
      {"rotation_conflict", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(corvane::parse_error_code(row.body), row.code) << row.body;
}

TEST(StatusText, UsesStandardPhrasesNeverTheServers) {
  EXPECT_EQ(corvane::http::status_text(409), "409 Conflict");
  EXPECT_EQ(corvane::http::status_text(421), "421 Misdirected Request");
  // Only the phrases every client knows: a newer or rarer code has none.
  EXPECT_EQ(corvane::http::status_text(425), "425 <unknown status code>");
  EXPECT_EQ(corvane::http::status_text(103), "103 <unknown status code>");
  EXPECT_EQ(corvane::http::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(corvane::http::status_text(299), "299 <unknown status code>");

  HttpServer server;
  HttpReply reply = HttpReply::text(404, "x");
  // The server sends its own reason phrase, which must not reach the error text: the expected
  // message still says "404 Not Found".
  reply.reason = "Totally Missing";
  server.enqueue(reply);
  auto api = *ApiClient::create(server.base_url());
  auto err = api.heartbeat("tok", corvane::Heartbeat{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(),
            "HTTP status client error (404 Not Found) for url (" + server.base_url() + "/api/agent/heartbeat)");
}

TEST(FormEncode, KeepsOnlyUnreservedBytesAndTurnsBlanksIntoPlus) {
  EXPECT_EQ(corvane::form_encode("AZaz09*-._"), "AZaz09*-._");
  // Each blank becomes its own plus sign, so two in a row give "++" and are not merged.
  EXPECT_EQ(corvane::form_encode("a b  c"), "a+b++c");
  // The tilde is encoded although URLs allow it unescaped, and a literal plus must become %2B, or
  // it would be read back as a blank.
  EXPECT_EQ(corvane::form_encode("~+&=/?#%"), "%7E%2B%26%3D%2F%3F%23%25");
  // Encoding works byte by byte with upper-case hex digits: the accented letter is two bytes and
  // gives %C3%A9, and the lone \xff, which is not valid UTF-8, gives %FF instead of an error.
  EXPECT_EQ(corvane::form_encode("é\x01\xff"), "%C3%A9%01%FF");
  EXPECT_EQ(corvane::form_encode(""), "");
}

TEST(ApiTransport, RefusedConnectionFailsEveryOperationWithTheSendError) {
  std::string base = dead_base();
  auto api = *ApiClient::create(base);
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    auto err = op.call(api);
    ASSERT_TRUE(err);
    // Transport failures read the same for all forms, refresh included, and name the full URL with
    // its query.
    EXPECT_EQ(err->display(), "error sending request for url (" + base + op.target + ")");
    EXPECT_GE(err->chain().size(), 2u);  // curl's own reason as the cause
  }
}

TEST_F(ApiTest, AServerThatDoesNotAnswerInTimeFailsWithTheSendError) {
  HttpReply late = HttpReply::json(200, "{}");
  // Longer than the client's 10-second limit, so the limit has to expire before any answer
  // arrives.
  late.delay = std::chrono::seconds(15);  // cut short when the server stops
  server.enqueue(late);
  auto start = std::chrono::steady_clock::now();
  auto err = api.heartbeat("tok", corvane::Heartbeat{.team_id = "t"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "error sending request for url (" + server.base_url() + "/api/agent/heartbeat)");
  // It is the 10-second limit that ended it, not the server.
  EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
  // The upper bound stays below the 15-second delay, so a client that simply waited for the reply
  // would fail here. The slack on both sides allows for timer inaccuracy and slow machines.
  EXPECT_LT(elapsed, std::chrono::milliseconds(12000));
}

TEST_F(ApiTest, TheTimeLimitCoversEveryRedirectOfAnExchange) {
  // Every hop answers after 3 seconds, well within 10, so a limit restarted for each request would
  // not expire. With one limit for the whole exchange, redirects arrive at about 3, 6 and 9
  // seconds and the fourth request is cut off at 10.
  server.set_handler([](const RecordedRequest& r) {
    HttpReply moved = HttpReply::empty(307);
    moved.headers.emplace_back("Location", r.path + "x");
    moved.delay = std::chrono::seconds(3);
    return moved;
  });
  auto start = std::chrono::steady_clock::now();
  auto err = api.heartbeat("tok", corvane::Heartbeat{.team_id = "t"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err);
  // Each redirect adds one "x" to the path, so three of them show that the error names the hop
  // that was pending when time ran out, not the first URL.
  EXPECT_TRUE(err.error().display().starts_with("error sending request for url (" + server.base_url() +
                                                "/api/agent/heartbeatxxx"))
      << err.error().display();
  EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(12000));
}

TEST_F(ApiTest, AConnectionClosedWithoutAnAnswerFailsWithTheSendError) {
  HttpReply drop;
  // The connection is accepted and then dropped, which must give the same text as a refused one.
  drop.close_without_answer = true;
  server.enqueue(drop);
  auto err = api.select_task("tok", corvane::SelectTaskRequest{"t", "x", "e", "c"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "error sending request for url (" + server.base_url() + "/api/tasks/select)");
}

TEST(ApiBase, TrailingSlashGivesADoubleSlashBeforeApi) {
  HttpServer server;
  auto api = *ApiClient::create(server.base_url() + "/");
  // The base is stored exactly as given. Since paths are appended to it with their own leading
  // slash, the double slash reaches the server and also shows in the failure text.
  EXPECT_EQ(api.base, server.base_url() + "/");
  server.enqueue(HttpReply::empty(204));
  EXPECT_TRUE(api.heartbeat("tok", corvane::Heartbeat{}));
  server.enqueue(HttpReply::text(500, "x"));
  auto boot = api.bootstrap("tok", "t");
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().display(),
            "bootstrap 500 Internal Server Error " + server.base_url() + "//api/agent/bootstrap?teamId=t: x");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//api/agent/heartbeat");
  EXPECT_EQ(reqs[1].target, "//api/agent/bootstrap?teamId=t");
}

TEST(ApiBase, FailureTextsShowTheUrlAsAParserPrintsIt) {
  HttpServer server;
  // The last colon in the base URL precedes the port, so everything after it is the port number.
  std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
  // Scheme in upper case, a dot segment: the text names the URL in its usual form.
  auto api = *ApiClient::create("HTTP://127.0.0.1:" + port + "/x/..");
  server.enqueue(HttpReply::text(404, "x"));
  auto beat = api.heartbeat("tok", corvane::Heartbeat{});
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().display(),
            "HTTP status client error (404 Not Found) for url (http://127.0.0.1:" + port + "/api/agent/heartbeat)");
  server.enqueue(HttpReply::text(500, "oops"));
  // The blank in the team id checks that the shown URL keeps the query as it was encoded, "t+1".
  auto boot = api.bootstrap("tok", "t 1");
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().display(), "bootstrap 500 Internal Server Error http://127.0.0.1:" + port +
                                        "/api/agent/bootstrap?teamId=t+1: oops");

  // Host in lower case and the default port left out, also when nothing answered.
  auto unreachable = *ApiClient::create("http://LOCALHOST.INVALID:80");
  // The .invalid domain is reserved and does not resolve, so the failure comes before any
  // connection and the text still has to be in normalized form.
  auto sent = unreachable.heartbeat("tok", corvane::Heartbeat{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "error sending request for url (http://localhost.invalid/api/agent/heartbeat)");
}

// The shown URL is kept between requests of one thread: each request must
// still name its own, whatever was sent before it.
TEST(ApiBase, EachRequestOfAThreadNamesItsOwnUrl) {
  auto first = *ApiClient::create("http://ONE.invalid");
  auto second = *ApiClient::create("http://two.invalid:8080/");
  auto unusable = *ApiClient::create("not a url");
  struct Step {
    const ApiClient* api;
    std::string text;
  };
  // The order matters: a repeat, a change of client, a base that yields no URL at all, and then
  // the first client again. A URL left over from an earlier step would show up as the wrong text,
  // above all in the "builder error" steps, which must name none.
  const Step steps[] = {
      {&first, "error sending request for url (http://one.invalid/api/agent/heartbeat)"},
      {&first, "error sending request for url (http://one.invalid/api/agent/heartbeat)"},
      {&second, "error sending request for url (http://two.invalid:8080//api/agent/heartbeat)"},
      {&unusable, "builder error"},
      {&unusable, "builder error"},
      {&first, "error sending request for url (http://one.invalid/api/agent/heartbeat)"},
  };
  for (const Step& step : steps) {
    auto sent = step.api->heartbeat("tok", corvane::Heartbeat{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), step.text);
  }
}

TEST(ApiBase, UnusableBaseFailsEveryRequestWithBuilderError) {
  struct Case {
    std::string base;
    std::string shown;  // the URL the text names; empty when it names none
  };
  // The first five do not parse, so there is no URL to show. "localhost:8080" does parse, but with
  // "localhost" as its scheme, and "ftp" is not a web scheme. Those two errors name the URL, with
  // the host in lower case.
  const Case cases[] = {
      {"", ""},
      {"not a url", ""},
      {"example.com", ""},
      {"http://[::1", ""},
      {"://x", ""},
      // These parse as URLs, just not as web ones.
      {"ftp://Example.com", "ftp://example.com"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto api = ApiClient::create(c.base);
    ASSERT_TRUE(api) << "the build itself does not look at the base";
    EXPECT_EQ(api->base, c.base);
    for (const Op& op : operations()) {
      SCOPED_TRACE(op.name);
      auto err = op.call(*api);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->display(), c.shown.empty() ? "builder error" : "builder error for url (" + c.shown + op.target + ")");
    }
  }
}

TEST_F(ApiTest, ATokenThatCannotBeAHeaderIsRefusedBeforeSending) {
  // A line break would end the header and start another, and a NUL cannot be part of one. The last
  // token needs an explicit length of 3, because a plain C string would stop at the NUL.
  for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("a\0b", 3)}) {
    auto err = api.heartbeat(token, corvane::Heartbeat{});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "builder error");
  }
  // The error alone would not show that nothing went out, so the server's own count has to be
  // zero.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  server.set_handler([](const RecordedRequest&) { return HttpReply::json(200, R"({"ok":true})"); });
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so requests never overlap and a single
    // connection is enough. A client that kept connections per thread would open a new one every
    // time.
    std::thread t([&] { EXPECT_TRUE(api.heartbeat("tok", corvane::Heartbeat{})); });
    t.join();
  }
  auto copy = api;  // copies share the one client
  EXPECT_TRUE(copy.clear_task("tok", corvane::ClearTaskRequest{}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(ApiTest, ConcurrentCallersAllGetTheirOwnAnswers) {
  server.set_handler([](const RecordedRequest& r) {
    // The request's query comes back as the day, so each caller can tell whether the answer it
    // received belongs to its own request.
    HttpReply reply = HttpReply::json(200, R"({"day":")" + r.query + R"(","suggestion":"s"})");
    // The pause keeps several requests in flight at once; with immediate answers the threads might
    // hardly overlap.
    reply.delay = std::chrono::milliseconds(20);
    return reply;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads are running;
    // the rest is shared by reference until the joins below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // Thread 3 in round 2 asks for "t3-2". Both letters and hyphen pass through the query
        // encoding unchanged, so the echoed text can be compared directly.
        std::string team = std::to_string(i).insert(0, 1, 't') + "-" + std::to_string(k);
        auto s = api.get_standup("tok", team);
        if (s && s->day == "teamId=" + team) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 5 calls each. Failures and mixed-up answers both lower the count, which is read
  // only after all threads have been joined.
  EXPECT_EQ(good.load(), 40);
}

TEST_F(ApiTest, RedirectsWithinTheOriginAreFollowedAndFailuresNameWhereTheAnswerCameFrom) {
  server.set_handler([this](const RecordedRequest& r) {
    if (r.path == "/api/agent/bootstrap") {
      HttpReply moved = HttpReply::empty(307);
      moved.headers.emplace_back("Location", server.base_url() + "/v2/bootstrap?teamId=t");
      return moved;
    }
    return HttpReply::text(503, "later");
  });
  auto boot = api.bootstrap("tok", "t");
  ASSERT_FALSE(boot);
  // The URL is the one that finally answered, after the redirect, not the one the operation asked
  // for.
  EXPECT_EQ(boot.error().display(),
            "bootstrap 503 Service Unavailable " + server.base_url() + "/v2/bootstrap?teamId=t: later");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v2/bootstrap?teamId=t");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");  // same origin

  // How the next hop asks, by the redirect's status: 307 and 308 repeat the
  // request, 303 (and 301 or 302 after a POST) fetch with GET and no body.
  struct Case {
    int status;
    const char* method;  // of the second request
    bool body;
  };
  // clear_task starts as a POST, which is what makes 301 and 302 switch to GET here.
  const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server per case gives each one its own request list, so the redirected request is
    // always at index 1.
    HttpServer hop([status = c.status](const RecordedRequest& r) {
      if (r.path != "/api/tasks/clear") return HttpReply::json(200, "{}");
      HttpReply moved = HttpReply::empty(status);
      moved.headers.emplace_back("Location", "/v2/clear");  // relative to the request
      return moved;
    });
    auto hop_api = *ApiClient::create(hop.base_url());
    EXPECT_FALSE(outcome(hop_api.clear_task("tok", corvane::ClearTaskRequest{.teamId = "t"})));
    auto seen = hop.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v2/clear");
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body ? seen[0].body : "");
    // When the body is dropped, its content type has to go with it.
    EXPECT_EQ(seen[1].header("content-type").has_value(), c.body);
    EXPECT_EQ(seen[1].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[1].connection, seen[0].connection);  // the same connection
  }

  // A loop within the origin ends after ten redirects with the send error.
  server.set_handler([](const RecordedRequest& r) {
    HttpReply moved = HttpReply::empty(302);
    moved.headers.emplace_back("Location", r.path + "x");
    return moved;
  });
  // A queued reply is used before the installed handler: this 302 without a Location answers the
  // next request alone and passes as a status below 400. The call after it meets the looping
  // handler.
  server.enqueue(HttpReply::empty(302));  // no Location: the answer itself
  EXPECT_FALSE(outcome(api.heartbeat("tok", corvane::Heartbeat{})));
  const std::size_t before = server.request_count();
  auto loop = api.heartbeat("tok", corvane::Heartbeat{});
  ASSERT_FALSE(loop);
  // The original request plus ten followed redirects. The eleventh redirect is received but not
  // followed, so the URL in the error ends in ten "x".
  EXPECT_EQ(server.request_count() - before, 11u);
  EXPECT_EQ(loop.error().display(),
            "error sending request for url (" + server.base_url() + "/api/agent/heartbeat" + std::string(10, 'x') + ")");
  EXPECT_TRUE(loop.error().chain_contains("Maximum (10) redirects followed")) << loop.error().debug();
}

// Every request carries a credential (the password, the refresh token, the
// bearer token): a redirect to another scheme, port or host is not followed,
// and the other place receives nothing at all, not even a connection.
TEST_F(ApiTest, RedirectsToAnotherOriginAreRefusedAndTheTargetReceivesNothing) {
  HttpServer other_port;
  // The same port on another loopback address: only the host differs.
  HttpServer other_host({}, "127.0.0.2", server.port());
  const std::string own_port = std::to_string(server.port());
  struct Target {
    const char* name;
    std::string base;    // where the Location points
    std::string origin;  // as the error names it
  };
  // Each target differs from the server in just one part of its origin. Names are compared as
  // written, so "localhost" counts as another host although it usually leads to the same machine.
  const Target targets[] = {
      {"another port", other_port.base_url(), other_port.base_url()},
      {"another host", other_host.base_url(), "http://127.0.0.2:" + own_port},
      {"another scheme", "https://127.0.0.1:" + own_port, "https://127.0.0.1:" + own_port},
      {"another host by name", "http://localhost:" + own_port, "http://localhost:" + own_port},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const Target& target : targets) {
      for (const Op& op : operations()) {
        SCOPED_TRACE(std::to_string(status) + " to " + target.name + ": " + op.name);
        // The handler refers to the current loop variables, so it is installed again for each call
        // and replaced before those variables change.
        server.set_handler([&](const RecordedRequest& r) {
          HttpReply moved = HttpReply::empty(status);
          moved.headers.emplace_back("Location", target.base + r.target);
          return moved;
        });
        const std::size_t before = server.request_count();
        auto err = op.call(api);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->display(), "redirect to another origin refused (" + corvane::http::status_text(status) + " to " +
                                      target.origin + ") for url (" + server.base_url() + op.target + ")");
        // The refusal still records the exchange that caused it: an answer did arrive, with the
        // redirect's own status, which keeps it apart from a transport failure.
        ASSERT_NE(err->exchange_in_chain(), nullptr);
        EXPECT_EQ(err->exchange_in_chain()->status, status);
        EXPECT_FALSE(err->exchange_in_chain()->no_answer);
        // The last two targets use this server's own port, so the separate servers cannot notice a
        // followed redirect there; a second request counted here would.
        EXPECT_EQ(server.request_count() - before, 1u);
      }
    }
  }
  // Checked after all 5 × 4 × 20 calls. Counting connections is stricter than counting requests,
  // since it also catches a connection opened and then abandoned.
  EXPECT_EQ(other_port.connection_count(), 0);
  EXPECT_EQ(other_host.connection_count(), 0);

  // After a redirect within the origin, the next one to elsewhere is refused
  // just the same, naming the hop it came from.
  server.set_handler([&](const RecordedRequest& r) {
    HttpReply moved = HttpReply::empty(308);
    // The first hop stays within the origin and is followed; the second points elsewhere. The
    // error then names /v2/login as the URL and only the origin of the target, without its "/x"
    // path.
    moved.headers.emplace_back("Location", r.path == "/api/auth/device/login" ? "/v2/login" : other_host.base_url() + "/x");
    return moved;
  });
  auto login = api.login(corvane::LoginRequest{"a@b.c", "secret-password", "dev-1", "l", "0.1.0"});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(), "redirect to another origin refused (308 Permanent Redirect to http://127.0.0.2:" +
                                         own_port + ") for url (" + server.base_url() + "/v2/login)");
  EXPECT_EQ(other_host.connection_count(), 0);
  EXPECT_EQ(other_port.connection_count(), 0);
}
