// Team data, standup, locale and realtime commands as the pages call them,
// against a real local backend.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "state.hpp"
#include "support/agent.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::testing::Agent;
using corvane::testing::EnvVar;
using corvane::testing::HttpReply;

namespace {

// Takes the time from the agent's own clock, not the system's, so an expiry built from it is
// measured on the clock the tests advance. The cast drops fractions, as `expires_at` is in whole
// seconds.
std::int64_t unix_now(Agent& a) {
  return std::chrono::duration_cast<std::chrono::seconds>(a.clock->wall_now().time_since_epoch()).count();
}

// Builds the body the fake server sends. The token goes in unescaped, so it must not contain a
// quote or a backslash.
std::string realtime_reply(std::string_view token, std::int64_t expires_at) {
  return R"({"token":")" + std::string(token) + R"(","expires_at":)" + std::to_string(expires_at) + "}";
}

// Builds the whole text a successful `get_realtime_bootstrap` must return. It is compared as a
// string, so the key order counts, and the URL and key match only while a `Supabase` object is in
// scope.
std::string realtime_answer(std::string_view token, std::int64_t expires_at) {
  return R"(ok {"supabase_url":"https://rt.example","supabase_anon_key":"anon-1","token":")" + std::string(token) +
         R"(","expires_at":)" + std::to_string(expires_at) + "}";
}

std::size_t realtime_requests(Agent& a) {
  std::size_t n = 0;
  // Adds a bool per request, 1 for a matching path. The count covers the agent's whole life, so
  // later checks in a test include the earlier calls.
  for (const auto& r : a.requests()) n += r.path == "/api/agent/realtime-token";
  return n;
}

// The pages' service settings, fixed for the realtime answers.
struct Supabase {
  // Tests declare this object before their `Agent`, so the agent is destroyed first and both
  // settings last as long as it does.
  EnvVar url{"CORVANE_SUPABASE_URL", "https://rt.example"};
  EnvVar key{"CORVANE_SUPABASE_ANON_KEY", "anon-1"};
};

}  // namespace

// ---------------------------------------------------------------------------
// Team data, standups, transitions, locale

