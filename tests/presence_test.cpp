// The presence record: the online switch with its offline beat and task
// clear, the silent sync and its grace window, the manual status, the
// quit-time leave, the client event id, and the engine run through
// corvane-cmd in real time.

#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_process.hpp"
#include "session_files.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace heartbeat = corvane::heartbeat;
using corvane::testing::eventually;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::Agent;
using corvane::testing::AgentOptions;
using corvane::testing::LogCapture;
using corvane::testing::RecordedRequest;
using Strings = std::vector<std::string>;

namespace {

// The backend takes whatever it is sent.
const AgentOptions kAcceptingBackend{.fallback = HttpReply::json(200, "{}")};

constexpr const char* kBeatPath = "/api/agent/heartbeat";
constexpr const char* kClearPath = "/api/tasks/clear";

// Seeds the state the offline beats report: counters, status, idle time and
// the frontmost application.
void seed(Agent& a) {
  a.app->set_idle_seconds(7);
  a.app->set_frontmost("Google Chrome");
  heartbeat::set_manual_status(*a.state, "away", "lunch");
  // The five numbers differ from one another, so a beat that mixes up two fields fails the
  // comparison. The activity lock is held until the function returns, which is why the status is
  // set before it is taken.
  auto t = a.state->activity.lock();
  t->active_seconds = 40;
  t->idle_seconds = 20;
  t->today_active_seconds = 500;
  t->task_active_seconds = 5;
  t->task_present = true;
}

// The body expected after seed(), compared byte for byte, so field order counts. The stored status
// "away" is replaced by "offline" and its reason is left out, and today's total of 500 is not
// sent. The interval counters are zero because no tick has run.
std::string offline_beat(std::string_view connection_state) {
  return R"({"team_id":"team-1","idle_seconds":7,"session_active_seconds":40,"session_idle_seconds":20,)"
         R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"browser",)"
         R"("connection_state":")" +
         std::string(connection_state) +
         R"(","client_version":"0.1.0","manual_status":"offline","force_broadcast":true})";
}

// The clear body with its client event id checked and replaced by "ID".
std::string clear_body(const RecordedRequest& r, const std::string& device_id) {
  // The id changes with the time, so it is matched by shape: a d, the device prefix, a dash and 24
  // lower-case hex digits.
  std::regex id_re(R"re("clientEventId":"(d[^"]*-[0-9a-f]{24})")re");
  std::smatch m;
  std::string body = r.body;
  // Returned as text so that the caller's comparison fails and prints the body that was received.
  if (!std::regex_search(body, m, id_re)) return "no client event id in " + body;
  std::string id = m[1];
  // Ten characters are the d, eight from the device id and the dash. This needs a device id of at
  // least eight characters.
  EXPECT_EQ(id.substr(0, 10), "d" + device_id.substr(0, 8) + "-") << id;
  return std::regex_replace(body, id_re, R"("clientEventId":"ID")");
}

// The event id holds a shortened device id, while clientId holds the full one after "desktop:".
std::string expected_clear(std::string_view reason, const std::string& device_id) {
  return R"({"teamId":"team-1","clientEventId":"ID","reason":")" + std::string(reason) +
         R"(","clientId":"desktop:)" + device_id + R"("})";
}

// ---------------------------------------------------------------------------
// Going offline

TEST(OfflineSwitch, AnnouncesPersistsThenSendsTheOfflineBeatAndClearsTheTask) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.pair();
  seed(a);
  std::string id = a.device_id();

  // The command answers after both requests have been made, so the checks below need no waiting.
  EXPECT_EQ(a.command("set_online", R"({"online":false})"), "ok null");

  EXPECT_FALSE(a.device().online);
  // Read back from disk, since the flag in memory would look right even if nothing had been saved.
  EXPECT_FALSE(corvane::load_persisted(a.home.data_dir())->online);
  EXPECT_EQ(a.events(), Strings{R"(cv:online-changed {"online":false})"});
  // The beat goes before the clear. The numbered replies in the failure tests below rely on this
  // order too.
  ASSERT_EQ(a.paths(), (Strings{kBeatPath, kClearPath}));
  auto reqs = a.server.requests();
  EXPECT_EQ(reqs[0].body, offline_beat("connected"));
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(clear_body(reqs[1], id), expected_clear("manual_clear", id));
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer acc-1");
  // The audit entry stands for a clear that the backend accepted, and it is written after the
  // answer.
  EXPECT_EQ(a.audit_kinds(), Strings{"task_cleared"});
  EXPECT_TRUE(logs.messages("WARN").empty());

  // Going offline keeps the counters and the manual status.
  auto t = a.activity();
  EXPECT_EQ(t.active_seconds, 40u);
  EXPECT_TRUE(t.task_present);
  EXPECT_EQ(a.device().manual_status, "away");
  EXPECT_EQ(a.device().away_reason, "lunch");

  // Back online: the stored status and reason ride the forced beat.
  EXPECT_EQ(a.command("set_online", R"({"online":true})"), "ok null");
  // The first of the two beats belongs to going offline, so the one of interest is at index 1.
  auto beats = a.requests_to(kBeatPath);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_NE(beats[1].body.find(R"("manual_status":"away","away_reason":"lunch","force_broadcast":true})"),
            std::string::npos)
      << beats[1].body;
}

