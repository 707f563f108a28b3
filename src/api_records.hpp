/*
 * Pairs plain structs with json::Record tables, from which the JSON code reads and writes them. A
 * table names the keys, the member behind each one, and whether an empty optional is written as
 * null or left out. Keys entered with defaulted() may be missing from the input, and the member
 * then keeps its initial value. A new member therefore takes two edits, in the struct and in its
 * table; without the second it compiles but is neither read nor written. Only the teammate's
 * manual status has readers of its own, and two functions at the end derive a JSON value and a
 * request from records.
 */
#pragma once
// Every body the agent exchanges with the backend, and every record the
// command bridge reads from the pages or hands to them. Field names are the
// JSON keys exactly (some snake_case, some camelCase), declared in wire order.
//
// Optional values: request bodies for the backend leave an absent key out;
// records that reach the pages write it as null, so a page can rely on every
// key being there. The one three-state field, a teammate's `manual_status`,
// keeps "not sent" apart from "cleared".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "record.hpp"

namespace corvane {

// ---------------------------------------------------------------------------
// Sign-in, session refresh, presence and audit upload

// Body of the password sign-in.
struct LoginRequest {
  std::string email;
  std::string password;
  std::string device_id;
  std::string device_label;
  std::string client_version;
};

// Body of the browser sign-in's session exchange.
struct ExchangeSupabaseRequest {
  // Takes the place of email and password; the other three keys are those of LoginRequest, and
  // both sign-ins are answered with a LoginResponse.
  std::string supabase_access_token;
  std::string device_id;
  std::string device_label;
  std::string client_version;
};

// Answer of the password sign-in and of the session exchange.
struct LoginResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;  // seconds the access token stays valid
  // When empty it is written as null, not left out, because the table says Absent::Null.
  std::optional<std::string> refresh_token;
  std::string team_id;
  std::string team_slug;
  std::string team_name;
};

// Body of the password-reset request: just the address.
struct PasswordResetRequest {
  std::string email;
};

// ApiClient::refresh_session fills this by position. Both members are strings, so swapping them
// would still compile and send each value under the other's key.
struct RefreshRequest {
  std::string refresh_token;
  std::string device_id;
};

// The success alternative of RefreshOutcome. It carries no team keys, so those from the sign-in
// have to be kept elsewhere.
struct RefreshResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  // When sent, the backend rotated the token and this one replaces it.
  std::optional<std::string> refresh_token;
};

// Body of every presence beat.
struct Heartbeat {
  std::string team_id;
  // Unsigned 32-bit seconds reach about 136 years, so a counter overflows only through a bad
  // subtraction: 5 minus 6 would wrap to 4294967295.
  std::uint32_t idle_seconds = 0;
  std::uint32_t session_active_seconds = 0;
  std::uint32_t session_idle_seconds = 0;
  std::uint32_t interval_active_seconds = 0;
  std::uint32_t interval_idle_seconds = 0;
  std::string window_category;
  std::string connection_state;
  std::string client_version;
  // A plain optional, unlike the teammate's ManualStatus. A beat sends a text or leaves the key
  // out; it has no way to send null.
  std::optional<std::string> manual_status;
  std::optional<std::string> away_reason;
  // Three cases: key left out, false, true. An optional holding false is true in a condition, so
  // test the value and not just its presence.
  std::optional<bool> force_broadcast;
};

// One element of AuditUpload::summaries. Nothing here keeps an event type from appearing twice;
// that is up to whoever fills the list.
struct AuditSummary {
  std::string event_type;
  std::uint32_t event_count = 0;
};

// Body of the hourly upload of audit counts.
struct AuditUpload {
  std::string team_id;
  std::string period_start;
  std::vector<AuditSummary> summaries;
};

struct RealtimeTokenResponse {
  std::string token;
  // A point in time, where expires_in in the sign-in answers is a duration. To compare the two,
  // the current time has to be added to the duration.
  std::int64_t expires_at = 0;  // Unix seconds
};

// ---------------------------------------------------------------------------
// Bootstrap and teammates (read from the backend, written to the pages)

