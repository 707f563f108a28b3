#include "tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "api_records.hpp"
#include "audit.hpp"
#include "auth.hpp"
#include "heartbeat.hpp"
#include "runtime.hpp"
#include "session_files.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::tasks {

using commands::Answer;
using commands::Call;
using commands::answer;
using commands::answer_null;
using commands::arg_bool;
using commands::arg_opt_text;
using commands::arg_opt_u32;
using commands::arg_opt_value;
using commands::arg_record;
using commands::arg_text;
using commands::arg_u32;
using commands::arg_value;

// ---------------------------------------------------------------------------
// Task, team-data, standup and realtime commands.
//
// Every team-scoped body takes its steps in one order: arguments, the team
// check, going online (the four that make a task current or unpause it), the
// access token, the device id, the requests, the audit rows. The first step
// that fails ends the command, so a device without a team sends nothing and
// stays offline, and a device-id failure comes before any request.

namespace {

constexpr std::string_view kNotPaired = "not paired";

// Copied out so that no lock is held across the requests that follow.
Result<std::string> bound_team(AppState& state) {
  auto team = state.device.with([](DeviceConfig& d) { return d.team_id; });
  if (!team) return fail(std::string(kNotPaired));
  return std::move(*team);
}

// Any answer that reads counts as selected: the server's ok and idempotent
// flags say nothing the page needs.
Result<void> post_selection(AppState& state, std::string_view token, const std::string& team,
                            std::string_view device, std::string task_id) {
  SelectTaskRequest request{.teamId = team,
                            .externalTaskId = std::move(task_id),
                            .clientEventId = heartbeat::client_event_id(device),
                            .clientId = heartbeat::client_id(device)};
  CV_TRY_VOID(state.api.select_task(token, request));
  return {};
}

}  // namespace

