#include "heartbeat.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

#include "api.hpp"
#include "audit_upload.hpp"
#include "auth.hpp"
#include "categorize.hpp"
#include "command.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "app_handle.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::heartbeat {
namespace {

constexpr std::string_view kTarget = "heartbeat";
constexpr std::string_view kAway = "away";
constexpr std::string_view kOfflineStatus = "offline";
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kReconnecting = "reconnecting";
constexpr std::string_view kLeftOffline = "offline";

// Whole seconds from `from` to `to` (fraction dropped), saturating instead of
// overflowing; negative when `to` lies before `from`.
template <typename TimePoint>
std::int64_t whole_seconds_between(TimePoint from, TimePoint to) {
  using Rep = typename TimePoint::duration::rep;
  static_assert(std::numeric_limits<Rep>::is_signed);
  Rep diff = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff))
    diff = to > from ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  using Ticks = typename TimePoint::duration;
  return std::chrono::duration_cast<std::chrono::seconds>(Ticks(diff)).count();
}

PresenceCopy copy_presence(const DeviceConfig& d) {
  PresenceCopy p;
  p.team_id = *d.team_id;
  p.manual_status = d.manual_status;
  // A reason without "away" would describe a status the user no longer has.
  if (d.manual_status && *d.manual_status == kAway) p.away_reason = d.away_reason;
  return p;
}

struct SessionCounters {
  std::uint32_t active = 0;
  std::uint32_t idle = 0;
};

SessionCounters read_session_counters(AppState& state) {
  auto a = state.activity.lock();
  return {a->active_seconds, a->idle_seconds};
}

std::optional<std::string> copy_team(AppState& state) {
  return state.device.with([](DeviceConfig& d) { return d.team_id; });
}

void reset_counters(AppState& state) {
  auto a = state.activity.lock();
  a->active_seconds = 0;
  a->idle_seconds = 0;
  a->task_active_seconds = 0;
  a->task_idle_seconds = 0;
  a->task_present = false;
}

void set_connected(AppState& state, bool connected) {
  state.device.lock()->connected = connected;
}

bool read_online(AppState& state) {
  return state.device.with([](DeviceConfig& d) { return d.online; });
}

// The offline beat that the online switch and the leave send, taken under
// the beat gate: a periodic beat in flight finishes first, and every later
// one sees the flag (or the closed gate) and stays home.
Result<void> send_offline_beat(AppState& state, std::string_view token, const std::string& team_id,
                               std::string_view connection_state, bool close_gate) {
  auto gate = state.beat_gate.lock();
  if (close_gate) gate->closed = true;
  auto app = state.handle();
  std::uint32_t idle = app ? sample_idle_seconds(*app) : 0;
  std::string category = app ? categorize::current_category(*app) : std::string(categorize::kUnknown);
  SessionCounters counters = read_session_counters(state);
  Heartbeat body = offline_body(team_id, idle, counters.active, counters.idle, std::move(category), connection_state);
  return state.api.heartbeat(token, body);
}

ClearTaskRequest clear_request(AppState& state, const std::string& team_id, const std::string& device_id,
                               std::string reason) {
  ClearTaskRequest req;
  req.teamId = team_id;
  req.clientEventId = client_event_id(device_id, state.clock->wall_now());
  req.reason = std::move(reason);
  req.clientId = client_id(device_id);
  return req;
}

