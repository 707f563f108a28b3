// The heartbeat loop: what each tick sends, how it counts active and idle
// time, its retry, the connection state, the wake-gap record, the forced beat,
// the activity commands and the hourly upload of the audit counts.

#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit_upload.hpp"
#include "auth.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
namespace audit_upload = corvane::audit_upload;
namespace heartbeat = corvane::heartbeat;
using corvane::testing::eventually;
using corvane::testing::HttpReply;
using corvane::testing::Agent;
using corvane::testing::AgentOptions;
using corvane::testing::LogCapture;
using Strings = std::vector<std::string>;

namespace {

// One of the agent's loops on a thread of the test's own. It ends before the
// agent and the log capture it writes into go away: the clock is stopped,
// which ends the loop at its next sleep, and the thread joined.
class RunningLoop {
 public:
  RunningLoop(const std::shared_ptr<corvane::AppState>& state, void (*loop)(std::shared_ptr<corvane::AppState>))
      : clock_(state->clock), thread_([state, loop] { loop(state); }) {}
  ~RunningLoop() {
    clock_->stop();
    thread_.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

 private:
  std::shared_ptr<corvane::rt::Clock> clock_;
  std::thread thread_;
};

// The backend takes whatever it is sent.
const AgentOptions kAcceptingBackend{.fallback = HttpReply::json(200, "{}")};

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kBeatPath = "/api/agent/heartbeat";
constexpr const char* kUploadPath = "/api/agent/audit-summary";

// One tick of the loop on a thread of its own, so the test can move the clock
// while it waits out its retry.
std::future<void> tick_async(Agent& a, heartbeat::LoopState& loop) {
  return std::async(std::launch::async, [&a, &loop] { heartbeat::run_tick(*a.state, loop); });
}

void run_tick(Agent& a) {
  heartbeat::LoopState loop;
  heartbeat::run_tick(*a.state, loop);
}

Strings beat_bodies(const Agent& a) {
  Strings out;
  for (auto& r : a.requests_to(kBeatPath)) out.push_back(r.body);
  return out;
}

std::string periodic_json(std::string_view fields_before_category, std::string_view tail) {
  return std::string(R"({"team_id":"team-1",)") + std::string(fields_before_category) + std::string(tail);
}

// ---------------------------------------------------------------------------
// What a periodic beat sends

TEST(PeriodicBeat, SendsTheSampledStateWithTheBearerToken) {
  Agent a{kAcceptingBackend};
  a.pair();
  a.app->set_idle_seconds(5);
  a.app->set_frontmost("Visual Studio Code");
  heartbeat::set_manual_status(*a.state, "away", "lunch");

  run_tick(a);

  auto beats = a.requests_to(kBeatPath);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].method, "POST");
  EXPECT_EQ(beats[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(beats[0].body,
            R"({"team_id":"team-1","idle_seconds":5,"session_active_seconds":20,"session_idle_seconds":0,)"
            R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide",)"
            R"("connection_state":"connected","client_version":"0.1.0","manual_status":"away","away_reason":"lunch"})");
  EXPECT_EQ(a.audit_kinds(), Strings{"heartbeat_sent"});
  EXPECT_TRUE(a.device().connected);
}

TEST(PeriodicBeat, SendsTheReasonOnlyWithAway) {
  struct Case {
    std::optional<std::string> status;
    std::optional<std::string> reason;
    std::string tail;
  };
  const Case cases[] = {
      {std::nullopt, "stale", R"("client_version":"0.1.0"})"},
      {"focus", "stale", R"("client_version":"0.1.0","manual_status":"focus"})"},
      {"away", std::nullopt, R"("client_version":"0.1.0","manual_status":"away"})"},
      {"away", "dentist", R"("client_version":"0.1.0","manual_status":"away","away_reason":"dentist"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Agent a{kAcceptingBackend};
    a.pair();
    {
      // Set directly: the record may hold a reason beside another status.
      auto d = a.state->device.lock();
      d->manual_status = c.status;
      d->away_reason = c.reason;
    }
    run_tick(a);
    auto bodies = beat_bodies(a);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], periodic_json(R"("idle_seconds":0,"session_active_seconds":20,"session_idle_seconds":0,)"
                                       R"("interval_active_seconds":20,"interval_idle_seconds":0,)"
                                       R"("window_category":"unknown","connection_state":"connected",)",
                                       c.tail));
  }
}

TEST(PeriodicBeat, NothingIsSentOrCountedWithoutTeamOrWhileOffline) {
  struct Case {
    const char* name;
    bool team;
    bool online;
  };
  for (const Case& c : {Case{"no team", false, true}, Case{"offline", true, false}}) {
    SCOPED_TRACE(c.name);
    Agent a{kAcceptingBackend};
    a.pair();
    {
      auto d = a.state->device.lock();
      if (!c.team) d->team_id.reset();
      d->online = c.online;
      d->connected = false;
    }
    run_tick(a);
    EXPECT_TRUE(a.server.requests().empty());
    EXPECT_EQ(a.activity().active_seconds, 0u);
    EXPECT_TRUE(a.audit_kinds().empty());
    // A tick without a team still counts as a good beat; an offline one is skipped.
    EXPECT_EQ(a.device().connected, !c.team);
  }
}

// ---------------------------------------------------------------------------
// Active and idle accounting

TEST(Accounting, IdleTimeDecidesTheClassOfTheInterval) {
  struct Case {
    std::optional<std::uint64_t> idle;
    bool task_present;
    std::uint32_t sent_idle;
    bool active;
  };
  const Case cases[] = {
      {0, false, 0, true},
      {59, true, 59, true},
      {60, true, 60, false},
      {61, false, 61, false},
      {std::nullopt, true, 0, true},  // unreadable idle time counts as 0
      {std::uint64_t{1} << 40, true, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "idle " << (c.idle ? std::to_string(*c.idle) : "none") << " task "
                                    << c.task_present);
    Agent a{kAcceptingBackend};
    a.pair();
    a.app->set_idle_seconds(c.idle);
    a.app->set_frontmost("Slack");
    {
      auto t = a.state->activity.lock();
      t->active_seconds = 100;
      t->idle_seconds = 200;
      t->today_active_seconds = 1000;
      t->today_idle_seconds = 2000;
      t->task_active_seconds = 10;
      t->task_idle_seconds = 30;
      t->task_present = c.task_present;
    }
    run_tick(a);

    auto t = a.activity();
    std::uint32_t da = c.active ? 20 : 0;
    std::uint32_t di = c.active ? 0 : 20;
    EXPECT_EQ(t.active_seconds, 100 + da);
    EXPECT_EQ(t.idle_seconds, 200 + di);
    EXPECT_EQ(t.today_active_seconds, 1000 + da);
    EXPECT_EQ(t.today_idle_seconds, 2000 + di);
    EXPECT_EQ(t.task_active_seconds, c.task_present ? 10 + da : 10);
    EXPECT_EQ(t.task_idle_seconds, c.task_present ? 30 + di : 30);

    auto bodies = beat_bodies(a);
    ASSERT_EQ(bodies.size(), 1u);
    // The session counters sent already hold this beat's interval.
    EXPECT_EQ(bodies[0], periodic_json("\"idle_seconds\":" + std::to_string(c.sent_idle) +
                                           ",\"session_active_seconds\":" + std::to_string(100 + da) +
                                           ",\"session_idle_seconds\":" + std::to_string(200 + di) +
                                           ",\"interval_active_seconds\":" + std::to_string(da) +
                                           ",\"interval_idle_seconds\":" + std::to_string(di) + ",",
                                       R"("window_category":"communication","connection_state":"connected",)"
                                       R"("client_version":"0.1.0"})"));
  }
}

TEST(Accounting, CountersStopAtTheTopOfTheirRange) {
  Agent a{kAcceptingBackend};
  a.pair();
  {
    auto t = a.state->activity.lock();
    t->active_seconds = kMax - 5;
    t->today_active_seconds = kMax;
    t->task_active_seconds = kMax - 19;
    t->task_present = true;
  }
  run_tick(a);
  auto t = a.activity();
  EXPECT_EQ(t.active_seconds, kMax);
  EXPECT_EQ(t.today_active_seconds, kMax);
  EXPECT_EQ(t.task_active_seconds, kMax);
  auto bodies = beat_bodies(a);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("session_active_seconds":4294967295,)"), std::string::npos) << bodies[0];
}

// ---------------------------------------------------------------------------
// Retry and the connection state

TEST(Retry, AFailedBeatIsRetriedTwoSecondsLaterAndTheTickCountsOnce) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.pair();
  a.app->set_idle_seconds(10);
  a.server.enqueue(HttpReply::text(500, "down"));