Answer select_task_command(const Call& call) {
  auto task_id = CV_TRY(arg_text(call, "externalTaskId"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  // Making a task current while offline would show it on a user the team sees
  // as away; the switch, with its forced beat, lands first.
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(session_files::device_id());
  CV_TRY_VOID(post_selection(state, token, team, device, std::move(task_id)));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer_null();
}

Answer import_and_select_task_command(const Call& call) {
  auto hit = CV_TRY(arg_record<TaskSearchResult>(call, "result"));
  auto assign = CV_TRY(arg_bool(call, "assign"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(session_files::device_id());
  auto imported = CV_TRY(state.api.import_task(token, import_request_for(hit, team, assign)));
  // The server's id of the imported task, not the tracker's.
  CV_TRY_VOID(post_selection(state, token, team, device, imported.task.id));
  // What was asked decides the row; the answer's `assigned` is not trusted
  // to mean the tracker really assigned the issue.
  if (assign) CV_TRY_VOID(state.audit.record("task_assigned"));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer(imported.task);
}

Answer create_and_select_manual_task_command(const Call& call) {
  auto title = std::string(text::trim(CV_TRY(arg_text(call, "title"))));
  // Before the team check: a blank title is the user's mistake to fix first.
  if (title.empty()) return fail("title is empty");
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(session_files::device_id());
  auto created = CV_TRY(state.api.create_manual_task(token, {.teamId = team, .title = std::move(title)}));
  CV_TRY_VOID(post_selection(state, token, team, device, created.task.id));
  CV_TRY_VOID(state.audit.record("manual_task_created"));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer(created.task);
}

Answer clear_task_command(const Call& call) {
  auto stop = CV_TRY(arg_opt_text(call, "stopTransition"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(session_files::device_id());
  // Exactly "done": the pages send it verbatim, and anything else (revert,
  // stop_status, none) leaves the task unfinished.
  std::string_view kind = stop == "done" ? "task_done" : "task_cleared";
  ClearTaskRequest request{.teamId = team,
                           .clientEventId = heartbeat::client_event_id(device),
                           .reason = "manual_clear",
                           .clientId = heartbeat::client_id(device),
                           .stopTransition = std::move(stop)};
  CV_TRY_VOID(state.api.clear_task(token, request));
  CV_TRY_VOID(state.audit.record(kind));
  return answer_null();
}

Answer resume_task_command(const Call& call) {
  auto keep = CV_TRY(arg_bool(call, "keep"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  CV_TRY_VOID(state.api.resume_task(token, {.teamId = std::move(team), .keep = keep}));
  CV_TRY_VOID(state.audit.record(keep ? "away_time_kept" : "away_time_discarded"));
  return answer_null();
}

Answer unpause_task_command(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  // was_paused false is still a resumed task as far as the user asked.
  CV_TRY_VOID(state.api.unpause_task(token, {.teamId = std::move(team)}));
  CV_TRY_VOID(state.audit.record("paused_task_resumed"));
  return answer_null();
}

Answer search_tasks_command(const Call& call) {
  auto query = CV_TRY(arg_text(call, "query"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto found = CV_TRY(state.api.search_tasks(token, team, query));
  return answer(found);
}

Answer list_suggested_tasks_command(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto suggested = CV_TRY(state.api.suggested_tasks(token, team));
  return answer(suggested.tasks);
}

namespace {

// The bootstrap of the bound team; nothing of it is applied here: the pages
// re-seed counters and adopt the server's status themselves.
Result<Bootstrap> team_bootstrap(AppState& state) {
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  return state.api.bootstrap(token, team);
}

}  // namespace

Answer list_assigned_tasks_command(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return answer(bootstrap.tasks);
}

Answer fetch_bootstrap_command(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return answer(bootstrap);
}

Answer current_status_command(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return json::write(current_task_value(bootstrap.current));
}

Answer fetch_standup_command(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto standup = CV_TRY(state.api.get_standup(token, team));
  return answer(standup);
}

Answer save_standup_command(const Call& call) {
  auto yesterday = CV_TRY(arg_text(call, "yesterday"));
  auto today = CV_TRY(arg_text(call, "today"));
  auto blockers = CV_TRY(arg_text(call, "blockers"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  CV_TRY_VOID(state.api.save_standup(token, {.teamId = std::move(team),
                                             .yesterday = std::move(yesterday),
                                             .today = std::move(today),
                                             .blockers = std::move(blockers)}));
  return answer_null();
}

Answer fetch_transition_config_command(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto config = CV_TRY(state.api.transition_config(token, team));
  return answer(config);
}

// The user's language belongs to the profile, not the team: no team check.
Answer set_locale_command(const Call& call) {
  auto locale = CV_TRY(arg_text(call, "locale"));
  AppState& state = *call.state;
  auto token = CV_TRY(auth::ensure_access_token(state));
  CV_TRY_VOID(state.api.set_locale(token, locale));
  return answer_null();
}

namespace {

// A realtime token is handed out again only while it has more than this left,
// so a page never opens its channel with a token about to lapse.
constexpr std::chrono::seconds kRealtimeReuseMargin{60};
// The least time a fetched token stays cached, even when the server says it
// has already expired.
constexpr std::int64_t kRealtimeMinKeepSeconds = 60;

std::int64_t unix_seconds(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// The server's expiry is outside input: an extreme value must pin the
// arithmetic at the ends of the range, never wrap it around.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// `from` plus `seconds` (not negative), or the clock's last instant when the
// sum lies beyond it: such a token then stays reusable for as long as the
// process can tell.
rt::MonoInstant mono_after(rt::MonoInstant from, std::int64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(rt::MonoInstant::max() - from).count();
  if (seconds >= room) return rt::MonoInstant::max();
  return from + std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(seconds));
}

}  // namespace

// The lock is held for the whole call, reuse included, so a burst of calls
// from the popover and the widget costs one request: the first refreshes and
// the rest find its token. It comes before the access-token lock, which the
// refresh takes inside it.
Answer get_realtime_bootstrap_command(const Call& call) {
  AppState& state = *call.state;
  RealtimeBootstrap out{.supabase_url = resolve_supabase_url(), .supabase_anon_key = resolve_supabase_anon_key()};
  auto cache = state.realtime_cache.lock();
  const rt::MonoInstant taken = state.clock->now();
  if (cache->cached_token && cache->valid_until && *cache->valid_until > taken + kRealtimeReuseMargin) {
    out.token = *cache->cached_token;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*cache->valid_until - taken).count();
    out.expires_at = saturating_add(unix_seconds(*state.clock), left);
    return answer(out);
  }
  // A failure below leaves the cache as it was; the stale token in it has
  // failed the test above and is not handed out again.
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto fresh = CV_TRY(state.api.realtime_token(token));
  const std::int64_t lifetime = saturating_sub(fresh.expires_at, unix_seconds(*state.clock));
  cache->cached_token = fresh.token;
  // Counted from taking the lock, before the requests: the cache believes the
  // token lapses a little sooner than it does, never later.
  cache->valid_until = mono_after(taken, std::max(lifetime, kRealtimeMinKeepSeconds));
  out.token = std::move(fresh.token);
  out.expires_at = fresh.expires_at;
  return answer(out);
}

}  // namespace corvane::tasks