// The periodic beat up to and including its request, under the beat gate.
// Answers whether a beat went out.
Result<bool> send_periodic(AppState& state, TickAccount& tick) {
  auto gate = state.beat_gate.lock();
  if (gate->closed) return false;

  PresenceCopy presence;
  bool connected = true;
  {
    auto d = state.device.lock();
    if (!d->team_id) return false;
    if (!d->online) return false;
    presence = copy_presence(*d);
    connected = d->connected;
  }

  auto token = auth::ensure_access_token(state);
  if (!token) {
    log::warn(kTarget, "no access token", {log::e(token.error())});
    return fail(std::move(token.error()));
  }

  auto app = state.handle();
  std::uint32_t idle = app ? sample_idle_seconds(*app) : 0;
  std::string category = app ? categorize::current_category(*app) : std::string(categorize::kUnknown);
  IntervalCount interval;
  SessionCounters counters;
  {
    auto a = state.activity.lock();
    if (!tick.counted) tick.counted = count_interval(*a, idle);
    interval = *tick.counted;
    counters = {a->active_seconds, a->idle_seconds};
  }

  Heartbeat body =
      periodic_body(presence, idle, counters.active, counters.idle, interval, std::move(category), connected);
  if (auto sent = state.api.heartbeat(*token, body); !sent) {
    log::warn(kTarget, "heartbeat failed", {log::e(sent.error())});
    return fail(std::move(sent.error()));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Background tasks

void spawn(std::shared_ptr<AppState> state) {
  if (auto started = rt::spawn([state] { heartbeat_loop(state); }); !started)
    log::error(kTarget, "spawn: the heartbeat loop could not start", {log::e(started.error())});
  if (auto started = rt::spawn([state] { audit_upload::audit_flush_loop(state); }); !started)
    log::error(kTarget, "spawn: the audit upload could not start", {log::e(started.error())});
}

void spawn(AppHandle& app) {
  auto state = app.state();
  if (!state) {
    log::error(kTarget, "spawn: no shared state registered");
    return;
  }
  spawn(std::move(state));
}

void heartbeat_loop(std::shared_ptr<AppState> state) {
  rt::Interval interval(state->clock, kBeatInterval);
  LoopState loop;
  while (interval.tick()) run_tick(*state, loop);
}

void run_tick(AppState& state, LoopState& loop) {
  const rt::WallInstant now = state.clock->wall_now();
  if (loop.previous_tick && now >= *loop.previous_tick) {
    auto gap = static_cast<std::uint64_t>(whole_seconds_between(*loop.previous_tick, now));
    if (gap > kWakeGapSeconds) {
      (void)state.audit.record("resume_after_gap:" + std::to_string(gap) + "s");
      log::info(kTarget, "resume_after_gap: likely woke from sleep", {{"gap_secs", std::to_string(gap)}});
    }
  }
  // Also after the clock went back: the next tick compares with this one.
  loop.previous_tick = now;

  if (!read_online(state)) return;

  TickAccount tick;
  if (beat_once(state, tick)) {
    set_connected(state, true);
    return;
  }
  if (!state.clock->sleep_for(kRetryDelay) || !read_online(state)) return;
  // A retried beat re-sends the same tick: its 20 seconds were counted by the
  // first attempt (when that got as far as counting) and are not added again,
  // so a tick never adds more than one interval.
  if (beat_once(state, tick)) {
    set_connected(state, true);
    return;
  }
  (void)state.audit.record("heartbeat_failed");
  set_connected(state, false);
}

Result<void> beat_once(AppState& state, TickAccount& tick) {
  bool sent = CV_TRY(send_periodic(state, tick));
  if (!sent) return {};
  // The backend has the beat, but a beat that left no trace locally counts
  // as failed.
  return state.audit.record("heartbeat_sent");
}

void send_presence_beat(AppState& state) {
  std::optional<PresenceCopy> presence;
  {
    auto d = state.device.lock();
    if (d->team_id) presence = copy_presence(*d);
  }
  if (!presence) return;

  auto token = auth::ensure_access_token(state);
  if (!token) {
    log::warn(kTarget, "send_presence_beat: no access token", {log::e(token.error())});
    return;
  }
  auto app = state.handle();
  std::uint32_t idle = app ? sample_idle_seconds(*app) : 0;
  std::string category = app ? categorize::current_category(*app) : std::string(categorize::kUnknown);
  SessionCounters counters = read_session_counters(state);
  Heartbeat body = forced_body(*presence, idle, counters.active, counters.idle, std::move(category));
  if (auto sent = state.api.heartbeat(*token, body); !sent)
    log::warn(kTarget, "send_presence_beat: one-shot heartbeat failed", {log::e(sent.error())});
}

// ---------------------------------------------------------------------------
// Accounting and bodies

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint32_t>::max();
  return sum;
}

std::uint32_t sample_idle_seconds(AppHandle& app) {
  std::optional<std::uint64_t> idle = app.idle_seconds();
  if (!idle) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*idle, std::numeric_limits<std::uint32_t>::max()));
}

IntervalCount count_interval(ActivityTracker& t, std::uint32_t idle_seconds) {
  if (idle_seconds < kIdleFromSeconds) {
    t.active_seconds = saturating_add(t.active_seconds, kIntervalSeconds);
    t.today_active_seconds = saturating_add(t.today_active_seconds, kIntervalSeconds);
    if (t.task_present) t.task_active_seconds = saturating_add(t.task_active_seconds, kIntervalSeconds);
    return {kIntervalSeconds, 0};
  }
  t.idle_seconds = saturating_add(t.idle_seconds, kIntervalSeconds);
  t.today_idle_seconds = saturating_add(t.today_idle_seconds, kIntervalSeconds);
  if (t.task_present) t.task_idle_seconds = saturating_add(t.task_idle_seconds, kIntervalSeconds);
  return {0, kIntervalSeconds};
}