// Runs the switch with one step broken at a time. The user's change has to hold in each case: the
// command answers ok, the flag is saved and the event is sent, whatever the backend does.
TEST(OfflineSwitch, EachFailedStepIsAWarningAndSkipsWhatDependsOnIt) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> setup;
    Strings paths;
    Strings warnings;
    bool task_cleared;
  };
  // Without a team nothing is sent and nothing is logged. Without a token both requests are
  // skipped with one warning. A refused beat does not stop the clear, but a refused clear leaves
  // no audit entry, and a missing device id stops just the clear.
  const Case cases[] = {
      {"no team", [](Agent& a) { a.state->device.lock()->team_id.reset(); }, {}, {}, false},
      {"no token",
       [](Agent& a) {
         // The cached token and the stored refresh token must both go. With the refresh token left
         // in place, a new access token could be fetched and the case would not fail.
         auto c = a.state->token_cache.lock();
         c->cached_token.reset();
         c->valid_until.reset();
         (void)corvane::session_files::clear_refresh();
       },
       {},
       {"set_online: no access token"},
       false},
      {"beat refused",
       [](Agent& a) { a.server.enqueue(HttpReply::text(500, "down")); },
       {kBeatPath, kClearPath},
       {"set_online: one-shot heartbeat failed"},
       true},
      {"clear refused",
       [](Agent& a) {
         // Queued replies are used in request order, so the first answers the beat and the second
         // the clear.
         a.server.enqueue(HttpReply::json(200, "{}"));
         a.server.enqueue(HttpReply::text(500, "down"));
       },
       {kBeatPath, kClearPath},
       {"set_online: offline task clear failed"},
       false},
      {"both refused",
       [](Agent& a) {
         a.server.enqueue(HttpReply::text(502, "down"));
         a.server.enqueue(HttpReply::text(502, "down"));
       },
       {kBeatPath, kClearPath},
       {"set_online: one-shot heartbeat failed", "set_online: offline task clear failed"},
       false},
      {"no device id",
       [](Agent& a) { fs::create_directories(a.device_id_file()); },
       {kBeatPath},
       {"set_online: no device id for offline task clear"},
       false},
      {"audit broken", [](Agent& a) { a.break_audit_log(); }, {kBeatPath, kClearPath},
       {"set_online: task clear audit failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A fresh agent for each case keeps queued replies, events and audit entries from leaking into
    // the next one.
    Agent a{kAcceptingBackend};
    a.pair();
    c.setup(a);
    EXPECT_EQ(a.command("set_online", R"({"online":false})"), "ok null");
    EXPECT_FALSE(a.device().online);
    EXPECT_FALSE(corvane::load_persisted(a.home.data_dir())->online);
    EXPECT_EQ(a.events(), Strings{R"(cv:online-changed {"online":false})"});
    EXPECT_EQ(a.paths(), c.paths);
    EXPECT_EQ(logs.messages("WARN"), c.warnings);
    for (const auto& w : c.warnings) {
      auto line = logs.find(w);
      ASSERT_TRUE(line);
      // A warning has to carry its cause in field e, not just name the step that failed.
      EXPECT_NE(line->find(" e="), std::string::npos) << *line;
    }
    // name is a plain char pointer, so one side is made a std::string to compare text and not
    // addresses. The broken audit log is not read back.
    if (c.name != std::string("audit broken")) {
      EXPECT_EQ(a.audit_kinds(), c.task_cleared ? Strings{"task_cleared"} : Strings{});
    }
  }
}

TEST(OfflineSwitch, AnUnreachableBackendGivesBothWarningsAndNoRecord) {
  LogCapture logs;
  std::string dead;
  {
    // The server picks an address and is destroyed at the end of the block, which leaves a URL
    // where nothing listens. Connections then fail outright, unlike the cases above, where the
    // backend answers with an error.
    HttpServer gone;
    dead = gone.base_url();
  }
  Agent a({.base = dead, .fallback = HttpReply::json(200, "{}")});
  a.pair();
  EXPECT_EQ(a.command("set_online", R"({"online":false})"), "ok null");
  EXPECT_EQ(logs.messages("WARN"),
            (Strings{"set_online: one-shot heartbeat failed", "set_online: offline task clear failed"}));
  EXPECT_TRUE(a.audit_kinds().empty());
  EXPECT_FALSE(a.device().online);
}

TEST(OfflineSwitch, PersistAndEmitFailuresAreWarningsAndTheChangeStands) {
  LogCapture logs;
  Agent a{kAcceptingBackend};
  fs::create_directories(a.home.data_dir() / "state.json");  // a folder where the file should be
  // The answer is the flag now in force, so false means the change was applied although it could
  // not be saved.
  EXPECT_FALSE(heartbeat::sync_online_silent(false, *a.state));
  EXPECT_EQ(logs.messages("WARN"), Strings{"apply_online_flag: persist failed"});
  EXPECT_EQ(a.events(), Strings{R"(cv:online-changed {"online":false})"});
  EXPECT_FALSE(a.device().online);

  // No page to tell: the flag still changes and is still written.
  fs::remove(a.home.data_dir() / "state.json");
  a.app->set_emit_fails(true);
  EXPECT_TRUE(heartbeat::sync_online_silent(true, *a.state));
  // The capture covers the whole test, so the persist warning from the first half is still listed;
  // the emit warning is the new one.
  EXPECT_EQ(logs.messages("WARN"),
            (Strings{"apply_online_flag: persist failed", "apply_online_flag: emit cv:online-changed failed"}));
  EXPECT_TRUE(a.device().online);
  EXPECT_FALSE(fs::exists(a.home.data_dir() / "state.json"));  // online is the default: nothing to write
}

// A periodic beat in flight when the user goes offline or leaves is finished
// before the offline beat goes out, and none follows it.
TEST(BeatGate, NoPeriodicBeatReachesTheBackendAfterAnOfflineBeat) {
  // Both ways out are raced against a slow periodic beat, because both send an offline beat that
  // has to be the last word. If the late beat arrived after it, the backend would show the user as
  // online again.
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leave" : "offline switch");
    Agent a{kAcceptingBackend};
    a.pair();
    {
      // The periodic beat must refresh first, and the refresh is slow: the
      // beat has passed its online check when the switch happens.
      auto c = a.state->token_cache.lock();
      // Just the cached token is dropped. The refresh token stays, so the tick makes a slow
      // refresh request instead of failing.
      c->cached_token.reset();
      c->valid_until.reset();
    }
    // The handler and the test touch the list from different threads, so access goes through this
    // mutex.
    std::mutex mu;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> beats;
    a.server.set_handler([&](const RecordedRequest& r) {
      if (r.path == "/api/auth/device/refresh") {
        // The 300 ms delay holds the tick between its online check and its beat, which is the
        // window the switch has to hit.
        HttpReply reply = HttpReply::json(200, R"({"access_token":"tok-2","expires_in":3600})");
        reply.delay = 300ms;
        return reply;
      }
      HttpReply reply = HttpReply::json(200, "{}");
      if (r.path == kBeatPath) {
        std::lock_guard l(mu);
        // The time is taken on arrival, before the reply is delayed, so the gap between two
        // entries includes the first one's delay.
        beats.emplace_back(r.body, std::chrono::steady_clock::now());
        // The backend takes its time over the periodic beat.
        if (r.body.find("force_broadcast") == std::string::npos) reply.delay = 300ms;
      }
      return reply;
    });

    heartbeat::LoopState loop;
    // Runs on its own thread so that the test can start the switch while the tick is still waiting
    // for its token.
    auto tick = std::async(std::launch::async, [&] { heartbeat::run_tick(*a.state, loop); });
    ASSERT_TRUE(a.server.wait_for_request(1));  // the refresh, with the beat's online check behind it
    auto off = std::async(std::launch::async, [&] {
      if (leave)
        heartbeat::leave_session(*a.state);
      else
        heartbeat::set_online(*a.state, false);
    });
    // Both futures are waited for before the second tick, so that tick starts with no other beat
    // under way.
    tick.get();
    off.get();
    // Whatever the loop does next stays home.
    a.clock->advance(20s);
    // A later tick has to stay silent in both cases: after the switch the flag is off, and after
    // the leave the flag may still be on but periodic beats have ended.
    heartbeat::run_tick(*a.state, loop);

    std::lock_guard l(mu);
    // One periodic beat and one offline beat. A third would mean the later tick got through.
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].first.find("force_broadcast"), std::string::npos) << beats[0].first;
    EXPECT_NE(beats[1].first.find(R"("manual_status":"offline")"), std::string::npos) << beats[1].first;
    // The offline beat left only once the periodic one had been answered.
    EXPECT_GE(beats[1].second - beats[0].second, 290ms);
    // Leaving does not touch the online flag, while the switch turns it off, so the expected value
    // equals leave.
    EXPECT_EQ(a.device().online, leave);
  }
}