struct ProfileRef {
  std::string id;
  std::string display_name;
  std::string email;
  // Defaulted in the table, so a profile sent without the key still reads.
  std::optional<std::string> locale;
};

// Used inside Bootstrap. LoginResponse spreads its team values over flat team_ keys instead, with
// the slug before the name.
struct TeamRef {
  std::string id;
  std::string name;
  std::string slug;
};

// Shared by the bootstrap's task list and the answers to import and manual creation, so a change
// to its table changes the JSON of all three.
struct TaskRef {
  std::string id;
  std::string provider;
  std::string external_id;
  std::optional<std::string> external_key;
  std::optional<std::string> title;
  std::optional<std::string> url;
};

// Unlike TaskRef it has no id, and even provider and external_id may be empty. It is written in
// two ways, through its table inside Bootstrap and through current_task_value, so a new member has
// to be added to both.
struct CurrentTask {
  std::optional<std::string> provider;
  std::optional<std::string> external_id;
  std::optional<std::string> external_key;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> selected_at;
  // Not optional, but defaulted in the table: a missing key reads as 0, so 0 does not tell "no
  // time" from "not sent".
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
  std::optional<std::string> away_since;
  std::optional<std::string> paused_at;
};

// CurrentTask without the two counters and away_since. One shared type would write those keys for
// teammates too, as 0 and null, although nobody sent them.
struct TeammateTask {
  std::optional<std::string> provider;
  std::optional<std::string> external_id;
  std::optional<std::string> external_key;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> selected_at;
  std::optional<std::string> paused_at;
};

// A teammate's manual status as the backend sent it: the outer optional is
// "was the key there", the inner one "was it null". The pages leave their
// display alone when the key is missing and clear it on null.
using ManualStatus = std::optional<std::optional<std::string>>;

struct TeammateSnapshot {
  std::string user_id;
  std::string display_name;
  std::string email;
  std::string role;
  std::string status;
  // Test the outer optional first: it is set for null as well, and only the inner one tells
  // whether there is a text. Dereferencing it when the key was missing is undefined.
  ManualStatus manual_status;
  std::optional<std::string> away_reason;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> idle_since;
  std::optional<TeammateTask> current;
};

// Both counters are defaulted, so an empty object reads as zero and zero.
struct ActivityTotals {
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
};

// An empty optional here reaches the pages as null. The snapshot list and the totals are not
// optional: without their keys they stay an empty list and zeros, so their absence cannot be seen
// afterwards.
struct Bootstrap {
  std::optional<ProfileRef> user;
  std::optional<std::string> role;
  std::optional<TeamRef> team;
  std::vector<TaskRef> tasks;
  std::optional<CurrentTask> current;
  std::vector<TeammateSnapshot> team_snapshot;
  ActivityTotals activity_today;
};

// ---------------------------------------------------------------------------
// Tasks, search and suggestions. Requests are camelCase, answers snake_case.

struct SelectTaskRequest {
  // The members are camelCase to match the keys, but the keys come from the strings in the table:
  // renaming a member leaves the JSON as it is, renaming the string changes it.
  std::string teamId;
  std::string externalTaskId;
  std::string clientEventId;
  std::string clientId;
};

struct ClearTaskRequest {
  std::string teamId;
  std::string clientEventId;
  std::string reason;  // "manual_clear" or "idle_close"
  std::string clientId;
  // Empty means the key is not sent at all, as the table says Absent::Omit.
  std::optional<std::string> stopTransition;
};

// import_request_for fills this with designated initializers, which C++ wants in declaration
// order, so reordering the members here stops that function from compiling.
struct ImportTaskRequest {
  std::string teamId;
  std::optional<std::string> integrationId;
  std::string provider;
  std::string externalId;
  std::optional<std::string> externalKey;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> status;
  // A plain bool has no absent state, so false is sent as false and not left out.
  bool assign = false;
};

struct CreateManualTaskRequest {
  std::string teamId;
  std::string title;
  std::optional<std::string> externalKey;
  std::optional<std::string> url;
};

struct ResumeTaskRequest {
  std::string teamId;
  bool keep = false;
};

// Same team key as ResumeTaskRequest, but sent to another path, and its answer is decoded while
// the one to a resume is not read.
struct UnpauseTaskRequest {
  std::string teamId;
};