TEST(TeamDataCommands, EachSendsItsOneRequestAndAnswersTheRecordOrItsOwnFailureForm) {
  // Routes are set by the bare path, while a recorded target also carries the query. The `team-1`
  // in the targets is the team that `pair()` gives the agent.
  const char* bootstrap_path = "/api/agent/bootstrap";
  const char* bootstrap_target = "GET /api/agent/bootstrap?teamId=team-1";
  const char* standup_target = "GET /api/standups?teamId=team-1";
  const char* transition_target = "GET /api/integrations/auto-transition?teamId=team-1";
  struct Case {
    const char* name;
    const char* payload;
    const char* path;
    HttpReply reply;
    const char* request;  // method and target
    const char* body;     // request body
    const char* want;     // BASE stands for the server's URL
  };
  // Absent optional fields are filled in: `{"tasks":[]}` comes back with null user, role and team
  // and zero activity, whereas `{}` fails because `tasks` is required. Failures have three forms:
  // an operation name with status, URL and body (bootstrap), the same without the URL (standup),
  // and the generic HTTP status text. A 304 passes for `save_standup`, which needs no body, but
  // fails for `fetch_transition_config`, whose empty body cannot be decoded.
  const std::vector<Case> cases = {
      {"fetch_bootstrap", "{}", bootstrap_path, HttpReply::json(200, R"({"tasks":[]})"), bootstrap_target, "",
       R"(ok {"user":null,"role":null,"team":null,"tasks":[],"current":null,"team_snapshot":[],)"
       R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"},
      {"fetch_bootstrap", "{}", bootstrap_path, HttpReply::text(503, "down"), bootstrap_target, "",
       "err bootstrap 503 Service Unavailable BASE/api/agent/bootstrap?teamId=team-1: down"},
      {"fetch_bootstrap", "{}", bootstrap_path, HttpReply::json(200, "{}"), bootstrap_target, "",
       "err error decoding response body"},
      {"current_status", "{}", bootstrap_path,
       HttpReply::json(200, R"({"tasks":[],"current":{"provider":"jira","external_id":"1","title":"Fix",)"
                            R"("selected_at":"2024-05-01T09:00:00Z","active_seconds":30}})"),
       bootstrap_target, "",
       R"(ok {"active_seconds":30,"away_since":null,"external_id":"1","external_key":null,"idle_seconds":0,)"
       R"("paused_at":null,"provider":"jira","selected_at":"2024-05-01T09:00:00Z","title":"Fix","url":null})"},
      {"current_status", "{}", bootstrap_path, HttpReply::json(200, R"({"tasks":[],"current":null})"),
       bootstrap_target, "", "ok null"},
      {"current_status", "{}", bootstrap_path, HttpReply::json(200, R"({"tasks":[]})"), bootstrap_target, "",
       "ok null"},
      {"current_status", "{}", bootstrap_path, HttpReply::text(404, "no team"), bootstrap_target, "",
       "err bootstrap 404 Not Found BASE/api/agent/bootstrap?teamId=team-1: no team"},
      {"fetch_standup", "{}", "/api/standups",
       HttpReply::json(200, R"({"day":"2024-05-01","saved":null,"suggestion":"Fixed login"})"), standup_target, "",
       R"(ok {"day":"2024-05-01","saved":null,"suggestion":"Fixed login"})"},
      {"fetch_standup", "{}", "/api/standups",
       HttpReply::json(200, R"({"suggestion":"s","day":"d","saved":{"yesterday":"a","today":"b","blockers":""}})"),
       standup_target, "", R"(ok {"day":"d","saved":{"yesterday":"a","today":"b","blockers":""},"suggestion":"s"})"},
      {"fetch_standup", "{}", "/api/standups", HttpReply::text(404, "x"), standup_target, "",
       "err get_standup 404 Not Found: x"},
      {"fetch_standup", "{}", "/api/standups", HttpReply::empty(503), standup_target, "",
       "err get_standup 503 Service Unavailable: "},
      {"fetch_standup", "{}", "/api/standups", HttpReply::json(200, R"({"saved":null,"suggestion":"s"})"),
       standup_target, "", "err error decoding response body"},
      {"save_standup", R"({"yesterday":"","today":"","blockers":""})", "/api/standups", HttpReply::json(200, "{}"),
       "PUT /api/standups", R"({"teamId":"team-1","yesterday":"","today":"","blockers":""})", "ok null"},
      {"save_standup", R"({"yesterday":" a ","today":"b","blockers":"c"})", "/api/standups", HttpReply::empty(204),
       "PUT /api/standups", R"({"teamId":"team-1","yesterday":" a ","today":"b","blockers":"c"})", "ok null"},
      {"save_standup", R"({"yesterday":"a","today":"b","blockers":"c"})", "/api/standups", HttpReply::empty(304),
       "PUT /api/standups", R"({"teamId":"team-1","yesterday":"a","today":"b","blockers":"c"})", "ok null"},
      {"save_standup", R"({"yesterday":"a","today":"b","blockers":"c"})", "/api/standups",
       HttpReply::json(409, "{}"), "PUT /api/standups",
       R"({"teamId":"team-1","yesterday":"a","today":"b","blockers":"c"})",
       "err HTTP status client error (409 Conflict) for url (BASE/api/standups)"},
      {"fetch_transition_config", "{}", "/api/integrations/auto-transition",
       HttpReply::json(200, R"({"jira":{"onStart":"In Progress"},"currentPrevStatus":"To Do"})"), transition_target,
       "",
       R"(ok {"jira":{"onStart":"In Progress","onStop":null,"onDone":null},"linear":null,)"
       R"("currentPrevStatus":"To Do"})"},
      {"fetch_transition_config", "{}", "/api/integrations/auto-transition", HttpReply::empty(304),
       transition_target, "", "err error decoding response body"},
      {"fetch_transition_config", "{}", "/api/integrations/auto-transition", HttpReply::json(500, "{}"),
       transition_target, "",
       "err HTTP status server error (500 Internal Server Error) for url (BASE/api/integrations/auto-transition?"
       "teamId=team-1)"},
      {"set_locale", R"({"locale":"xx-YY "})", "/api/agent/me", HttpReply::empty(204), "PATCH /api/agent/me",
       R"({"locale":"xx-YY "})", "ok null"},
      {"set_locale", R"({"locale":"pt-BR"})", "/api/agent/me", HttpReply::json(422, "{}"), "PATCH /api/agent/me",
       R"({"locale":"pt-BR"})",
       "err HTTP status client error (422 Unprocessable Entity) for url (BASE/api/agent/me)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload + " -> " + std::to_string(c.reply.status));
    // A new agent for each case keeps the request list and the audit log free of what earlier
    // cases did, which the exact count below needs.
    Agent a;
    a.pair();
    a.route(c.path, c.reply);
    // The server's address differs from run to run, so `with_base` puts the real one in place of
    // BASE before the texts are compared.
    EXPECT_EQ(a.command(c.name, c.payload), a.with_base(c.want));
    auto reqs = a.requests();
    // Stops the test when the count is off, because the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.request);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
    EXPECT_EQ(reqs[0].body, c.body);
    // Neither the successful nor the failing cases may leave an audit entry.
    EXPECT_TRUE(a.audit_kinds().empty());
  }
}

TEST(TeamDataCommands, ABootstrapChangesNothingInTheAgent) {
  Agent a;
  a.pair();
  // Every value here differs from the agent's own state: another team, 500 active seconds on a
  // task and 900 for the day. Had the agent adopted any of them, a check below would show it.
  a.route("/api/agent/bootstrap",
          HttpReply::json(200, R"({"user":{"id":"u","display_name":"Ann","email":"a@example.com","locale":"pt-BR"},)"
                               R"("team":{"id":"team-other","name":"Other","slug":"other"},"tasks":[],)"
                               R"("current":{"provider":"jira","external_id":"1","active_seconds":500},)"
                               R"("activity_today":{"active_seconds":900,"idle_seconds":100}})"));
  ASSERT_EQ(a.command("fetch_bootstrap").substr(0, 3), "ok ");
  EXPECT_EQ(a.state->device.lock()->team_id, "team-1");
  EXPECT_TRUE(a.online());
  // The guard is held to the end of the test, so the three counter checks read one consistent
  // state.
  auto counters = a.state->activity.lock();
  EXPECT_EQ(counters->today_active_seconds, 0u);
  EXPECT_EQ(counters->task_active_seconds, 0u);
  EXPECT_FALSE(counters->task_present);
  // Nothing was changed, so nothing may have been saved either: the state file must not even
  // exist.
  EXPECT_FALSE(fs::exists(a.home.data_dir() / "state.json"));
}

TEST(TeamDataCommands, TheProfileScopedCommandsWorkWithoutATeam) {
  Supabase env;
  Agent a;
  a.pair();
  // Leaves the agent signed in but without a team. The lock is a temporary that ends with this
  // statement, so the commands below can take it again.
  a.state->device.lock()->team_id.reset();
  const std::int64_t expires = unix_now(a) + 600;
  a.route("/api/agent/me", HttpReply::empty(204));
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
  EXPECT_EQ(a.command("set_locale", R"({"locale":"pt-BR"})"), "ok null");
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  // Also fixes the order, which the two checks below rely on when they take index 1 for the token
  // request.
  EXPECT_EQ(a.calls(), (std::vector<std::string>{"PATCH /api/agent/me", "GET /api/agent/realtime-token"}));
  EXPECT_EQ(a.requests()[1].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(a.requests()[1].body, "");
}

// ---------------------------------------------------------------------------
// Realtime bootstrap and its token cache

TEST(RealtimeBootstrap, ReusesTheTokenUntilItHasAMinuteLeftAndDerivesTheExpiryFromTheCache) {
  Supabase env;
  Agent a;
  a.pair();
  // 600 seconds of life with a limit of 60 gives a reuse window of 540 seconds. The steps below
  // stop at 539 and then at 540.
  const std::int64_t expires = unix_now(a) + 600;
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  // The next token is already on offer while the old one should still be reused, so a needless
  // fetch would show up as `rt-2` as well as in the request count.
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-2", expires + 600)));

  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  a.clock->advance(539s);  // 61 s left
  // The clock has moved, yet the same `expires` is expected: the time left in the cache shrank by
  // 539 seconds while the time now grew by as much.
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  EXPECT_EQ(realtime_requests(a), 1u);

  a.clock->advance(1s);  // exactly 60 s left: no longer handed out
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-2", expires + 600));
  EXPECT_EQ(realtime_requests(a), 2u);
}

TEST(RealtimeBootstrap, ATokenWithAMinuteOrLessToLiveIsAnsweredAsSentAndFetchedAgainNextTime) {
  struct Case {
    const char* name;
    bool relative;        // `expires_at` counts from now
    std::int64_t expires; // seconds
    bool reused_at_once;
  };
  // The limit is strict. With 61 seconds left the token is kept for 61 and reused; with 60 it is
  // kept for 60, which is not more than a minute, so the next call fetches. Shorter or past lives
  // are raised to 60 and behave the same way.
  const Case cases[] = {
      {"61 s ahead", true, 61, true},
      {"60 s ahead", true, 60, false},
      {"30 s ahead", true, 30, false},
      {"already past", true, -5, false},
      {"before the epoch", false, -5, false},
      // The difference to now lies below the 64-bit range: it must stay a
      // past expiry, not wrap around into a token kept for ever.
      {"the least 64-bit value", false, std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supabase env;
    Agent a;
    a.pair();
    const std::int64_t expires = c.relative ? unix_now(a) + c.expires : c.expires;
    a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
    // The first answer repeats the server's expiry unchanged, even a past or negative one. Only
    // answers from the cache work it out again.
    EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
    {
      // Kept for the larger of its remaining life and a minute.
      auto cache = a.state->realtime_cache.lock();
      // For an absolute expiry the expected life is written as 0 rather than computed, since
      // subtracting the time now from the least 64-bit value would overflow in the test itself.
      // For example, -5 gives max(-5, 60) = 60. The exact comparison needs the clock to stand
      // still since the call.
      EXPECT_EQ(cache->valid_until, a.clock->now() + std::chrono::seconds(std::max<std::int64_t>(
                                                          c.relative ? c.expires : 0, 60)));
    }
    // Runs after the guard above is released, because the command works on the same cache. Its
    // answer is not needed, only whether it caused a second request.
    a.command("get_realtime_bootstrap");
    EXPECT_EQ(realtime_requests(a), c.reused_at_once ? 1u : 2u);
  }
}

TEST(RealtimeBootstrap, AnExpiryBeyondTheMonotonicClockKeepsTheTokenWithoutOverflowing) {
  Supabase env;
  Agent a;
  a.pair();
  const std::int64_t far = std::numeric_limits<std::int64_t>::max();
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", far)));
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", far));
  // The sum of now and the remaining life does not fit, so it is capped at the latest instant
  // instead of wrapping into the past.
  EXPECT_EQ(a.state->realtime_cache.lock()->valid_until, corvane::rt::MonoInstant::max());

  a.clock->advance(24h);
  // Capping loses the original expiry, so the cached answer can no longer be `far`. It becomes the
  // time now plus the whole seconds left until the latest instant.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(corvane::rt::MonoInstant::max() - a.clock->now());
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", unix_now(a) + left.count()));
  EXPECT_EQ(realtime_requests(a), 1u);
}

TEST(RealtimeBootstrap, AFailedRefreshAnswersItsTextAndLeavesTheCacheAsItWas) {
  Supabase env;
  Agent a;
  a.pair();
  const std::int64_t expires = unix_now(a) + 600;
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
  ASSERT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  // 600 - 545 leaves 55 seconds: the token has not expired, but it is under the one-minute limit,
  // so each call from here on tries to refresh.
  a.clock->advance(545s);  // no longer reusable
  // Copies the cache out under a temporary lock, which is released before the next command runs.
  corvane::AccessTokenCache before = *a.state->realtime_cache.lock();

  struct Case {
    HttpReply reply;
    const char* want;
  };
  // The last reply has status 200 but a number as its token, so the failure happens in decoding,
  // after the request has succeeded. That too must not touch the cache.
  const Case cases[] = {
      {HttpReply::empty(503), "err realtime_token 503 Service Unavailable: "},
      {HttpReply::text(404, "no such route"), "err realtime_token 404 Not Found: no such route"},
      {HttpReply::json(200, R"({"token":5,"expires_at":1})"), "err error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    a.route("/api/agent/realtime-token", c.reply);
    EXPECT_EQ(a.command("get_realtime_bootstrap"), c.want);
    // Taken inside the loop body, so the guard is gone before the next round's command needs the
    // cache.
    auto cache = a.state->realtime_cache.lock();
    EXPECT_EQ(cache->cached_token, before.cached_token);
    EXPECT_EQ(cache->valid_until, before.valid_until);
  }
  // The stale token is not handed out again: the next call refreshes.
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-2", unix_now(a) + 600)));
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-2", unix_now(a) + 600));
  // One first fetch, three failed refreshes and this successful one make five: a failure is
  // neither remembered nor retried within the same call.
  EXPECT_EQ(realtime_requests(a), 5u);
}

TEST(RealtimeBootstrap, OverlappingCallsWaitForOneRefreshAndShareItsToken) {
  Supabase env;
  Agent a;
  a.pair();
  const std::int64_t expires = unix_now(a) + 600;
  HttpReply slow = HttpReply::json(200, realtime_reply("rt-1", expires));
  // Holds the first refresh open long enough for the other calls to arrive while it is still
  // running. Without the delay they could find a filled cache and prove nothing about waiting.
  slow.delay = 300ms;
  a.route("/api/agent/realtime-token", slow);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&a] { return a.command("get_realtime_bootstrap"); }));
  // All four must get the same token and expiry, whichever of them made the request. `get` also
  // waits, so every call is over before the count below.
  for (auto& f : calls) EXPECT_EQ(f.get(), realtime_answer("rt-1", expires));
  EXPECT_EQ(realtime_requests(a), 1u);
}

TEST(RealtimeBootstrap, TheServiceSettingsAreReadAtEveryCallEvenForACachedToken) {
  Supabase env;
  Agent a;
  a.pair();
  const std::int64_t expires = unix_now(a) + 600;
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
  ASSERT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));
  // Declared after `env`, so it is destroyed first and the settings are undone in reverse order.
  EnvVar other("CORVANE_SUPABASE_URL", "https://other.example");
  // The new URL appears beside the old token `rt-1`, so the settings are not stored with the
  // cached token.
  EXPECT_EQ(a.command("get_realtime_bootstrap"),
            R"(ok {"supabase_url":"https://other.example","supabase_anon_key":"anon-1","token":"rt-1","expires_at":)" +
                std::to_string(expires) + "}");
  EXPECT_EQ(realtime_requests(a), 1u);
}