// ---------------------------------------------------------------------------
// Going online

TEST(OnlineSwitch, GoingOnlineResetsTheSessionAndTaskCountersAndSendsAForcedBeat) {
  // The user's command and the automatic go_online have to give the same result, so both run
  // against the same expectations.
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "go_online" : "set_online");
    Agent a{kAcceptingBackend};
    a.pair();
    seed(a);
    // Written straight into the state, which makes the next switch a real change without leaving
    // an event, a request or a switch time behind.
    a.state->device.lock()->online = false;
    if (automatic)
      heartbeat::go_online(*a.state);
    else
      EXPECT_EQ(a.command("set_online", R"({"online":true})"), "ok null");

    EXPECT_TRUE(a.device().online);
    EXPECT_TRUE(corvane::load_persisted(a.home.data_dir())->online);
    EXPECT_EQ(a.events(), Strings{R"(cv:online-changed {"online":true})"});
    auto t = a.activity();
    EXPECT_EQ(t.active_seconds, 0u);
    EXPECT_EQ(t.idle_seconds, 0u);
    EXPECT_EQ(t.task_active_seconds, 0u);
    EXPECT_FALSE(t.task_present);
    // The day's total survives, because going online starts a new session and not a new day.
    EXPECT_EQ(t.today_active_seconds, 500u);
    // The beat went out before the switch returned.
    auto beats = a.requests_to(kBeatPath);
    ASSERT_EQ(beats.size(), 1u);
    // The session counters are already zero in the body, so the reset has to come before the beat
    // is built. The manual status is kept and sent with its reason, in contrast to the offline
    // beat.
    EXPECT_EQ(beats[0].body,
              R"({"team_id":"team-1","idle_seconds":7,"session_active_seconds":0,"session_idle_seconds":0,)"
              R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"browser",)"
              R"("connection_state":"connected","client_version":"0.1.0","manual_status":"away",)"
              R"("away_reason":"lunch","force_broadcast":true})");
    // Both count as an explicit switch for the grace window.
    EXPECT_TRUE(heartbeat::sync_online_silent(false, *a.state));
  }
}