// The client checks the HTTP status and not this ok, so a 200 with "ok":false arrives as a
// successful Result. Callers have to look at ok themselves.
struct SelectTaskResponse {
  bool ok = false;
  bool idempotent = false;
  std::optional<std::string> event_id;
};

struct ImportTaskResponse {
  TaskRef task;
  bool assigned = false;
};

// Keeps the object level of the answer, {"task":{...}}; reading a TaskRef directly would look for
// its keys one level too high.
struct CreateManualTaskResponse {
  TaskRef task;
};

// As with SelectTaskResponse, ok can be false in a Result that succeeded. An empty
// open_time_entry_id is written as null.
struct UnpauseTaskResponse {
  bool ok = false;
  bool was_paused = false;
  std::optional<std::string> open_time_entry_id;
};

// Close to TaskRef, but the title is a plain string here, so there is no empty state to handle.
struct SuggestedTask {
  std::string id;
  std::string provider;
  std::string external_id;
  std::optional<std::string> external_key;
  std::string title;
  std::optional<std::string> url;
  std::string reason;  // "assigned", "recurrent", or whatever the server says
};

struct SuggestedTasksResponse {
  std::vector<SuggestedTask> tasks;
};

// One search hit. Written to the pages with every key, so a hit they send
// back unchanged always reads again.
struct TaskSearchResult {
  std::optional<std::string> id;  // none until the server holds the task
  std::optional<std::string> integration_id;
  std::string provider;
  std::string external_id;
  std::optional<std::string> external_key;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> status;
  std::string source;  // "cache" or "live"
  bool assigned_to_me = false;
};

// Hits and partial go together: a list with entries can still be incomplete. Without the key
// partial stays false, so such an answer counts as complete.
struct TaskSearchResponse {
  std::vector<TaskSearchResult> tasks;
  bool partial = false;  // some sources did not answer
};

// ---------------------------------------------------------------------------
// Standups and transition settings

struct StandupFields {
  std::string yesterday;
  std::string today;
  std::string blockers;
};

struct StandupGetResponse {
  std::string day;
  // One optional around the three texts: they are there together or not at all, and a saved
  // standup of three empty texts stays distinct from none.
  std::optional<StandupFields> saved;
  std::string suggestion;
};

// The texts of StandupFields lie flat beside teamId here, not in a nested object as in the answer.
struct SaveStandupRequest {
  std::string teamId;
  std::string yesterday;
  std::string today;
  std::string blockers;
};

struct ProviderTransitionConfig {
  std::optional<std::string> onStart;
  std::optional<std::string> onStop;
  std::optional<std::string> onDone;
};

// A provider that is null and one whose three settings are null are different values, and both
// survive reading and writing. Another provider needs a member here and an entry in the table.
struct TransitionConfigResponse {
  std::optional<ProviderTransitionConfig> jira;
  std::optional<ProviderTransitionConfig> linear;
  std::optional<std::string> currentPrevStatus;
};

}  // namespace corvane

// ---------------------------------------------------------------------------
// Key tables