  heartbeat::LoopState loop;
  auto tick = tick_async(a, loop);
  ASSERT_TRUE(a.server.wait_for_request(1));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  a.clock->advance(1999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.server.request_count(), 1u) << "retried before 2 s had passed";
  a.clock->advance(1ms);
  tick.get();

  // The idle sample may differ on the retry; the interval stays the one counted.
  auto bodies = beat_bodies(a);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(bodies[1].find(R"("session_active_seconds":20,"session_idle_seconds":0,"interval_active_seconds":20,)"),
            std::string::npos)
      << bodies[1];
  EXPECT_EQ(a.activity().active_seconds, 20u);
  EXPECT_EQ(a.activity().today_active_seconds, 20u);
  EXPECT_TRUE(a.device().connected);
  EXPECT_EQ(a.audit_kinds(), Strings{"heartbeat_sent"});
  EXPECT_EQ(logs.messages("WARN"), Strings{"heartbeat failed"});
}

TEST(Retry, TwoFailuresRecordTheFailureAndTheNextBeatsSayReconnectingThenConnected) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.pair();
  a.server.enqueue(HttpReply::text(500, "down"));
  a.server.enqueue(HttpReply::text(503, "down"));

  heartbeat::LoopState loop;
  auto tick = tick_async(a, loop);
  ASSERT_TRUE(a.server.wait_for_request(1));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  a.clock->advance(2s);
  tick.get();
  EXPECT_FALSE(a.device().connected);
  EXPECT_EQ(a.audit_kinds(), Strings{"heartbeat_failed"});
  EXPECT_EQ(a.activity().active_seconds, 20u) << "a failed tick and its retry count one interval";
  EXPECT_EQ(logs.messages("WARN"), (Strings{"heartbeat failed", "heartbeat failed"}));

  a.clock->advance(20s);
  heartbeat::run_tick(*a.state, loop);
  EXPECT_TRUE(a.device().connected);
  a.clock->advance(20s);
  heartbeat::run_tick(*a.state, loop);

  auto bodies = beat_bodies(a);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[2].find(R"("session_active_seconds":40,)"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[2].find(R"("connection_state":"reconnecting")"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[3].find(R"("connection_state":"connected")"), std::string::npos) << bodies[3];
  EXPECT_EQ(a.audit_kinds(), (Strings{"heartbeat_failed", "heartbeat_sent", "heartbeat_sent"}));
}