// Repeating the current value must not reset the counters or send a beat, but it still counts as
// the user's choice and restarts the grace window.
TEST(OnlineSwitch, SwitchingToTheValueHeldChangesNothingButTheStamp) {
  Agent a{kAcceptingBackend};
  a.pair();
  seed(a);
  EXPECT_EQ(a.command("set_online", R"({"online":true})"), "ok null");
  EXPECT_TRUE(a.server.requests().empty());
  EXPECT_TRUE(a.events().empty());
  EXPECT_EQ(a.activity().active_seconds, 40u);
  EXPECT_TRUE(a.device().last_online_toggle.has_value());
  // Proves that the stamp has an effect: although nothing else changed, the sync is now refused.
  EXPECT_TRUE(heartbeat::sync_online_silent(false, *a.state));
  EXPECT_EQ(a.command("is_online"), "ok true");
}

// Unlike set_online with the same value, go_online leaves no stamp when the flag is already on, so
// it does not hold off the next sync.
TEST(OnlineSwitch, GoOnlineWhileOnlineDoesNothingAtAll) {
  Agent a{kAcceptingBackend};
  a.pair();
  seed(a);
  heartbeat::go_online(*a.state);
  EXPECT_TRUE(a.server.requests().empty());
  EXPECT_FALSE(a.device().last_online_toggle.has_value());
  EXPECT_EQ(a.activity().active_seconds, 40u);
  // No stamp, so the server's view is adopted at once.
  EXPECT_FALSE(heartbeat::sync_online_silent(false, *a.state));
}