namespace corvane::json {

namespace detail {

// A teammate's `manual_status` is the one value where null is not "absent":
// null reads as present-but-cleared, while a missing key leaves it absent
// (the field is defaulted, so the reader never touches it). Every other
// optional reads null as absent, hence these two readers of its own.
template <>
inline Result<void> read_text<corvane::ManualStatus>(Cursor& c, corvane::ManualStatus& out) {
  // In JSON no value but null begins with "n", so one byte decides. It is consumed here, which
  // leaves "ull" to match; a text such as "nul" fails there.
  if (c.peek_ws() == 'n') {
    ++c.pos;
    CV_TRY_VOID(c.ident("ull"));
    // Without arguments, emplace() sets the outer optional and leaves the inner one empty.
    // Assigning std::nullopt would empty the outer one and turn "cleared" into "not sent".
    out.emplace();
    return {};
  }
  // Read into a local first, so a value that is neither null nor a string returns its error with
  // out unchanged.
  std::string text;
  CV_TRY_VOID(read_text(c, text));
  out.emplace(std::move(text));
  return {};
}

// The same rule for a value that is already parsed. Both readers must agree, or one record would
// read differently as a body and as an argument. A full specialization is an ordinary function, so
// without inline two sources including this header would both define it.
template <>
inline Result<void> read_tree<corvane::ManualStatus>(const Value& v, corvane::ManualStatus& out) {
  if (v.is_null()) {
    out.emplace();
    return {};
  }
  std::string text;
  CV_TRY_VOID(read_tree(v, text));
  out.emplace(std::move(text));
  return {};
}

}  // namespace detail

// The pattern of the tables below: the string is the key, the pointer says where its value lives.
// The compiler does not compare the two, so "email" paired with &T::password would compile.
template <>
struct Record<corvane::LoginRequest> {
  using T = corvane::LoginRequest;
  // Has to be a string literal: the records fuzz target prints name.data() with %s, which needs
  // the terminating zero.
  static constexpr std::string_view name = "LoginRequest";
  // Without effect on this record, as it has no optional member; it counts as soon as one is
  // added.
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("email", &T::email), field("password", &T::password), field("device_id", &T::device_id),
      field("device_label", &T::device_label), field("client_version", &T::client_version));
};

template <>
struct Record<corvane::ExchangeSupabaseRequest> {
  using T = corvane::ExchangeSupabaseRequest;
  static constexpr std::string_view name = "ExchangeSupabaseRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("supabase_access_token", &T::supabase_access_token), field("device_id", &T::device_id),
      field("device_label", &T::device_label), field("client_version", &T::client_version));
};

template <>
struct Record<corvane::LoginResponse> {
  using T = corvane::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("access_token", &T::access_token), field("expires_in", &T::expires_in),
      field("refresh_token", &T::refresh_token), field("team_id", &T::team_id),
      field("team_slug", &T::team_slug), field("team_name", &T::team_name));
};

template <>
struct Record<corvane::PasswordResetRequest> {
  using T = corvane::PasswordResetRequest;
  static constexpr std::string_view name = "PasswordResetRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("email", &T::email));
};

template <>
struct Record<corvane::RefreshRequest> {
  using T = corvane::RefreshRequest;
  static constexpr std::string_view name = "RefreshRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields =
      std::make_tuple(field("refresh_token", &T::refresh_token), field("device_id", &T::device_id));
};

// Null for refresh_token reads as absent, so has_value() alone says whether the token was
// replaced.
template <>
struct Record<corvane::RefreshResponse> {
  using T = corvane::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::access_token), field("expires_in", &T::expires_in),
                      field("refresh_token", &T::refresh_token));
};

// A beat has nine keys when its three optionals are empty and twelve when they are set.
// manual_status is an ordinary optional string here, so the special readers above do not apply.
template <>
struct Record<corvane::Heartbeat> {
  using T = corvane::Heartbeat;
  static constexpr std::string_view name = "Heartbeat";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("team_id", &T::team_id), field("idle_seconds", &T::idle_seconds),
      field("session_active_seconds", &T::session_active_seconds),
      field("session_idle_seconds", &T::session_idle_seconds),
      field("interval_active_seconds", &T::interval_active_seconds),
      field("interval_idle_seconds", &T::interval_idle_seconds),
      field("window_category", &T::window_category), field("connection_state", &T::connection_state),
      field("client_version", &T::client_version), field("manual_status", &T::manual_status),
      field("away_reason", &T::away_reason), field("force_broadcast", &T::force_broadcast));
};

template <>
struct Record<corvane::AuditSummary> {
  using T = corvane::AuditSummary;
  static constexpr std::string_view name = "AuditSummary";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields =
      std::make_tuple(field("event_type", &T::event_type), field("event_count", &T::event_count));
};

// The elements of summaries are records too and take their keys from the AuditSummary table.
template <>
struct Record<corvane::AuditUpload> {
  using T = corvane::AuditUpload;
  static constexpr std::string_view name = "AuditUpload";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("team_id", &T::team_id), field("period_start", &T::period_start), field("summaries", &T::summaries));
};