TEST(Retry, NoRetryWhenTheUserWentOfflineDuringTheWait) {
  Agent a{kAcceptingBackend};
  a.pair();
  a.server.enqueue(HttpReply::text(500, "down"));

  heartbeat::LoopState loop;
  auto tick = tick_async(a, loop);
  ASSERT_TRUE(a.server.wait_for_request(1));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  EXPECT_FALSE(heartbeat::sync_online_silent(false, *a.state));
  a.clock->advance(2s);
  tick.get();

  EXPECT_EQ(a.requests_to(kBeatPath).size(), 1u);
  EXPECT_TRUE(a.audit_kinds().empty());
  EXPECT_TRUE(a.device().connected);
}

TEST(Retry, NoTokenFailsTheBeatWithoutCountingOrSending) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.state->device.lock()->team_id = "team-1";  // a team but no stored session

  heartbeat::LoopState loop;
  auto tick = tick_async(a, loop);
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  a.clock->advance(2s);
  tick.get();

  EXPECT_TRUE(a.server.requests().empty());
  EXPECT_EQ(a.activity().active_seconds, 0u);
  EXPECT_FALSE(a.device().connected);
  EXPECT_EQ(a.audit_kinds(), Strings{"heartbeat_failed"});
  EXPECT_EQ(logs.messages("WARN"), (Strings{"no access token", "no access token"}));
  auto line = logs.find("no access token");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("e=\"not signed in\""), std::string::npos) << *line;
}