Heartbeat periodic_body(const PresenceCopy& presence, std::uint32_t idle_seconds, std::uint32_t session_active,
                        std::uint32_t session_idle, IntervalCount interval, std::string window_category,
                        bool connected) {
  Heartbeat hb;
  hb.team_id = presence.team_id;
  hb.idle_seconds = idle_seconds;
  hb.session_active_seconds = session_active;
  hb.session_idle_seconds = session_idle;
  hb.interval_active_seconds = interval.active;
  hb.interval_idle_seconds = interval.idle;
  hb.window_category = std::move(window_category);
  hb.connection_state = std::string(connected ? kConnected : kReconnecting);
  hb.client_version = std::string(auth::kClientVersion);
  hb.manual_status = presence.manual_status;
  hb.away_reason = presence.away_reason;
  return hb;
}

Heartbeat forced_body(const PresenceCopy& presence, std::uint32_t idle_seconds, std::uint32_t session_active,
                      std::uint32_t session_idle, std::string window_category) {
  Heartbeat hb = periodic_body(presence, idle_seconds, session_active, session_idle, {}, std::move(window_category),
                               true);
  hb.force_broadcast = true;
  return hb;
}

Heartbeat offline_body(std::string team_id, std::uint32_t idle_seconds, std::uint32_t session_active,
                       std::uint32_t session_idle, std::string window_category, std::string_view connection_state) {
  Heartbeat hb;
  hb.team_id = std::move(team_id);
  hb.idle_seconds = idle_seconds;
  hb.session_active_seconds = session_active;
  hb.session_idle_seconds = session_idle;
  hb.window_category = std::move(window_category);
  hb.connection_state = std::string(connection_state);
  hb.client_version = std::string(auth::kClientVersion);
  hb.manual_status = std::string(kOfflineStatus);
  hb.force_broadcast = true;
  return hb;
}

// ---------------------------------------------------------------------------
// Presence record and online switch

bool apply_online_flag(AppState& state, bool online, bool manual) {
  {
    auto d = state.device.lock();
    if (manual) d->last_online_toggle = state.clock->now();
    if (d->online == online) return false;
    d->online = online;
  }
  if (auto saved = state.set_online_persisted(online); !saved)
    log::warn(kTarget, "apply_online_flag: persist failed", {log::e(saved.error())});
  if (auto app = state.handle()) {
    if (auto sent = app->emit(kOnlineChangedEvent, online ? R"({"online":true})" : R"({"online":false})"); !sent)
      log::warn(kTarget, "apply_online_flag: emit cv:online-changed failed", {log::e(sent.error())});
  }
  return true;
}

void go_online(AppState& state) {
  if (read_online(state)) return;
  (void)apply_online_flag(state, true, true);
  reset_counters(state);
  send_presence_beat(state);
}

void set_online(AppState& state, bool online) {
  if (!apply_online_flag(state, online, true)) return;
  if (online) {
    reset_counters(state);
    send_presence_beat(state);
    return;
  }

  std::optional<std::string> team = copy_team(state);
  if (!team) return;
  auto token = auth::ensure_access_token(state);
  if (!token) {
    log::warn(kTarget, "set_online: no access token", {log::e(token.error())});
    return;
  }
  if (auto sent = send_offline_beat(state, *token, *team, kConnected, false); !sent)
    log::warn(kTarget, "set_online: one-shot heartbeat failed", {log::e(sent.error())});

  auto id = session_files::device_id();
  if (!id) {
    log::warn(kTarget, "set_online: no device id for offline task clear", {log::e(id.error())});
    return;
  }
  if (auto cleared = state.api.clear_task(*token, clear_request(state, *team, *id, "manual_clear")); !cleared) {
    log::warn(kTarget, "set_online: offline task clear failed", {log::e(cleared.error())});
    return;
  }
  if (auto rec = state.audit.record("task_cleared"); !rec)
    log::warn(kTarget, "set_online: task clear audit failed", {log::e(rec.error())});
}

bool sync_online_silent(bool online, AppState& state) {
  bool current = false;
  std::optional<rt::MonoInstant> last;
  {
    auto d = state.device.lock();
    current = d->online;
    last = d->last_online_toggle;
  }
  bool refused = false;
  if (online != current && last) {
    // A monotonic clock never goes back; if it seemed to, the switch is as
    // fresh as can be.
    std::int64_t elapsed = std::max<std::int64_t>(0, whole_seconds_between(*last, state.clock->now()));
    refused = elapsed <= kGraceWholeSeconds;
  }
  if (!refused) (void)apply_online_flag(state, online, false);
  return read_online(state);
}

bool is_online(AppState& state) { return read_online(state); }


void set_manual_status(AppState& state, std::optional<std::string> status, std::optional<std::string> away_reason) {
  std::optional<std::string> new_status;
  if (status) {
    std::string trimmed(text::trim(*status));
    if (!trimmed.empty()) new_status = std::move(trimmed);
  }
  std::optional<std::string> new_reason;
  if (new_status && *new_status == kAway && away_reason) {
    std::string cut = text::first_chars(std::string(text::trim(*away_reason)), kAwayReasonMaxChars);
    if (!cut.empty()) new_reason = std::move(cut);
  }
  auto d = state.device.lock();
  d->manual_status = std::move(new_status);
  d->away_reason = std::move(new_reason);
}