// No optional and no defaulted key here: an answer without an expiry should not pass as one that
// expired at 0.
template <>
struct Record<corvane::RealtimeTokenResponse> {
  using T = corvane::RealtimeTokenResponse;
  static constexpr std::string_view name = "RealtimeTokenResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("token", &T::token), field("expires_at", &T::expires_at));
};

template <>
struct Record<corvane::ProfileRef> {
  using T = corvane::ProfileRef;
  static constexpr std::string_view name = "ProfileRef";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("display_name", &T::display_name),
                                                 field("email", &T::email), defaulted("locale", &T::locale));
};

template <>
struct Record<corvane::TeamRef> {
  using T = corvane::TeamRef;
  static constexpr std::string_view name = "TeamRef";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("slug", &T::slug));
};

template <>
struct Record<corvane::TaskRef> {
  using T = corvane::TaskRef;
  static constexpr std::string_view name = "TaskRef";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("provider", &T::provider), field("external_id", &T::external_id),
      field("external_key", &T::external_key), field("title", &T::title), field("url", &T::url));
};

// The last four keys are defaulted, the first six are not. When such a task is written, all ten
// keys are there, the empty ones as null.
template <>
struct Record<corvane::CurrentTask> {
  using T = corvane::CurrentTask;
  static constexpr std::string_view name = "CurrentTask";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("provider", &T::provider), field("external_id", &T::external_id),
      field("external_key", &T::external_key), field("title", &T::title), field("url", &T::url),
      field("selected_at", &T::selected_at), defaulted("active_seconds", &T::active_seconds),
      defaulted("idle_seconds", &T::idle_seconds), defaulted("away_since", &T::away_since),
      defaulted("paused_at", &T::paused_at));
};

// Ends with paused_at as its one defaulted key; a key added to CurrentTask does not appear here by
// itself.
template <>
struct Record<corvane::TeammateTask> {
  using T = corvane::TeammateTask;
  static constexpr std::string_view name = "TeammateTask";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("provider", &T::provider), field("external_id", &T::external_id),
      field("external_key", &T::external_key), field("title", &T::title), field("url", &T::url),
      field("selected_at", &T::selected_at), defaulted("paused_at", &T::paused_at));
};

template <>
struct Record<corvane::TeammateSnapshot> {
  using T = corvane::TeammateSnapshot;
  static constexpr std::string_view name = "TeammateSnapshot";
  static constexpr Absent absent = Absent::Null;
  // manual_status needs both marks. defaulted() lets a missing key leave the outer optional empty,
  // and omit_absent() leaves the key out again on writing, against the record's Absent::Null.
  // Without the second, "not sent" would reach the pages as null, and they would clear a status
  // nobody cleared.
  static constexpr auto fields = std::make_tuple(
      field("user_id", &T::user_id), field("display_name", &T::display_name), field("email", &T::email),
      field("role", &T::role), field("status", &T::status),
      defaulted("manual_status", &T::manual_status).omit_absent(), defaulted("away_reason", &T::away_reason),
      field("last_seen_at", &T::last_seen_at), field("idle_since", &T::idle_since),
      field("current", &T::current));
};

template <>
struct Record<corvane::ActivityTotals> {
  using T = corvane::ActivityTotals;
  static constexpr std::string_view name = "ActivityTotals";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(defaulted("active_seconds", &T::active_seconds),
                                                 defaulted("idle_seconds", &T::idle_seconds));
};

// tasks is not defaulted while team_snapshot and activity_today are: {"team_snapshot":[]} and a
// missing team_snapshot both give an empty list.
template <>
struct Record<corvane::Bootstrap> {
  using T = corvane::Bootstrap;
  static constexpr std::string_view name = "Bootstrap";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("user", &T::user), field("role", &T::role), field("team", &T::team), field("tasks", &T::tasks),
      field("current", &T::current), defaulted("team_snapshot", &T::team_snapshot),
      defaulted("activity_today", &T::activity_today));
};

template <>
struct Record<corvane::SelectTaskRequest> {
  using T = corvane::SelectTaskRequest;
  static constexpr std::string_view name = "SelectTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields =
      std::make_tuple(field("teamId", &T::teamId), field("externalTaskId", &T::externalTaskId),
                      field("clientEventId", &T::clientEventId), field("clientId", &T::clientId));
};