TEST(Retry, ABeatThatCannotBeRecordedCountsAsFailed) {
  Agent a{kAcceptingBackend};
  a.pair();
  a.break_audit_log();

  heartbeat::LoopState loop;
  auto tick = tick_async(a, loop);
  ASSERT_TRUE(a.server.wait_for_request(1));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  a.clock->advance(2s);
  tick.get();

  // The backend took both, yet without the local record the tick failed.
  EXPECT_EQ(a.requests_to(kBeatPath).size(), 2u);
  EXPECT_FALSE(a.device().connected);
  EXPECT_EQ(a.activity().active_seconds, 20u);
}

// ---------------------------------------------------------------------------
// Wake from sleep

TEST(WakeGap, AGapOfMoreThanAMinuteBetweenTicksIsRecorded) {
  struct Case {
    std::chrono::seconds gap;
    Strings kinds;
  };
  const Case cases[] = {
      {20s, {}},
      {60s, {}},
      {61s, {"resume_after_gap:61s"}},
      {std::chrono::seconds(86400 * 3 + 7), {"resume_after_gap:259207s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    LogCapture logs;
    Agent a{kAcceptingBackend};  // offline and without a team: the gap is checked all the same
    a.state->device.lock()->online = false;
    heartbeat::LoopState loop;
    heartbeat::run_tick(*a.state, loop);
    a.clock->advance(c.gap + 999ms);  // the fraction is dropped
    heartbeat::run_tick(*a.state, loop);
    EXPECT_EQ(a.audit_kinds(), c.kinds);
    Strings info = logs.messages("INFO");
    if (c.kinds.empty()) {
      EXPECT_TRUE(info.empty());
    } else {
      EXPECT_EQ(info, Strings{"resume_after_gap: likely woke from sleep"});
      auto line = logs.find("likely woke");
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(" gap_secs=" + std::to_string(c.gap.count())), std::string::npos) << *line;
    }
    EXPECT_TRUE(a.server.requests().empty());
  }
}

TEST(WakeGap, AClockSetBackRecordsNothingAndBecomesTheNewReference) {
  Agent a{kAcceptingBackend};
  a.state->device.lock()->online = false;
  heartbeat::LoopState loop;
  loop.previous_tick = a.clock->wall_now() + std::chrono::hours(2);  // the wall clock went back 2 h
  heartbeat::run_tick(*a.state, loop);
  EXPECT_TRUE(a.audit_kinds().empty());
  EXPECT_EQ(loop.previous_tick, a.clock->wall_now());

  a.clock->advance(61s);
  heartbeat::run_tick(*a.state, loop);
  EXPECT_EQ(a.audit_kinds(), Strings{"resume_after_gap:61s"});
}

// ---------------------------------------------------------------------------
// The loop's schedule

TEST(Loop, BeatsAtOnceThenEveryTwentySeconds) {
  Agent a{kAcceptingBackend};
  a.pair();
  RunningLoop loop(a.state, heartbeat::heartbeat_loop);

  ASSERT_TRUE(eventually([&] { return a.requests_to(kBeatPath).size() == 1; }));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  a.clock->advance(19s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.requests_to(kBeatPath).size(), 1u);
  a.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kBeatPath).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return a.audit_kinds().size() == 2 && a.clock->sleepers() == 1; }));

  // A long stall gives one beat, not a burst of the missed ones.
  a.clock->advance(200s);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kBeatPath).size() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.requests_to(kBeatPath).size(), 3u);
  EXPECT_EQ(a.activity().active_seconds, 60u);
  // The stall was also a wake-up; the loop then waits 20 s from the late tick.
  ASSERT_TRUE(eventually([&] { return a.clock->sleepers() == 1; }));
  EXPECT_EQ(a.audit_kinds(), (Strings{"heartbeat_sent", "heartbeat_sent", "resume_after_gap:200s", "heartbeat_sent"}));
  a.clock->advance(20s);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kBeatPath).size() == 4; }));
}