void force_presence_beat(AppState& state) { send_presence_beat(state); }

// ---------------------------------------------------------------------------
// Activity commands

void sync_activity(AppState& state, std::uint32_t today_active, std::uint32_t today_idle,
                   std::optional<std::uint32_t> task_active, std::optional<std::uint32_t> task_idle) {
  auto a = state.activity.lock();
  a->today_active_seconds = today_active;
  a->today_idle_seconds = today_idle;
  if (task_active && task_idle) {
    a->task_active_seconds = *task_active;
    a->task_idle_seconds = *task_idle;
    a->task_present = true;
  } else {
    a->task_active_seconds = 0;
    a->task_idle_seconds = 0;
    a->task_present = false;
  }
}

ActivitySnapshot session_activity(AppState& state) { return *state.activity.lock(); }

// ---------------------------------------------------------------------------
// Leaving the session

void leave_session(AppState& state) { leave_session(state, http::CancelToken()); }

void leave_session(AppState& state, const http::CancelToken& cancel) {
  // The scope reaches the requests made deep inside the token refresh too.
  http::CancelScope scope(cancel);
  std::optional<std::string> team = copy_team(state);
  if (!team || cancel.cancelled()) return;
  auto token = auth::ensure_access_token(state);
  if (cancel.cancelled()) return;
  if (!token) {
    log::warn(kTarget, "leave_session: no access token", {log::e(token.error())});
    return;
  }
  if (auto sent = send_offline_beat(state, *token, *team, kLeftOffline, true); !sent && !cancel.cancelled())
    log::warn(kTarget, "leave_session: offline heartbeat failed", {log::e(sent.error())});

  if (cancel.cancelled()) return;
  auto id = session_files::device_id();
  if (!id) {
    log::warn(kTarget, "leave_session: no device id for task clear", {log::e(id.error())});
    return;
  }
  if (auto cleared = state.api.clear_task(*token, clear_request(state, *team, *id, "idle_close")); !cleared) {
    if (!cancel.cancelled()) log::warn(kTarget, "leave_session: task clear failed", {log::e(cleared.error())});
    return;
  }
  if (auto rec = state.audit.record("task_cleared"); !rec)
    log::warn(kTarget, "leave_session: task clear audit failed", {log::e(rec.error())});
}

std::string client_event_id(std::string_view device_id, rt::WallInstant now) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto value = nanos < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(nanos);
  // 64 bits need at most 16 digits; the id always carries 24.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%024" PRIx64, value);
  std::string out = "d";
  out += text::first_chars(device_id, 8);
  out += '-';
  out += hex;
  return out;
}

std::string client_event_id(std::string_view device_id) {
  return client_event_id(device_id, std::chrono::system_clock::now());
}

std::string client_id(std::string_view device_id) { return "desktop:" + std::string(device_id); }

// ---------------------------------------------------------------------------
// Commands of the bridge

Result<std::string> is_online_command(const commands::Call& call) {
  return commands::answer(is_online(*call.state));
}

Result<std::string> sync_online_silent_command(const commands::Call& call) {
  bool online = CV_TRY(commands::arg_bool(call, "online"));
  return commands::answer(sync_online_silent(online, *call.state));
}

Result<std::string> set_online_command(const commands::Call& call) {
  bool online = CV_TRY(commands::arg_bool(call, "online"));
  set_online(*call.state, online);
  return commands::answer_null();
}

Result<std::string> set_manual_status_command(const commands::Call& call) {
  auto status = CV_TRY(commands::arg_opt_text(call, "status"));
  auto reason = CV_TRY(commands::arg_opt_text(call, "awayReason"));
  set_manual_status(*call.state, std::move(status), std::move(reason));
  return commands::answer_null();
}

Result<std::string> force_presence_beat_command(const commands::Call& call) {
  force_presence_beat(*call.state);
  return commands::answer_null();
}

Result<std::string> sync_activity_command(const commands::Call& call) {
  auto today_active = CV_TRY(commands::arg_u32(call, "todayActive"));
  auto today_idle = CV_TRY(commands::arg_u32(call, "todayIdle"));
  auto task_active = CV_TRY(commands::arg_opt_u32(call, "taskActive"));
  auto task_idle = CV_TRY(commands::arg_opt_u32(call, "taskIdle"));
  sync_activity(*call.state, today_active, today_idle, task_active, task_idle);
  return commands::answer_null();
}

Result<std::string> session_activity_command(const commands::Call& call) {
  return commands::answer(session_activity(*call.state));
}

}  // namespace corvane::heartbeat