// Four keys go out without a stopTransition, five with one.
template <>
struct Record<corvane::ClearTaskRequest> {
  using T = corvane::ClearTaskRequest;
  static constexpr std::string_view name = "ClearTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("teamId", &T::teamId), field("clientEventId", &T::clientEventId), field("reason", &T::reason),
      field("clientId", &T::clientId), field("stopTransition", &T::stopTransition));
};

// With the four optionals empty, five keys are sent: teamId, provider, externalId, title and
// assign.
template <>
struct Record<corvane::ImportTaskRequest> {
  using T = corvane::ImportTaskRequest;
  static constexpr std::string_view name = "ImportTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      field("teamId", &T::teamId), field("integrationId", &T::integrationId), field("provider", &T::provider),
      field("externalId", &T::externalId), field("externalKey", &T::externalKey), field("title", &T::title),
      field("url", &T::url), field("status", &T::status), field("assign", &T::assign));
};

// Only teamId and title are sure to be sent; an empty externalKey or url is left out rather than
// sent as null.
template <>
struct Record<corvane::CreateManualTaskRequest> {
  using T = corvane::CreateManualTaskRequest;
  static constexpr std::string_view name = "CreateManualTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("teamId", &T::teamId), field("title", &T::title),
                                                 field("externalKey", &T::externalKey), field("url", &T::url));
};

// keep is written for false as well, so the backend sees the choice spelled out.
template <>
struct Record<corvane::ResumeTaskRequest> {
  using T = corvane::ResumeTaskRequest;
  static constexpr std::string_view name = "ResumeTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("teamId", &T::teamId), field("keep", &T::keep));
};

template <>
struct Record<corvane::UnpauseTaskRequest> {
  using T = corvane::UnpauseTaskRequest;
  static constexpr std::string_view name = "UnpauseTaskRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("teamId", &T::teamId));
};

template <>
struct Record<corvane::SelectTaskResponse> {
  using T = corvane::SelectTaskResponse;
  static constexpr std::string_view name = "SelectTaskResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("ok", &T::ok), field("idempotent", &T::idempotent),
                                                 field("event_id", &T::event_id));
};

// assigned may be missing and then stays false; task is not defaulted.
template <>
struct Record<corvane::ImportTaskResponse> {
  using T = corvane::ImportTaskResponse;
  static constexpr std::string_view name = "ImportTaskResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("task", &T::task), defaulted("assigned", &T::assigned));
};

template <>
struct Record<corvane::CreateManualTaskResponse> {
  using T = corvane::CreateManualTaskResponse;
  static constexpr std::string_view name = "CreateManualTaskResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("task", &T::task));
};

template <>
struct Record<corvane::UnpauseTaskResponse> {
  using T = corvane::UnpauseTaskResponse;
  static constexpr std::string_view name = "UnpauseTaskResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("ok", &T::ok), field("was_paused", &T::was_paused),
                                                 field("open_time_entry_id", &T::open_time_entry_id));
};

// external_key and url are the two keys that may be written as null.
template <>
struct Record<corvane::SuggestedTask> {
  using T = corvane::SuggestedTask;
  static constexpr std::string_view name = "SuggestedTask";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("provider", &T::provider), field("external_id", &T::external_id),
      field("external_key", &T::external_key), field("title", &T::title), field("url", &T::url),
      field("reason", &T::reason));
};

template <>
struct Record<corvane::SuggestedTasksResponse> {
  using T = corvane::SuggestedTasksResponse;
  static constexpr std::string_view name = "SuggestedTasksResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("tasks", &T::tasks));
};

// A hit is written with ten keys whatever it holds. Changing Null to Omit here would drop the
// empty ones from what the pages get.
template <>
struct Record<corvane::TaskSearchResult> {
  using T = corvane::TaskSearchResult;
  static constexpr std::string_view name = "TaskSearchResult";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("integration_id", &T::integration_id), field("provider", &T::provider),
      field("external_id", &T::external_id), field("external_key", &T::external_key), field("title", &T::title),
      field("url", &T::url), field("status", &T::status), field("source", &T::source),
      field("assigned_to_me", &T::assigned_to_me));
};