// ---------------------------------------------------------------------------
// The forced beat

TEST(ForcedBeat, SendsCurrentCountersWithForceBroadcastOnlineOrNot) {
  Agent a{kAcceptingBackend};
  a.pair();
  a.app->set_idle_seconds(300);
  a.app->set_frontmost("zoom.us");
  heartbeat::set_manual_status(*a.state, "meeting", "ignored");
  {
    auto d = a.state->device.lock();
    d->online = false;
    d->connected = false;
  }
  {
    auto t = a.state->activity.lock();
    t->active_seconds = 40;
    t->idle_seconds = 60;
  }
  EXPECT_EQ(a.command("force_presence_beat"), "ok null");

  auto bodies = beat_bodies(a);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"team_id":"team-1","idle_seconds":300,"session_active_seconds":40,"session_idle_seconds":60,)"
            R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"meeting",)"
            R"("connection_state":"connected","client_version":"0.1.0","manual_status":"meeting",)"
            R"("force_broadcast":true})");
  EXPECT_EQ(a.activity().active_seconds, 40u);
  EXPECT_FALSE(a.device().connected);
  EXPECT_TRUE(a.audit_kinds().empty());
}

TEST(ForcedBeat, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    bool signed_in;
    bool team;
    Strings warnings;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no team", true, false, {}, 0},
      {"no token", false, true, {"send_presence_beat: no access token"}, 0},
      {"backend error", true, true, {"send_presence_beat: one-shot heartbeat failed"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Agent a{kAcceptingBackend};
    if (c.signed_in) a.pair();
    if (c.team)
      a.state->device.lock()->team_id = "team-1";
    else
      a.state->device.lock()->team_id.reset();
    a.server.enqueue(HttpReply::text(500, "down"));
    EXPECT_EQ(a.command("force_presence_beat"), "ok null");
    EXPECT_EQ(logs.messages("WARN"), c.warnings);
    EXPECT_EQ(a.server.request_count(), c.requests);
    EXPECT_TRUE(a.audit_kinds().empty());
  }
}

// ---------------------------------------------------------------------------
// Activity commands

TEST(ActivityCommands, SessionActivityRightAfterStartIsAllZero) {
  Agent a{kAcceptingBackend};
  EXPECT_EQ(a.command("session_activity"),
            R"(ok {"active_seconds":0,"idle_seconds":0,"today_active_seconds":0,"today_idle_seconds":0,)"
            R"("task_active_seconds":0,"task_idle_seconds":0,"task_present":false})");
}

TEST(ActivityCommands, SyncActivityReseedsTodayAndTheTask) {
  struct Case {
    const char* args;
    const char* snapshot;
  };
  const Case cases[] = {
      {R"({"todayActive":100,"todayIdle":50,"taskActive":30,"taskIdle":10})",
       R"({"active_seconds":7,"idle_seconds":9,"today_active_seconds":100,"today_idle_seconds":50,)"
       R"("task_active_seconds":30,"task_idle_seconds":10,"task_present":true})"},
      {R"({"todayActive":4294967295,"todayIdle":0,"taskActive":30,"taskIdle":null})",
       R"({"active_seconds":7,"idle_seconds":9,"today_active_seconds":4294967295,"today_idle_seconds":0,)"
       R"("task_active_seconds":0,"task_idle_seconds":0,"task_present":false})"},
      {R"({"todayActive":1,"todayIdle":2})",
       R"({"active_seconds":7,"idle_seconds":9,"today_active_seconds":1,"today_idle_seconds":2,)"
       R"("task_active_seconds":0,"task_idle_seconds":0,"task_present":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Agent a{kAcceptingBackend};
    {
      auto t = a.state->activity.lock();
      t->active_seconds = 7;
      t->idle_seconds = 9;
      t->task_active_seconds = 99;
      t->task_idle_seconds = 99;
      t->task_present = true;
    }
    EXPECT_EQ(a.command("sync_activity", c.args), "ok null");
    EXPECT_EQ(a.command("session_activity"), std::string("ok ") + c.snapshot);
  }
}

TEST(ActivityCommands, RefusesValuesThatAreNotUnsigned32BitIntegers) {
  const char* bad[] = {
      R"({"todayIdle":0})",
      R"({"todayActive":-1,"todayIdle":0})",
      R"({"todayActive":1.5,"todayIdle":0})",
      R"({"todayActive":4294967296,"todayIdle":0})",
      R"({"todayActive":"1","todayIdle":0})",
  };
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    Agent a{kAcceptingBackend};
    std::string answer = a.command("sync_activity", args);
    EXPECT_EQ(answer.rfind("err invalid args `todayActive` for command `sync_activity`", 0), 0u) << answer;
    EXPECT_EQ(a.activity().today_active_seconds, 0u);
  }
  Agent a{kAcceptingBackend};
  std::string answer = a.command("sync_activity", R"({"todayActive":1,"todayIdle":2,"taskActive":-3})");
  EXPECT_EQ(answer.rfind("err invalid args `taskActive`", 0), 0u) << answer;
}

// ---------------------------------------------------------------------------
// Hourly upload of the audit counts

void insert_events(Agent& a, std::string_view kind, std::string_view at, int count) {
  std::string sql;
  for (int i = 0; i < count; ++i)
    sql += "INSERT INTO events(event_type, created_at) VALUES('" + std::string(kind) + "','" + std::string(at) +
           "');";
  a.audit_sql(sql);
}

TEST(AuditUpload, SendsEachKindPerHourWithoutTheHours) {
  Agent a{kAcceptingBackend};
  a.pair();
  insert_events(a, "heartbeat_sent", "2024-05-01 09:12:00", 180);
  insert_events(a, "heartbeat_sent", "2024-05-01 10:59:59", 180);

  ASSERT_TRUE(audit_upload::flush_audit(*a.state));
  auto ups = a.requests_to(kUploadPath);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].method, "POST");
  EXPECT_EQ(ups[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(ups[0].body,
            R"({"team_id":"team-1","period_start":"2024-05-01T10:00:00Z","summaries":[)"
            R"({"event_type":"heartbeat_sent","event_count":180},{"event_type":"heartbeat_sent","event_count":180}]})");
}

TEST(AuditUpload, SendsTheFirstFiftyGroupsAndTheNewestHour) {
  Agent a{kAcceptingBackend};
  a.pair();
  std::string sql;
  for (int h = 0; h < 120; ++h) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-%02d %02d:30:00", 1 + h / 24, h % 24);
    sql += "INSERT INTO events(event_type, created_at) VALUES('k" + std::to_string(h) + "','" + at + "');";
  }
  a.audit_sql(sql);
  ASSERT_TRUE(audit_upload::flush_audit(*a.state));
  auto ups = a.requests_to(kUploadPath);
  ASSERT_EQ(ups.size(), 1u);
  auto body = corvane::json::parse(ups[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("period_start")->string, "2024-05-05T23:00:00Z");
  const auto& summaries = body->find("summaries")->items;
  ASSERT_EQ(summaries.size(), 50u);
  EXPECT_EQ(summaries.front().find("event_type")->string, "k119");
  EXPECT_EQ(summaries.back().find("event_type")->string, "k70");
}

TEST(AuditUpload, PeriodStartIsTheGreatestHourOfAllRows) {
  std::vector<corvane::HourlySummaryRow> rows;
  for (int i = 0; i < 60; ++i) rows.push_back({"k", "2024-05-01T09:00:00Z", 1});
  rows.push_back({"late", "2024-05-01T11:00:00Z", 2});  // row 61: beyond the summaries, still the period
  auto up = audit_upload::build_audit_upload("t", rows);
  EXPECT_EQ(up.period_start, "2024-05-01T11:00:00Z");
  EXPECT_EQ(up.summaries.size(), 50u);
}

TEST(AuditUpload, KindsAreCutToSixtyFourBytesOnACharacterBoundary) {
  const std::string a63(63, 'a');
  struct Case {
    std::string kind;
    std::string sent;
  };
  const Case cases[] = {
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(70, 'x'), std::string(64, 'x')},
      {a63 + "\xc3\xa9" + "zz", a63},                 // é straddles bytes 64 and 65
      {a63 + "b\xc3\xa9", a63 + "b"},                 // é starts at byte 65
      {std::string(62, 'a') + "\xe2\x82\xac" + "z", std::string(62, 'a')},  // € over bytes 63-65
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Agent a{kAcceptingBackend};
    a.pair();
    a.audit_sql("INSERT INTO events(event_type) VALUES('" + c.kind + "');");
    ASSERT_TRUE(audit_upload::flush_audit(*a.state));
    auto ups = a.requests_to(kUploadPath);
    ASSERT_EQ(ups.size(), 1u);
    auto body = corvane::json::parse(ups[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find("summaries")->items.at(0).find("event_type")->string, c.sent);
  }
}

TEST(AuditUpload, NothingIsReadOrSentWithoutATeamOrWithoutRows) {
  {
    // No team: the broken log is never read, and no token is asked for.
    Agent a{kAcceptingBackend};
    a.break_audit_log();
    EXPECT_TRUE(audit_upload::flush_audit(*a.state));
    EXPECT_TRUE(a.server.requests().empty());
  }
  {
    // Rows but no session: the token step is reached and fails.
    Agent a{kAcceptingBackend};
    a.state->device.lock()->team_id = "team-1";
    a.audit_sql("INSERT INTO events(event_type) VALUES('x');");
    auto r = audit_upload::flush_audit(*a.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not signed in");
  }
  {
    // Empty log with the same missing session: no token asked for, nothing sent.
    Agent a{kAcceptingBackend};
    a.state->device.lock()->team_id = "team-1";
    EXPECT_TRUE(audit_upload::flush_audit(*a.state));
    EXPECT_TRUE(a.server.requests().empty());
  }
  {
    Agent a{kAcceptingBackend};
    a.pair();
    a.break_audit_log();
    EXPECT_FALSE(audit_upload::flush_audit(*a.state));
    EXPECT_TRUE(a.server.requests().empty());
  }
}

TEST(AuditUpload, HourlyLoopUploadsAtOnceLogsFailuresAndResendsAnHourLater) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.pair();
  insert_events(a, "heartbeat_sent", "2024-05-01 10:00:00", 3);
  a.server.enqueue(HttpReply::text(500, "down"));
  RunningLoop loop(a.state, audit_upload::audit_flush_loop);

  ASSERT_TRUE(eventually([&] { return a.requests_to(kUploadPath).size() == 1; }));
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
  EXPECT_EQ(logs.messages("DEBUG"), Strings{"audit flush failed"});
  auto line = logs.find("audit flush failed");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("err=\"HTTP status server error (500 Internal Server Error)"), std::string::npos) << *line;
  EXPECT_TRUE(logs.messages("WARN").empty());

  insert_events(a, "heartbeat_sent", "2024-05-01 10:30:00", 2);
  a.clock->advance(3599s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.requests_to(kUploadPath).size(), 1u);
  a.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kUploadPath).size() == 2; }));
  EXPECT_EQ(a.requests_to(kUploadPath)[1].body,
            R"({"team_id":"team-1","period_start":"2024-05-01T10:00:00Z",)"
            R"("summaries":[{"event_type":"heartbeat_sent","event_count":5}]})");

  // Five hours asleep: one upload on waking, not five.
  ASSERT_TRUE(eventually([&] { return a.clock->sleepers() == 1; }));
  a.clock->advance(5h);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kUploadPath).size() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.requests_to(kUploadPath).size(), 3u);
  ASSERT_TRUE(eventually([&] { return a.clock->sleepers() == 1; }));
  a.clock->advance(3600s);
  ASSERT_TRUE(eventually([&] { return a.requests_to(kUploadPath).size() == 4; }));
}

}  // namespace