TEST(SilentSync, ADifferingValueIsRefusedForFifteenSecondsAfterAManualSwitch) {
  struct Case {
    std::chrono::milliseconds after;
    bool answer;
  };
  // The window covers everything below 15,000 ms and excludes 15,000 itself. At 14,999 ms the sync
  // is refused and answers true; one millisecond later it is applied and answers false.
  const Case cases[] = {{0ms, true}, {14900ms, true}, {14999ms, true}, {15000ms, false}, {3600s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    Agent a{kAcceptingBackend};
    a.pair();
    a.state->device.lock()->online = false;
    heartbeat::set_online(*a.state, true);
    // Counted after the switch so that its forced beat is included; any increase later would come
    // from the sync.
    std::size_t requests = a.server.request_count();
    // Moves the agent's own clock, so the hour in the last case takes no real time.
    a.clock->advance(c.after);
    EXPECT_EQ(a.command("sync_online_silent", R"({"online":false})"), c.answer ? "ok true" : "ok false");
    Strings events{R"(cv:online-changed {"online":true})"};
    if (!c.answer) events.push_back(R"(cv:online-changed {"online":false})");
    EXPECT_EQ(a.events(), events);
    // After a refusal the saved flag is still on, and after an accepted sync it is off, so it
    // matches the answer.
    EXPECT_EQ(corvane::load_persisted(a.home.data_dir())->online, c.answer);
    // The silent sync sends nothing and clears nothing.
    EXPECT_EQ(a.server.request_count(), requests);
  }
}

// Starts with the flag on and no earlier switch. Asking for the same value gives no event, while
// the two differing values are applied one after the other with no grace period between them.
TEST(SilentSync, TheValueHeldIsAnsweredAtOnceAndWithoutAStampAnyValueIsApplied) {
  Agent a{kAcceptingBackend};
  EXPECT_EQ(a.command("sync_online_silent", R"({"online":true})"), "ok true");
  EXPECT_TRUE(a.events().empty());
  EXPECT_EQ(a.command("sync_online_silent", R"({"online":false})"), "ok false");
  EXPECT_EQ(a.command("sync_online_silent", R"({"online":true})"), "ok true");
  EXPECT_EQ(a.events(), (Strings{R"(cv:online-changed {"online":false})", R"(cv:online-changed {"online":true})"}));
  // The silent sync never stamps.
  EXPECT_FALSE(a.device().last_online_toggle.has_value());
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(a.command("sync_online_silent", R"({"online":"no"})").rfind("err invalid args `online`", 0), 0u);
}

// ---------------------------------------------------------------------------
// Manual status

TEST(ManualStatus, TrimsTheStatusAndKeepsAShortReasonOnlyWithAway) {
  // Trimming leaves 79 r, a blank and 20 s, 100 characters in all. The cut at 80 then ends on the
  // blank, which shows that trimming comes before the cut and is not repeated after it.
  const std::string reason100 = "  " + std::string(79, 'r') + " " + std::string(20, 's') + "  ";
  // 100 characters take 200 bytes. The limit counts characters, so 80 of them, or 160 bytes,
  // remain; a cut by bytes would keep just 40.
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string args;
    std::optional<std::string> status;
    std::optional<std::string> reason;
  };
  // A reason is kept for the exact word away after trimming, so "Away" and "focus" lose theirs.
  // Empty, blank, null and absent statuses all clear both fields. White space is judged by
  // Unicode, not just ASCII.
  const Case cases[] = {
      {R"({"status":"  away  ","awayReason":")" + std::string(100, 'x') + "\"}", "away", std::string(80, 'x')},
      // The 80th character is a blank, and stays.
      {R"({"status":"away","awayReason":")" + reason100 + "\"}", "away", std::string(79, 'r') + " "},
      {R"({"status":"away","awayReason":")" + e100 + "\"}", "away", e100.substr(0, 160)},
      {R"({"status":"focus","awayReason":"lunch"})", "focus", std::nullopt},
      {R"({"status":"Away","awayReason":"lunch"})", "Away", std::nullopt},
      {R"({"status":"","awayReason":"lunch"})", std::nullopt, std::nullopt},
      {R"({"status":" \t\n ","awayReason":"lunch"})", std::nullopt, std::nullopt},
      {R"({"status":null,"awayReason":"lunch"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"status":"away","awayReason":"   "})", "away", std::nullopt},
      {R"({"status":"away"})", "away", std::nullopt},
      // Unicode white space (ideographic space, no-break space, line separator) is trimmed...
      {"{\"status\":\"\xe3\x80\x80" "away\xc2\xa0\",\"awayReason\":\"\xe2\x80\xa8" "out\xe2\x80\x83\"}", "away",
       "out"},
      // ...a zero-width space is not white space.
      {"{\"status\":\"\xe2\x80\x8b" "focus\"}", "\xe2\x80\x8b" "focus", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Agent a{kAcceptingBackend};
    {
      // Both fields start as "old", so a case that expects nothing proves that the value was
      // cleared and not just left unset. The block releases the lock before the command needs it.
      auto d = a.state->device.lock();
      d->manual_status = "old";
      d->away_reason = "old";
    }
    EXPECT_EQ(a.command("set_manual_status", c.args), "ok null");
    EXPECT_EQ(a.device().manual_status, c.status);
    EXPECT_EQ(a.device().away_reason, c.reason);
    // Setting the status sends nothing by itself; the stored value goes out with later beats.
    EXPECT_TRUE(a.server.requests().empty());
  }
}