TEST(RealtimeBootstrap, ATokenNeverOutlivesTheSessionItWasFetchedIn) {
  Supabase env;
  Agent a;
  a.pair();
  const std::int64_t expires = unix_now(a) + 600;
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-1", expires)));
  ASSERT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-1", expires));

  ASSERT_EQ(a.command("sign_out"), "ok null");
  // The route would still serve a token and the cached one had 600 seconds left, so this failure
  // comes from the missing session. The count below shows that no request was made.
  EXPECT_EQ(a.command("get_realtime_bootstrap"), "err not signed in");
  EXPECT_EQ(realtime_requests(a), 1u);

  // A token that some earlier session left in the cache does not survive a
  // completed sign-in either.
  {
    auto cache = a.state->realtime_cache.lock();
    cache->cached_token = "rt-stale";
    // An hour is far above the one-minute limit, so this token would be reused if the sign-in did
    // not clear the cache.
    cache->valid_until = a.clock->now() + 1h;
  }
  a.route("/api/auth/device/login",
          HttpReply::json(200, R"({"access_token":"acc-2","expires_in":3600,"refresh_token":"ref-2",)"
                               R"("team_id":"team-2","team_slug":"b","team_name":"B"})"));
  ASSERT_EQ(a.command("sign_in_with_password",
                      R"({"args":{"email":"bob@example.com","password":"pw","device_label":"laptop"}})")
                .substr(0, 3),
            "ok ");
  a.route("/api/agent/realtime-token", HttpReply::json(200, realtime_reply("rt-2", expires)));
  EXPECT_EQ(a.command("get_realtime_bootstrap"), realtime_answer("rt-2", expires));
  auto reqs = a.requests();
  EXPECT_EQ(reqs.back().path, "/api/agent/realtime-token");
  // The refresh must use the access token from the new sign-in, not `acc-1` from the session that
  // ended.
  EXPECT_EQ(reqs.back().header("authorization"), "Bearer acc-2");
}
