#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>

#include "api_records.hpp"
#include "audit.hpp"
#include "auth.hpp"
#include "heartbeat.hpp"
#include "log.hpp"
#include "oauth.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::commands {
namespace {

Answer api_base_body(const Call& call) { return answer(api_base(*call.state)); }

Answer recent_audit_body(const Call& call) {
  auto rows = CV_TRY(recent_audit(call.state->audit));
  return answer(rows);
}

Answer export_audit_json_body(const Call& call) {
  auto text = CV_TRY(export_audit_json(call.state->audit));
  return answer(text);
}

// ---------------------------------------------------------------------------
// Task, team-data, standup and realtime commands.
//
// Every team-scoped body takes its steps in one order: arguments, the team
// check, going online (the four that make a task current or unpause it), the
// access token, the device id, the requests, the audit rows. The first step
// that fails ends the command, so a device without a team sends nothing and
// stays offline, and a device-id failure comes before any request.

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

Answer select_task_body(const Call& call) {
  auto task_id = CV_TRY(arg_text(call, "externalTaskId"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  // Making a task current while offline would show it on a user the team sees
  // as away; the switch, with its forced beat, lands first.
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(auth::device_id());
  CV_TRY_VOID(post_selection(state, token, team, device, std::move(task_id)));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer_null();
}

Answer import_and_select_task_body(const Call& call) {
  auto hit = CV_TRY(arg_record<TaskSearchResult>(call, "result"));
  auto assign = CV_TRY(arg_bool(call, "assign"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(auth::device_id());
  auto imported = CV_TRY(state.api.import_task(token, import_request_for(hit, team, assign)));
  // The server's id of the imported task, not the tracker's.
  CV_TRY_VOID(post_selection(state, token, team, device, imported.task.id));
  // What was asked decides the row; the answer's `assigned` is not trusted
  // to mean the tracker really assigned the issue.
  if (assign) CV_TRY_VOID(state.audit.record("task_assigned"));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer(imported.task);
}

Answer create_and_select_manual_task_body(const Call& call) {
  auto title = std::string(text::trim(CV_TRY(arg_text(call, "title"))));
  // Before the team check: a blank title is the user's mistake to fix first.
  if (title.empty()) return fail("title is empty");
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(auth::device_id());
  auto created = CV_TRY(state.api.create_manual_task(token, {.teamId = team, .title = std::move(title)}));
  CV_TRY_VOID(post_selection(state, token, team, device, created.task.id));
  CV_TRY_VOID(state.audit.record("manual_task_created"));
  CV_TRY_VOID(state.audit.record("task_selected"));
  return answer(created.task);
}

Answer clear_task_body(const Call& call) {
  auto stop = CV_TRY(arg_opt_text(call, "stopTransition"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto device = CV_TRY(auth::device_id());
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

Answer resume_task_body(const Call& call) {
  auto keep = CV_TRY(arg_bool(call, "keep"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  CV_TRY_VOID(state.api.resume_task(token, {.teamId = std::move(team), .keep = keep}));
  CV_TRY_VOID(state.audit.record(keep ? "away_time_kept" : "away_time_discarded"));
  return answer_null();
}

Answer unpause_task_body(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  heartbeat::go_online(state);
  auto token = CV_TRY(auth::ensure_access_token(state));
  // was_paused false is still a resumed task as far as the user asked.
  CV_TRY_VOID(state.api.unpause_task(token, {.teamId = std::move(team)}));
  CV_TRY_VOID(state.audit.record("paused_task_resumed"));
  return answer_null();
}

Answer search_tasks_body(const Call& call) {
  auto query = CV_TRY(arg_text(call, "query"));
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto found = CV_TRY(state.api.search_tasks(token, team, query));
  return answer(found);
}

Answer list_suggested_tasks_body(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto suggested = CV_TRY(state.api.suggested_tasks(token, team));
  return answer(suggested.tasks);
}

// The bootstrap of the bound team; nothing of it is applied here: the pages
// re-seed counters and adopt the server's status themselves.
Result<Bootstrap> team_bootstrap(AppState& state) {
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  return state.api.bootstrap(token, team);
}

Answer list_assigned_tasks_body(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return answer(bootstrap.tasks);
}

Answer fetch_bootstrap_body(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return answer(bootstrap);
}

Answer current_status_body(const Call& call) {
  auto bootstrap = CV_TRY(team_bootstrap(*call.state));
  return json::write(current_task_value(bootstrap.current));
}

Answer fetch_standup_body(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto standup = CV_TRY(state.api.get_standup(token, team));
  return answer(standup);
}

Answer save_standup_body(const Call& call) {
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

Answer fetch_transition_config_body(const Call& call) {
  AppState& state = *call.state;
  auto team = CV_TRY(bound_team(state));
  auto token = CV_TRY(auth::ensure_access_token(state));
  auto config = CV_TRY(state.api.transition_config(token, team));
  return answer(config);
}

// The user's language belongs to the profile, not the team: no team check.
Answer set_locale_body(const Call& call) {
  auto locale = CV_TRY(arg_text(call, "locale"));
  AppState& state = *call.state;
  auto token = CV_TRY(auth::ensure_access_token(state));
  CV_TRY_VOID(state.api.set_locale(token, locale));
  return answer_null();
}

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

// The lock is held for the whole call, reuse included, so a burst of calls
// from the popover and the widget costs one request: the first refreshes and
// the rest find its token. It comes before the access-token lock, which the
// refresh takes inside it.
Answer get_realtime_bootstrap_body(const Call& call) {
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

// Every command the pages may call. A row without a body is a command whose
// module is not built yet; until it is, the name is refused like any unknown
// one. Adding a command is filling in its body here.
constexpr Row kRows[] = {
    {"sign_in_with_password", Mode::Task, auth::sign_in_with_password_command},
    {"sign_in_with_provider", Mode::Task, oauth::sign_in_with_provider_command},
    {"request_password_reset", Mode::Task, auth::request_password_reset_command},
    {"sign_out", Mode::Task, auth::sign_out_command},
    {"is_signed_in", Mode::Task, auth::is_signed_in_command},
    {"set_online", Mode::Task, heartbeat::set_online_command},
    {"sync_online_silent", Mode::Sync, heartbeat::sync_online_silent_command},
    {"is_online", Mode::Sync, heartbeat::is_online_command},
    {"set_manual_status", Mode::Task, heartbeat::set_manual_status_command},
    {"force_presence_beat", Mode::Task, heartbeat::force_presence_beat_command},
    {"sync_activity", Mode::Sync, heartbeat::sync_activity_command},
    {"session_activity", Mode::Sync, heartbeat::session_activity_command},
    {"select_task", Mode::Task, select_task_body},
    {"import_and_select_task", Mode::Task, import_and_select_task_body},
    {"create_and_select_manual_task", Mode::Task, create_and_select_manual_task_body},
    {"clear_task", Mode::Task, clear_task_body},
    {"resume_task", Mode::Task, resume_task_body},
    {"unpause_task", Mode::Task, unpause_task_body},
    {"search_tasks", Mode::Task, search_tasks_body},
    {"list_suggested_tasks", Mode::Task, list_suggested_tasks_body},
    {"list_assigned_tasks", Mode::Task, list_assigned_tasks_body},
    {"fetch_bootstrap", Mode::Task, fetch_bootstrap_body},
    {"current_status", Mode::Task, current_status_body},
    {"fetch_standup", Mode::Task, fetch_standup_body},
    {"save_standup", Mode::Task, save_standup_body},
    {"fetch_transition_config", Mode::Task, fetch_transition_config_body},
    {"set_locale", Mode::Task, set_locale_body},
    {"get_realtime_bootstrap", Mode::Task, get_realtime_bootstrap_body},
    {"api_base", Mode::Sync, api_base_body},
    {"recent_audit", Mode::Sync, recent_audit_body},
    {"export_audit_json", Mode::Sync, export_audit_json_body},
    {"open_url", Mode::Sync, nullptr},
    {"open_dashboard", Mode::Sync, nullptr},
    {"hide_window", Mode::Sync, nullptr},
    {"toggle_widget", Mode::Sync, nullptr},
    {"set_tray_detached", Mode::Sync, nullptr},
    {"is_tray_detached", Mode::Sync, nullptr},
    {"set_tray_locale", Mode::Sync, nullptr},
    {"notify_update_ready", Mode::Sync, nullptr},
};

// Built at compile time: a table that does not fit the index fails the build.
constexpr CommandIndex kIndex{kRows};

// A body that throws still answers its call, so the page is never left
// waiting; the throw is a fault of ours and is logged as one.
Answer run_body(Body body, const Call& call) {
  try {
    return body(call);
  } catch (const std::exception& ex) {
    log::error("commands", "command body threw", {{"command", call.name}, {"error", ex.what()}});
    return fail(std::string(ex.what()));
  } catch (...) {
    log::error("commands", "command body threw", {{"command", call.name}});
    return fail("command " + call.name + " failed");
  }
}

}  // namespace

const CommandIndex& command_index() { return kIndex; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Error invalid_args(const Call& call, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += call.name;
  text += "`: ";
  text += reason;
  return Error(std::move(text));
}

Result<const json::Value*> detail::find_arg(const Call& call, std::string_view key) {
  if (call.raw)
    return fail(invalid_args(call, key,
                             "command " + call.name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  if (!call.payload.is_object()) return nullptr;
  return call.payload.find_last(key);
}

bool dispatch(const CommandIndex& index, const Call& call, Responder respond) {
  const Row* row = index.find(call.name);
  if (row == nullptr || row->body == nullptr) return false;
  Body body = row->body;
  if (row->mode == Mode::Sync) {
    respond(run_body(body, call));
    return true;
  }
  rt::spawn([body, call, respond = std::move(respond)] { respond(run_body(body, call)); });
  return true;
}

bool dispatch(const Call& call, Responder respond) { return dispatch(kIndex, call, std::move(respond)); }

ReplyQueue::ReplyQueue(std::function<void(std::string_view line)> write) : write_(std::move(write)) {}

ReplyQueue::Slot ReplyQueue::reserve() {
  std::lock_guard lock(mu_);
  pending_.emplace_back();
  return first_ + pending_.size() - 1;
}

void ReplyQueue::complete(Slot slot, std::string line) {
  std::lock_guard lock(mu_);
  if (slot < first_ || slot - first_ >= pending_.size()) return;  // not ours, or answered twice
  auto& entry = pending_[slot - first_];
  if (entry) return;
  entry = std::move(line);
  while (!pending_.empty() && pending_.front()) {
    write_(*pending_.front());
    pending_.pop_front();
    ++first_;
  }
  if (pending_.empty()) drained_.notify_all();
}

void ReplyQueue::notice(std::string_view line) {
  std::lock_guard lock(mu_);
  write_(line);
}

void ReplyQueue::wait_all() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return pending_.empty(); });
}

std::string reply_line(const Answer& answer) {
  std::string out;
  if (answer) {
    out = "{\"ok\":";
    out += answer->empty() ? std::string_view("null") : std::string_view(*answer);
    out += '}';
  } else {
    out = "{\"err\":";
    json::append_string(out, answer.error().display());
    out += '}';
  }
  return out;
}

}  // namespace corvane::commands