// A wrong type is an error that names the argument, whereas null or a missing argument simply
// clears the field.
TEST(ManualStatus, RefusesArgumentsOfTheWrongType) {
  Agent a{kAcceptingBackend};
  std::string answer = a.command("set_manual_status", R"({"status":5})");
  EXPECT_EQ(answer.rfind("err invalid args `status` for command `set_manual_status`", 0), 0u) << answer;
  answer = a.command("set_manual_status", R"({"status":"away","awayReason":false})");
  EXPECT_EQ(answer.rfind("err invalid args `awayReason`", 0), 0u) << answer;
}

// ---------------------------------------------------------------------------
// Leaving the session

TEST(LeaveSession, SendsTheOfflineBeatThenClearsTheTaskAndChangesNothingLocally) {
  // Leaving has to work the same whether the user is online or not, so the beat and the clear are
  // expected in both rounds.
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "online" : "offline");
    LogCapture logs;
    Agent a{kAcceptingBackend};
    a.pair();
    seed(a);
    {
      auto d = a.state->device.lock();
      d->online = online;
      d->connected = false;
    }
    std::string id = a.device_id();
    // Called directly and expected to finish its requests before it returns, which matters at quit
    // time when nothing is left to run them later.
    heartbeat::leave_session(*a.state);

    ASSERT_EQ(a.paths(), (Strings{kBeatPath, kClearPath}));
    auto reqs = a.server.requests();
    // Same body as for the offline switch except for the connection state, which is "offline" here
    // and "connected" there.
    EXPECT_EQ(reqs[0].body, offline_beat("offline"));
    // The reason separates the two paths: idle_close for a leave, manual_clear when the user
    // switches off.
    EXPECT_EQ(clear_body(reqs[1], id), expected_clear("idle_close", id));
    EXPECT_EQ(a.audit_kinds(), Strings{"task_cleared"});
    EXPECT_TRUE(logs.messages("WARN").empty());

    auto d = a.device();
    // The flag keeps its value and no event is sent. A leave is reported to the backend but is not
    // stored as the user's wish to be offline.
    EXPECT_EQ(d.online, online);
    EXPECT_FALSE(d.connected);
    EXPECT_EQ(d.manual_status, "away");
    EXPECT_EQ(d.away_reason, "lunch");
    EXPECT_EQ(a.activity().active_seconds, 40u);
    EXPECT_TRUE(a.events().empty());
  }
}

// Follows the same chain of dependencies as the offline switch, with its own warning texts so that
// a log line shows which path failed.
TEST(LeaveSession, EachFailedStepIsAWarningAndSkipsWhatDependsOnIt) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> setup;
    Strings paths;
    Strings warnings;
    Strings kinds;
  };
  const Case cases[] = {
      {"no team", [](Agent& a) { a.state->device.lock()->team_id.reset(); }, {}, {}, {}},
      {"no token",
       [](Agent& a) {
         // Emptying the cache alone would let the stored refresh token supply a new one, so both
         // are removed.
         auto c = a.state->token_cache.lock();
         c->cached_token.reset();
         c->valid_until.reset();
         (void)corvane::session_files::clear_refresh();
       },
       {},
       {"leave_session: no access token"},
       {}},
      {"beat refused", [](Agent& a) { a.server.enqueue(HttpReply::text(500, "down")); },
       {kBeatPath, kClearPath}, {"leave_session: offline heartbeat failed"}, {"task_cleared"}},
      {"clear refused",
       [](Agent& a) {
         // The first reply satisfies the beat, which moves the 404 on to the clear.
         a.server.enqueue(HttpReply::json(200, "{}"));
         a.server.enqueue(HttpReply::text(404, "gone"));
       },
       {kBeatPath, kClearPath},
       {"leave_session: task clear failed"},
       {}},
      {"no device id", [](Agent& a) { fs::create_directories(a.device_id_file()); }, {kBeatPath},
       {"leave_session: no device id for task clear"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Agent a{kAcceptingBackend};
    a.pair();
    c.setup(a);
    heartbeat::leave_session(*a.state);
    EXPECT_EQ(a.paths(), c.paths);
    EXPECT_EQ(logs.messages("WARN"), c.warnings);
    for (const auto& w : c.warnings) {
      auto line = logs.find(w);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(" e="), std::string::npos) << *line;
    }
    EXPECT_EQ(a.audit_kinds(), c.kinds);
  }
  {
    // A team but no session at all: the token step's own text is the cause.
    LogCapture logs;
    Agent a{kAcceptingBackend};
    // The team is set by hand and the agent is not paired, so the leave gets past the team check
    // and stops at the token.
    a.state->device.lock()->team_id = "team-1";
    heartbeat::leave_session(*a.state);
    EXPECT_TRUE(a.server.requests().empty());
    auto line = logs.find("leave_session: no access token");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"( e="not signed in")"), std::string::npos) << *line;
  }
  // The record itself failing.
  LogCapture logs;
  Agent a{kAcceptingBackend};
  a.pair();
  a.break_audit_log();
  heartbeat::leave_session(*a.state);
  // The backend did clear the task; what failed is the local note about it, so both requests are
  // still expected.
  EXPECT_EQ(a.paths(), (Strings{kBeatPath, kClearPath}));
  EXPECT_EQ(logs.messages("WARN"), Strings{"leave_session: task clear audit failed"});
}