// The hits use the TaskSearchResult table; partial is the one key here with a default.
template <>
struct Record<corvane::TaskSearchResponse> {
  using T = corvane::TaskSearchResponse;
  static constexpr std::string_view name = "TaskSearchResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("tasks", &T::tasks), defaulted("partial", &T::partial));
};

template <>
struct Record<corvane::StandupFields> {
  using T = corvane::StandupFields;
  static constexpr std::string_view name = "StandupFields";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("yesterday", &T::yesterday), field("today", &T::today),
                                                 field("blockers", &T::blockers));
};

// saved is written as null or as an object with the three texts of StandupFields.
template <>
struct Record<corvane::StandupGetResponse> {
  using T = corvane::StandupGetResponse;
  static constexpr std::string_view name = "StandupGetResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("day", &T::day), field("saved", &T::saved), field("suggestion", &T::suggestion));
};

// Needs its own table although the texts match StandupFields, because teamId stands on the same
// level.
template <>
struct Record<corvane::SaveStandupRequest> {
  using T = corvane::SaveStandupRequest;
  static constexpr std::string_view name = "SaveStandupRequest";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("teamId", &T::teamId), field("yesterday", &T::yesterday),
                                                 field("today", &T::today), field("blockers", &T::blockers));
};

template <>
struct Record<corvane::ProviderTransitionConfig> {
  using T = corvane::ProviderTransitionConfig;
  static constexpr std::string_view name = "ProviderTransitionConfig";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("onStart", &T::onStart), field("onStop", &T::onStop), field("onDone", &T::onDone));
};

// An answer, yet its own last key and the keys of the nested objects are camelCase, so do not
// derive them from the other answers.
template <>
struct Record<corvane::TransitionConfigResponse> {
  using T = corvane::TransitionConfigResponse;
  static constexpr std::string_view name = "TransitionConfigResponse";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("jira", &T::jira), field("linear", &T::linear),
                                                 field("currentPrevStatus", &T::currentPrevStatus));
};






}  // namespace corvane::json

// ---------------------------------------------------------------------------
// Derivations between records

namespace corvane {

// The result of `current_status`: null without a current task, else an object
// whose keys are sorted by byte value (unlike the table order the same task
// keeps inside the bootstrap).
inline json::Value current_task_value(const std::optional<CurrentTask>& current) {
  if (!current) return json::Value::null();
  // An empty string is still a value and becomes "", while an empty optional becomes null.
  auto text = [](const std::optional<std::string>& s) {
    return s ? json::Value::from_string(*s) : json::Value::null();
  };
  const CurrentTask& c = *current;
  json::Value out = json::Value::object();
  // The calls stand in sorted order, so a new key belongs at its sorted place: "started_at" would
  // go between "selected_at" and "title". The counters are widened from 32 to 64 bits, which loses
  // nothing.
  out.set("active_seconds", json::Value::from_u64(c.active_seconds))
      .set("away_since", text(c.away_since))
      .set("external_id", text(c.external_id))
      .set("external_key", text(c.external_key))
      .set("idle_seconds", json::Value::from_u64(c.idle_seconds))
      .set("paused_at", text(c.paused_at))
      .set("provider", text(c.provider))
      .set("selected_at", text(c.selected_at))
      .set("title", text(c.title))
      .set("url", text(c.url));
  return out;
}

// What the import sends for a search hit. The hit's id, source and
// assigned_to_me stay behind: a hit that already has an id is imported all
// the same.
inline ImportTaskRequest import_request_for(const TaskSearchResult& hit, std::string team_id, bool assign) {
  // The hit is copied and stays usable; the team id is moved in. Optionals are passed on as they
  // are, and ImportTaskRequest omits the empty ones: a hit without a url shows null to the page,
  // but the import sends no url key.
  return ImportTaskRequest{
      .teamId = std::move(team_id),
      .integrationId = hit.integration_id,
      .provider = hit.provider,
      .externalId = hit.external_id,
      .externalKey = hit.external_key,
      .title = hit.title,
      .url = hit.url,
      .status = hit.status,
      .assign = assign,
  };
}


}  // namespace corvane