TEST(LeaveSession, NoPeriodicBeatAfterTheLeave) {
  Agent a{kAcceptingBackend};
  a.pair();
  heartbeat::leave_session(*a.state);
  // Taken after the leave, so its beat and clear are part of the baseline and only later traffic
  // counts.
  std::size_t after_leave = a.server.request_count();
  // With fresh loop state a beat would be due at once, as the driver test below shows, so silence
  // here comes from the leave and not from the interval.
  heartbeat::LoopState loop;
  heartbeat::run_tick(*a.state, loop);
  EXPECT_EQ(a.server.request_count(), after_leave);
  // A forced beat is the user's own request and still goes out.
  heartbeat::force_presence_beat(*a.state);
  EXPECT_EQ(a.server.request_count(), after_leave + 1);
}

// ---------------------------------------------------------------------------
// Client event id

TEST(ClientEventId, DeviceIdPrefixAndTwentyFourHexDigitsOfNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The clock's tick may be coarser than a nanosecond, and such a conversion is not implicit, so
  // the cast is spelled out.
  auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns))); };
  struct Case {
    std::string device_id;
    std::int64_t nanos;
    std::string id;
  };
  // The first eight characters of the device id are used, or all of them when it is shorter: nine
  // two-byte letters are cut to eight, which is 16 bytes. The time is padded to 24 digits, so
  // 0x1234 gets twenty zeros in front. A time before the epoch counts as zero, and an empty device
  // id leaves just the d.
  const Case cases[] = {
      {"0123456789abcdef-00001234", 0x1234, "d01234567-000000000000000000001234"},
      {"abc", 1, "dabc-000000000000000000000001"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0x7fffffffffffffff,
       "d\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-00000000" "7fffffffffffffff"},
      {"12345678", -5, "d12345678-000000000000000000000000"},  // before the epoch
      {"", 255, "d-0000000000000000000000ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(heartbeat::client_event_id(c.device_id, at(c.nanos)), c.id);
  }
  // Without a time argument the current time is used, so just the shape can be checked. The length
  // is 1 + 8 + 1 + 24 = 34.
  std::string now = heartbeat::client_event_id("0123456789abcdef-00001234");
  EXPECT_EQ(now.size(), 34u);
  EXPECT_TRUE(std::regex_match(now, std::regex("d01234567-[0-9a-f]{24}"))) << now;
}

// ---------------------------------------------------------------------------
// The engine through corvane-cmd, in real time

struct Arrival {
  std::string path;
  std::string body;
  // Steady time, because the gaps between beats are measured and a change of the wall clock would
  // distort them.
  std::chrono::steady_clock::time_point at;
};

// Runs the separate program without a fake clock, so the test takes at least the twenty seconds
// between two beats.
TEST(DriverPresence, FirstBeatAtOnceAndTheNextTwentySecondsLaterThenTheLeave) {
  corvane::testing::ScratchHome home;
  std::mutex mu;
  std::vector<Arrival> arrivals;
  HttpServer server([&](const RecordedRequest& r) {
    {
      // The handler may run while the test is reading the list. The block frees the lock before a
      // reply is built.
      std::lock_guard l(mu);
      arrivals.push_back({r.path, r.body, std::chrono::steady_clock::now()});
    }
    if (r.path == "/api/auth/device/refresh")
      return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
    return HttpReply::json(200, "{}");
  });
  // Set before the driver is started, since a child process receives its environment at launch.
  corvane::testing::EnvVar api("CORVANE_API_URL", server.base_url().c_str());
  // A stored session: the refresh token and the team in state.json.
  ASSERT_TRUE(corvane::session_files::store_refresh("ref-1"));
  corvane::PersistedConfig saved;
  saved.team_id = "team-1";
  saved.device_label = "lab";
  fs::create_directories(home.data_dir());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the driver can read it. The folder has to exist first, as the stream does not create it.
  std::ofstream(home.data_dir() / "state.json") << corvane::serialize_persisted(saved);

  // The script waits on a pipe of ours, so the leave comes when the test says.
  const auto start = std::chrono::steady_clock::now();
  corvane::testing::DriverProcess driver(CORVANE_CMD_PATH);
  // A failed ASSERT returns from this lambda and not from the test, so the lines after it still
  // run.
  auto say = [&](std::string_view line) { ASSERT_TRUE(driver.send(line)); };
  say(R"({"do":"set_idle","seconds":3})");
  say(R"({"do":"set_frontmost","name":"Slack"})");
  say(R"({"do":"spawn_presence"})");

  // Returns a copy made under the lock, so callers can inspect the beats while the server keeps
  // adding to the original.
  auto beats = [&] {
    std::lock_guard l(mu);
    std::vector<Arrival> out;
    for (auto& a : arrivals)
      if (a.path == kBeatPath) out.push_back(a);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return beats().size() == 1; }, 10s));
  // The 25 seconds cover the twenty-second interval with some room for a slow machine.
  ASSERT_TRUE(eventually([&] { return beats().size() == 2; }, 25s));
  // With no frontmost application the category turns to "unknown", which also shows that the leave
  // beat reads the current value and not the one from the last tick.
  say(R"({"do":"set_frontmost","name":null})");
  say(R"({"do":"leave_session"})");
  // Ends the driver's script. Without it the driver would wait for more input and read_to_end
  // would run into its limit.
  driver.close_input();

  std::string out;
  // An incomplete last line is added without a newline, so output that was cut off fails the
  // comparison below.
  for (const auto& line : driver.read_to_end(60s)) out += line.complete ? line.text + "\n" : line.text;
  EXPECT_EQ(driver.wait(30s), 0) << driver.stderr_text();
  // One answer for each of the five commands sent. Beats and warnings must not be mixed into this
  // output.
  EXPECT_EQ(out, "{\"ok\":null}\n{\"ok\":null}\n{\"ok\":null}\n{\"ok\":null}\n{\"ok\":null}\n");

  auto b = beats();
  // Two periodic beats and the leave beat. More are tolerated, because another interval could pass
  // on a slow machine.
  ASSERT_GE(b.size(), 3u);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_LT(secs(b[0].at - start), 5.0);
  // Measured between arrivals, so startup time does not count. The bounds leave one second below
  // and one and a half above the nominal twenty.
  EXPECT_GT(secs(b[1].at - b[0].at), 19.0);
  EXPECT_LT(secs(b[1].at - b[0].at), 21.5);
  // The first beat already credits one full interval of 20 active seconds, as three idle seconds
  // still count as active. Slack gives the category "communication". A periodic beat has no manual
  // status and no force_broadcast field.
  EXPECT_EQ(b[0].body,
            R"({"team_id":"team-1","idle_seconds":3,"session_active_seconds":20,"session_idle_seconds":0,)"
            R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"communication",)"
            R"("connection_state":"connected","client_version":"0.1.0"})");
  // The second interval adds another 20 to the session, which makes 40.
  EXPECT_NE(b[1].body.find(R"("session_active_seconds":40,)"), std::string::npos) << b[1].body;
  // The leave beat keeps the session total of 40, but its interval counters are zero because that
  // time was already reported. It says "offline" although the first beat of the same run said
  // "connected".
  EXPECT_EQ(b.back().body,
            R"({"team_id":"team-1","idle_seconds":3,"session_active_seconds":40,"session_idle_seconds":0,)"
            R"("interval_active_seconds":0,"interval_idle_seconds":0,"window_category":"unknown",)"
            R"("connection_state":"offline","client_version":"0.1.0","manual_status":"offline",)"
            R"("force_broadcast":true})");
  // The server is still alive although the driver has exited, so the list is read under the lock.
  std::lock_guard l(mu);
  // The clear has to be the very last request; a periodic beat after it would bring the user back.
  EXPECT_EQ(arrivals.back().path, kClearPath);
  EXPECT_NE(arrivals.back().body.find(R"("reason":"idle_close")"), std::string::npos) << arrivals.back().body;
}

}  // namespace
