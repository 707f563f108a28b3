// The wire records: exact bytes of what we send, what we accept from the
// backend and the pages, and the texts of what we refuse.

#include "api_records.hpp"
#include "page_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// Reads a body as T and writes it back: shows both what was read and how the
// pages receive it.
template <typename T>
std::string read_and_write(std::string_view body) {
  // A refusal comes back as prefixed text instead of failing here, so the calling test prints the
  // reader's message beside the expected JSON. The round trip also shows what the reader filled in
  // by default, because the writer puts it into the result.
  auto r = json::read_body<T>(body);
  if (!r) return "error: " + r.error().message;
  return json::to_json(*r);
}

// The mirror of read_and_write for bodies that must be refused: the message is returned bare, to
// be compared whole. A body that is accepted returns its written form behind "read ok: ", which
// matches no expected message and shows what was let through.
template <typename T>
std::string body_error(std::string_view body) {
  auto r = json::read_body<T>(body);
  if (r) return "read ok: " + json::to_json(*r);
  return r.error().message;
}

// EXPECT_TRUE is used because ASSERT_TRUE needs a function returning void. Text that does not
// parse marks the test as failed but still yields null, so the caller's read_value has a value to
// work on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value::null();
}

// Sets the nine keys of a plain beat and leaves manual_status, away_reason and force_broadcast
// unset. Both heartbeat cases start from here, so a value changed here must be changed in both
// expected texts, except idle_seconds, which the second case overwrites.
Heartbeat periodic_beat() {
  Heartbeat hb;
  hb.team_id = "t1";
  hb.idle_seconds = 3;
  hb.session_active_seconds = 40;
  hb.session_idle_seconds = 20;
  hb.interval_active_seconds = 20;
  hb.interval_idle_seconds = 0;
  hb.window_category = "ide";
  hb.connection_state = "connected";
  hb.client_version = "0.1.0";
  return hb;
}

// Leaves integration_id, external_key, url and status unset, which the cases below rely on to show
// absent values. id, source and assigned_to_me must stay set: the import case can prove that they
// are not sent only if the hit carries them.
TaskSearchResult bare_hit() {
  TaskSearchResult hit;
  hit.id = "srv-1";
  hit.provider = "jira";
  hit.external_id = "10001";
  hit.title = "Fix login";
  hit.source = "live";
  hit.assigned_to_me = true;
  return hit;
}

// One record to write and its exact text. write is a closure, so records of unrelated types fit
// one table, and each record is built inside the running test, not while the table is set up.
struct WriteCase {
  const char* what;
  std::function<std::string()> write;
  std::string expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// WriteCase. With it a failing case is shown by its description.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class RecordWriting : public ::testing::TestWithParam<WriteCase> {};

// Compares text with text, not parsed values, so key order, number form and escaping all count.
// Reordering a record's fields breaks a case even when the JSON means the same.
TEST_P(RecordWriting, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    RequestBodies, RecordWriting,
    ::testing::Values(
        WriteCase{"heartbeat without status, reason or forced flag has nine keys",
                  [] { return json::to_json(periodic_beat()); },
                  R"({"team_id":"t1","idle_seconds":3,"session_active_seconds":40,"session_idle_seconds":20,)"
                  R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide",)"
                  R"("connection_state":"connected","client_version":"0.1.0"})"},
        WriteCase{"heartbeat with all three has twelve keys, force_broadcast last",
                  [] {
                    Heartbeat hb = periodic_beat();
                    // The largest unsigned 32-bit value: a writer going through a signed 32-bit
                    // type would not give these digits.
                    hb.idle_seconds = 4294967295u;
                    hb.manual_status = "away";
                    hb.away_reason = "lunch";
                    // Presence decides, not truth: a false that has been set is written, while
                    // periodic_beat leaves the flag unset and gets no key.
                    hb.force_broadcast = false;
                    return json::to_json(hb);
                  },
                  R"({"team_id":"t1","idle_seconds":4294967295,"session_active_seconds":40,"session_idle_seconds":20,)"
                  R"("interval_active_seconds":20,"interval_idle_seconds":0,"window_category":"ide",)"
                  R"("connection_state":"connected","client_version":"0.1.0","manual_status":"away",)"
                  R"("away_reason":"lunch","force_broadcast":false})"},
        WriteCase{"login request",
                  [] { return json::to_json(LoginRequest{"a@example.com", "pw", "dev-1", "Mac", "0.1.0"}); },
                  R"({"email":"a@example.com","password":"pw","device_id":"dev-1","device_label":"Mac","client_version":"0.1.0"})"},
        WriteCase{"session exchange request",
                  [] { return json::to_json(ExchangeSupabaseRequest{"sb", "dev-1", "Mac", "0.1.0"}); },
                  R"({"supabase_access_token":"sb","device_id":"dev-1","device_label":"Mac","client_version":"0.1.0"})"},
        WriteCase{"refresh request", [] { return json::to_json(RefreshRequest{"rt", "dev-1"}); },
                  R"({"refresh_token":"rt","device_id":"dev-1"})"},
        WriteCase{"password reset request", [] { return json::to_json(PasswordResetRequest{"a@example.com"}); },
                  R"({"email":"a@example.com"})"},
        WriteCase{"audit upload without rows has an empty summaries array",
                  [] { return json::to_json(AuditUpload{"t1", "2024-05-01T13:00:00Z", {}}); },
                  R"({"team_id":"t1","period_start":"2024-05-01T13:00:00Z","summaries":[]})"},
        WriteCase{"audit upload with rows",
                  [] {
                    // Rows are filled by position, event type and then count, and are written in
                    // the order given.
                    return json::to_json(AuditUpload{
                        "t1", "2024-05-01T13:00:00Z", {{"heartbeat_sent", 180}, {"task_selected", 4294967295u}}});
                  },
                  R"({"team_id":"t1","period_start":"2024-05-01T13:00:00Z","summaries":[)"
                  R"({"event_type":"heartbeat_sent","event_count":180},{"event_type":"task_selected","event_count":4294967295}]})"},
        WriteCase{"select request",
                  [] { return json::to_json(SelectTaskRequest{"t1", "10001", "ddev-1-0001", "desktop:dev-1"}); },
                  R"({"teamId":"t1","externalTaskId":"10001","clientEventId":"ddev-1-0001","clientId":"desktop:dev-1"})"},
        WriteCase{"clear request without a stop transition has no stopTransition key",
                  [] { return json::to_json(ClearTaskRequest{"t1", "ev", "manual_clear", "desktop:d", std::nullopt}); },
                  R"({"teamId":"t1","clientEventId":"ev","reason":"manual_clear","clientId":"desktop:d"})"},
        WriteCase{"clear request with a stop transition has it last",
                  [] { return json::to_json(ClearTaskRequest{"t1", "ev", "manual_clear", "desktop:d", "done"}); },
                  R"({"teamId":"t1","clientEventId":"ev","reason":"manual_clear","clientId":"desktop:d","stopTransition":"done"})"},
        WriteCase{"import of a bare hit sends only the five present keys; id, source and assigned_to_me stay behind",
                  [] { return json::to_json(import_request_for(bare_hit(), "t1", false)); },
                  R"({"teamId":"t1","provider":"jira","externalId":"10001","title":"Fix login","assign":false})"},
        WriteCase{"import of a full hit",
                  [] {
                    // Filling the four optionals shows where they belong: integrationId lands
                    // before provider, and externalKey, url and status fall among the fixed keys
                    // instead of being appended. The hit still carries id, source and
                    // assigned_to_me, none of which appears in the request.
                    TaskSearchResult hit = bare_hit();
                    hit.integration_id = "int-9";
                    hit.external_key = "CV-1";
                    hit.url = "https://tracker.example/CV-1";
                    hit.status = "To Do";
                    // The last argument becomes the assign key and does not depend on the hit's
                    // own assigned_to_me, which is true in both import cases while assign is false
                    // in one and true in the other.
                    return json::to_json(import_request_for(hit, "t1", true));
                  },
                  R"({"teamId":"t1","integrationId":"int-9","provider":"jira","externalId":"10001","externalKey":"CV-1",)"
                  R"("title":"Fix login","url":"https://tracker.example/CV-1","status":"To Do","assign":true})"},
        WriteCase{"manual task request holds exactly teamId and title",
                  [] { return json::to_json(CreateManualTaskRequest{"t1", "Write docs", std::nullopt, std::nullopt}); },
                  R"({"teamId":"t1","title":"Write docs"})"},
        WriteCase{"resume request", [] { return json::to_json(ResumeTaskRequest{"t1", true}); },
                  R"({"teamId":"t1","keep":true})"},
        WriteCase{"unpause request", [] { return json::to_json(UnpauseTaskRequest{"t1"}); }, R"({"teamId":"t1"})"},
        WriteCase{"standup save with three empty texts",
                  [] { return json::to_json(SaveStandupRequest{"t1", "", "", ""}); },
                  R"({"teamId":"t1","yesterday":"","today":"","blockers":""})"},
        WriteCase{"texts: quote and line feed escaped, accents, slash and non-ASCII as themselves",
                  [] { return json::to_json(SaveStandupRequest{"t1", "said \"hi\"\nthen left", "Revisão / çà", "\x01\t\\"}); },
                  "{\"teamId\":\"t1\",\"yesterday\":\"said \\\"hi\\\"\\nthen left\",\"today\":\"Revisão / çà\","
                  "\"blockers\":\"\\u0001\\t\\\\\"}"}));

// Unlike the requests above, these records write an absent optional as null, so a page finds the
// key whether or not there is a value. A teammate's manual_status is the exception, as it can also
// be left out. A vector is written as a bare array without an object around it, and an empty one
// as []. The numbers test the range at both ends: task_idle_seconds holds the largest unsigned
// 32-bit value, and expires_at is signed, so -1 keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    PageRecords, RecordWriting,
    ::testing::Values(
        WriteCase{"sign-in result",
                  [] {
                    // Filled by position: access token, lifetime, refresh token, then team id,
                    // slug and name. The expected text has ok and the three team fields alone, so
                    // a change that passed "at", 3600 or "rt" on to the page would fail here.
                    LoginResponse resp{"at", 3600, "rt", "t1", "acme", "Acme Inc"};
                    return json::to_json(login_result_for(resp));
                  },
                  R"({"ok":true,"team_id":"t1","team_slug":"acme","team_name":"Acme Inc"})"},
        WriteCase{"activity snapshot",
                  [] { return json::to_json(ActivitySnapshot{1, 2, 3, 4, 5, 4294967295u, true}); },
                  R"({"active_seconds":1,"idle_seconds":2,"today_active_seconds":3,"today_idle_seconds":4,)"
                  R"("task_active_seconds":5,"task_idle_seconds":4294967295,"task_present":true})"},
        WriteCase{"realtime bootstrap",
                  [] { return json::to_json(RealtimeBootstrap{"https://x.supabase.co", "anon", "tok", -1}); },
                  R"({"supabase_url":"https://x.supabase.co","supabase_anon_key":"anon","token":"tok","expires_at":-1})"},
        WriteCase{"audit row", [] { return json::to_json(AuditRow{"resume_after_gap:75s", "2024-05-01 13:45:10"}); },
                  R"({"event_type":"resume_after_gap:75s","created_at":"2024-05-01 13:45:10"})"},
        WriteCase{"suggestions reach the pages as a bare array, absent url as null",
                  [] {
                    // The two nullopt values are external_key and url, so the expected text has
                    // null in the fourth and sixth place.
                    std::vector<SuggestedTask> tasks{
                        {"k1", "linear", "e1", std::nullopt, "Ship it", std::nullopt, "assigned"}};
                    return json::to_json(tasks);
                  },
                  R"([{"id":"k1","provider":"linear","external_id":"e1","external_key":null,"title":"Ship it",)"
                  R"("url":null,"reason":"assigned"}])"},
        WriteCase{"no suggestions is an empty array",
                  [] { return json::to_json(std::vector<SuggestedTask>{}); }, "[]"},
        WriteCase{"search result without id writes every key, absent ones as null",
                  [] {
                    TaskSearchResult hit = bare_hit();
                    // bare_hit sets id, so it has to be cleared to show that a missing id is
                    // written as null and does not drop the key.
                    hit.id.reset();
                    return json::to_json(TaskSearchResponse{{hit}, false});
                  },
                  R"({"tasks":[{"id":null,"integration_id":null,"provider":"jira","external_id":"10001",)"
                  R"("external_key":null,"title":"Fix login","url":null,"status":null,"source":"live",)"
                  R"("assigned_to_me":true}],"partial":false})"},
        WriteCase{"a teammate's manual status: absent omitted, null kept, text kept",
                  [] {
                    // The five nullopt values are manual_status, away_reason, last_seen_at,
                    // idle_since and current. The last four come out as null while manual_status
                    // leaves no key, so in this record only that field tells "not sent" from "sent
                    // as null".
                    TeammateSnapshot row{"u", "d", "e@example.com", "member", "online", std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                    std::string out = json::to_json(row) + "\n";
                    // An empty std::optional<std::string> counts as a value here, namely null, and
                    // differs from the std::nullopt the row started with. Swapping one for the
                    // other turns a written null into a missing key.
                    row.manual_status = std::optional<std::string>{};
                    out += json::to_json(row) + "\n";
                    row.manual_status = std::optional<std::string>{"focus"};
                    return out + json::to_json(row);
                  },
                  R"({"user_id":"u","display_name":"d","email":"e@example.com","role":"member","status":"online",)"
                  R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"
                  "\n"
                  R"({"user_id":"u","display_name":"d","email":"e@example.com","role":"member","status":"online",)"
                  R"("manual_status":null,"away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"
                  "\n"
                  R"({"user_id":"u","display_name":"d","email":"e@example.com","role":"member","status":"online",)"
                  R"("manual_status":"focus","away_reason":null,"last_seen_at":null,"idle_since":null,"current":null})"}));

// ---------------------------------------------------------------------------
// Reading answers: what is accepted, shown by how it reaches the pages.

struct ReadCase {
  // read is an instance of read_and_write, which fixes the record type, so answers of different
  // types share the table. body and written differ wherever defaults are filled in, unknown keys
  // dropped or keys reordered.
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string written;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class AnswerReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AnswerReading, ReadsAndWritesBack) {
  EXPECT_EQ(GetParam().read(GetParam().body), GetParam().written) << GetParam().body;
}

// What a bootstrap answer turns into when it holds nothing but an empty tasks list. Three cases
// below reach this same text from different bodies: with the other keys missing, with four of them
// null, and with activity_today as {}.
const std::string kEmptyBootstrap =
    R"({"user":null,"role":null,"team":null,"tasks":[],"current":null,"team_snapshot":[],)"
    R"("activity_today":{"active_seconds":0,"idle_seconds":0}})";

// A refresh_token that is null and one that is missing read alike, and both are written as null.
// Unknown keys are skipped with all they contain. The numbers sit at the edges of their types:
// 18446744073709551615 is the largest unsigned 64-bit value, -9223372036854775808 the smallest
// signed one. A record may also arrive as an array whose values are taken by position, so
// ["t",1700000000] gives token and expires_at. Reordering a record's fields would therefore change
// what such an array means.
INSTANTIATE_TEST_SUITE_P(
    Session, AnswerReading,
    ::testing::Values(
        ReadCase{"sign-in answer with refresh token null", read_and_write<LoginResponse>,
                 R"({"access_token":"a","expires_in":3600,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})",
                 R"({"access_token":"a","expires_in":3600,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})"},
        ReadCase{"sign-in answer without refresh token, with an unknown key and blanks around it",
                 read_and_write<LoginResponse>,
                 " \r\n\t{\"team_name\":\"n\",\"user\":{\"id\":[1,{\"x\":null}]},\"team_slug\":\"s\",\"team_id\":\"t\","
                 "\"expires_in\":18446744073709551615,\"access_token\":\"a\"}\n ",
                 R"({"access_token":"a","expires_in":18446744073709551615,"refresh_token":null,"team_id":"t","team_slug":"s","team_name":"n"})"},
        ReadCase{"refresh answer with a rotated token", read_and_write<RefreshResponse>,
                 R"({"access_token":"a","expires_in":60,"refresh_token":"r2"})",
                 R"({"access_token":"a","expires_in":60,"refresh_token":"r2"})"},
        ReadCase{"realtime token with a negative expiry", read_and_write<RealtimeTokenResponse>,
                 R"({"token":"t","expires_at":-9223372036854775808})",
                 R"({"token":"t","expires_at":-9223372036854775808})"},
        ReadCase{"realtime token in array form", read_and_write<RealtimeTokenResponse>, R"(["t",1700000000])",
                 R"({"token":"t","expires_at":1700000000})"}));

// In the full answer the three teammates show the three states of manual_status: u2 has no key and
// gets none, u3 keeps its null, u4 keeps its text. Other optionals lose that difference, so a
// missing external_key comes back as null. The bootstrap's own current has ten keys, with counters
// that default to 0, while a teammate's current has seven, without counters or away_since. The
// current task in array form gives six of ten values, and active_seconds, idle_seconds, away_since
// and paused_at are filled in.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, AnswerReading,
    ::testing::Values(
        ReadCase{"only tasks: everything else absent or defaulted, all seven keys written back",
                 read_and_write<Bootstrap>, R"({"tasks":[]})", kEmptyBootstrap},
        ReadCase{"null user, role, team and current mean no value", read_and_write<Bootstrap>,
                 R"({"user":null,"role":null,"team":null,"current":null,"tasks":[]})", kEmptyBootstrap},
        ReadCase{"activity_today as an empty object reads as zero totals", read_and_write<Bootstrap>,
                 R"({"tasks":[],"activity_today":{}})", kEmptyBootstrap},
        ReadCase{"full answer: unknown keys at any depth dropped, table order restored", read_and_write<Bootstrap>,
                 R"({"server_time":"now","activity_today":{"idle_seconds":7,"active_seconds":120},)"
                 R"("team_snapshot":[)"
                 R"({"user_id":"u2","display_name":"Bo","email":"bo@example.com","role":"member","status":"online",)"
                 R"("current":{"title":"T","paused_at":null,"x":1},"avatar":"a.png"},)"
                 R"({"status":"away","manual_status":null,"away_reason":"lunch","user_id":"u3","display_name":"Cy",)"
                 R"("email":"cy@example.com","role":"admin","last_seen_at":"2024-05-01T10:00:00Z"},)"
                 R"({"user_id":"u4","display_name":"Di","email":"di@example.com","role":"member","status":"focus",)"
                 R"("manual_status":"focus","idle_since":"2024-05-01T09:00:00Z","current":null}],)"
                 R"("current":{"provider":"jira","external_id":"10001","selected_at":"2024-05-01T08:00:00Z",)"
                 R"("active_seconds":4294967295,"away_since":null,"extra":{"deep":[true]}},)"
                 R"("tasks":[{"id":"k1","provider":"jira","external_id":"10001","external_key":"CV-1",)"
                 R"("title":"Fix \"it\"","url":"https://tracker.example/CV-1","labels":["a"]}],)"
                 R"("team":{"slug":"acme","name":"Acme","id":"t1","plan":{"tier":2}},"role":"owner",)"
                 R"("user":{"id":"u1","display_name":"Ana","email":"ana@example.com","locale":"pt-BR"}})",
                 R"({"user":{"id":"u1","display_name":"Ana","email":"ana@example.com","locale":"pt-BR"},)"
                 R"("role":"owner","team":{"id":"t1","name":"Acme","slug":"acme"},)"
                 R"("tasks":[{"id":"k1","provider":"jira","external_id":"10001","external_key":"CV-1",)"
                 R"("title":"Fix \"it\"","url":"https://tracker.example/CV-1"}],)"
                 R"("current":{"provider":"jira","external_id":"10001","external_key":null,"title":null,"url":null,)"
                 R"("selected_at":"2024-05-01T08:00:00Z","active_seconds":4294967295,"idle_seconds":0,)"
                 R"("away_since":null,"paused_at":null},)"
                 R"("team_snapshot":[)"
                 R"({"user_id":"u2","display_name":"Bo","email":"bo@example.com","role":"member","status":"online",)"
                 R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":{"provider":null,)"
                 R"("external_id":null,"external_key":null,"title":"T","url":null,"selected_at":null,"paused_at":null}},)"
                 R"({"user_id":"u3","display_name":"Cy","email":"cy@example.com","role":"admin","status":"away",)"
                 R"("manual_status":null,"away_reason":"lunch","last_seen_at":"2024-05-01T10:00:00Z","idle_since":null,)"
                 R"("current":null},)"
                 R"({"user_id":"u4","display_name":"Di","email":"di@example.com","role":"member","status":"focus",)"
                 R"("manual_status":"focus","away_reason":null,"last_seen_at":null,"idle_since":"2024-05-01T09:00:00Z",)"
                 R"("current":null}],)"
                 R"("activity_today":{"active_seconds":120,"idle_seconds":7}})"},
        ReadCase{"current task in array form: the last four values may be missing", read_and_write<Bootstrap>,
                 R"({"tasks":[],"current":["jira","1","K","t","u",null]})",
                 R"({"user":null,"role":null,"team":null,"tasks":[],"current":{"provider":"jira","external_id":"1",)"
                 R"("external_key":"K","title":"t","url":"u","selected_at":null,"active_seconds":0,"idle_seconds":0,)"
                 R"("away_since":null,"paused_at":null},"team_snapshot":[],)"
                 R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"},
        ReadCase{"whole bootstrap in array form: snapshot and totals may be missing", read_and_write<Bootstrap>,
                 R"([["u1","Ana","ana@example.com"],null,["t1","Acme","acme"],[],null])",
                 R"({"user":{"id":"u1","display_name":"Ana","email":"ana@example.com","locale":null},"role":null,)"
                 R"("team":{"id":"t1","name":"Acme","slug":"acme"},"tasks":[],"current":null,"team_snapshot":[],)"
                 R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"},
        ReadCase{"teammate row in array form with all ten values", read_and_write<Bootstrap>,
                 R"({"tasks":[],"team_snapshot":[["u","d","e","r","s",null,null,null,null,null]]})",
                 R"({"user":null,"role":null,"team":null,"tasks":[],"current":null,"team_snapshot":[)"
                 R"({"user_id":"u","display_name":"d","email":"e","role":"r","status":"s","manual_status":null,)"
                 R"("away_reason":null,"last_seen_at":null,"idle_since":null,"current":null}],)"
                 R"("activity_today":{"active_seconds":0,"idle_seconds":0}})"}));

// A key left out takes its default: partial and assigned become false, url and open_time_entry_id
// null. In array form a default can stand in only at the end, so [[]] is a search answer with an
// empty tasks list and no partial. The select answer has to spell out its null event_id as the
// third value. The array ["k","jira","1",null,"t",null] fills id, provider, external_id,
// external_key, title and url in that order. The manual task answer sends created, which is not
// written back.
INSTANTIATE_TEST_SUITE_P(
    Tasks, AnswerReading,
    ::testing::Values(
        ReadCase{"search answer without partial reads as not partial; id null and missing both give null",
                 read_and_write<TaskSearchResponse>,
                 R"({"tasks":[{"id":null,"provider":"jira","external_id":"1","title":"a","source":"cache",)"
                 R"("assigned_to_me":false,"score":0.5},{"provider":"linear","external_id":"2","title":"b",)"
                 R"("source":"live","assigned_to_me":true,"integration_id":"i"}],"took_ms":12})",
                 R"({"tasks":[{"id":null,"integration_id":null,"provider":"jira","external_id":"1","external_key":null,)"
                 R"("title":"a","url":null,"status":null,"source":"cache","assigned_to_me":false},)"
                 R"({"id":null,"integration_id":"i","provider":"linear","external_id":"2","external_key":null,)"
                 R"("title":"b","url":null,"status":null,"source":"live","assigned_to_me":true}],"partial":false})"},
        ReadCase{"search answer as an array of only the hits list", read_and_write<TaskSearchResponse>,
                 R"([[]])", R"({"tasks":[],"partial":false})"},
        ReadCase{"search answer with partial true", read_and_write<TaskSearchResponse>,
                 R"({"partial":true,"tasks":[]})", R"({"tasks":[],"partial":true})"},
        ReadCase{"suggestion without url", read_and_write<SuggestedTasksResponse>,
                 R"({"tasks":[{"id":"k","provider":"manual","external_id":"m1","title":"Docs","reason":"recurrent"}]})",
                 R"({"tasks":[{"id":"k","provider":"manual","external_id":"m1","external_key":null,"title":"Docs",)"
                 R"("url":null,"reason":"recurrent"}]})"},
        ReadCase{"select answer as the array true, false, null", read_and_write<SelectTaskResponse>,
                 R"([true,false,null])", R"({"ok":true,"idempotent":false,"event_id":null})"},
        ReadCase{"select answer object", read_and_write<SelectTaskResponse>,
                 R"({"idempotent":true,"ok":true,"event_id":"ev1"})", R"({"ok":true,"idempotent":true,"event_id":"ev1"})"},
        ReadCase{"import answer without assigned reads as not assigned", read_and_write<ImportTaskResponse>,
                 R"({"task":{"id":"k","provider":"jira","external_id":"1"}})",
                 R"({"task":{"id":"k","provider":"jira","external_id":"1","external_key":null,"title":null,"url":null},)"
                 R"("assigned":false})"},
        ReadCase{"import answer as an array of only the task", read_and_write<ImportTaskResponse>,
                 R"([["k","jira","1",null,"t",null]])",
                 R"({"task":{"id":"k","provider":"jira","external_id":"1","external_key":null,"title":"t","url":null},)"
                 R"("assigned":false})"},
        ReadCase{"manual task answer", read_and_write<CreateManualTaskResponse>,
                 R"({"task":{"id":"k","provider":"manual","external_id":"m","title":"Docs"},"created":true})",
                 R"({"task":{"id":"k","provider":"manual","external_id":"m","external_key":null,"title":"Docs","url":null}})"},
        ReadCase{"unpause answer", read_and_write<UnpauseTaskResponse>, R"({"ok":true,"was_paused":true})",
                 R"({"ok":true,"was_paused":true,"open_time_entry_id":null})"}));

INSTANTIATE_TEST_SUITE_P(
    StandupsAndTransitions, AnswerReading,
    ::testing::Values(
        ReadCase{"standup with saved null", read_and_write<StandupGetResponse>,
                 R"({"day":"2024-05-01","saved":null,"suggestion":"Worked on CV-1"})",
                 R"({"day":"2024-05-01","saved":null,"suggestion":"Worked on CV-1"})"},
        ReadCase{"standup without saved, keys in another order", read_and_write<StandupGetResponse>,
                 R"({"suggestion":"","streak":3,"day":"2024-05-01"})",
                 R"({"day":"2024-05-01","saved":null,"suggestion":""})"},
        ReadCase{"standup with a saved entry", read_and_write<StandupGetResponse>,
                 R"({"day":"d","saved":{"blockers":"none","today":"b","yesterday":"a","id":7},"suggestion":"s"})",
                 R"({"day":"d","saved":{"yesterday":"a","today":"b","blockers":"none"},"suggestion":"s"})"},
        ReadCase{"empty transition answer reaches the page with three nulls", read_and_write<TransitionConfigResponse>,
                 R"({})", R"({"jira":null,"linear":null,"currentPrevStatus":null})"},
        ReadCase{"jira with only onStop; a third tracker is dropped", read_and_write<TransitionConfigResponse>,
                 R"({"github":{"onStart":"x"},"currentPrevStatus":"In Progress","jira":{"onStop":"To Do"}})",
                 R"({"jira":{"onStart":null,"onStop":"To Do","onDone":null},"linear":null,"currentPrevStatus":"In Progress"})"},
        ReadCase{"tracker settings in array form with all three values", read_and_write<TransitionConfigResponse>,
                 R"({"linear":[null,"Todo","Done"]})",
                 R"({"jira":null,"linear":{"onStart":null,"onStop":"Todo","onDone":"Done"},"currentPrevStatus":null})"}));

// ---------------------------------------------------------------------------
// Refused bodies: the reader's text, with where it stopped.

struct ErrorCase {
  // error_of is an instance of body_error, which fixes the record type. message holds the whole
  // text with line and column, both counted from 1, so adding even a blank to body can move the
  // expected position.
  const char* what;
  std::function<std::string(std::string_view)> error_of;
  std::string body;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class AnswerRefusal : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AnswerRefusal, NamesTheFaultAndPosition) {
  EXPECT_EQ(GetParam().error_of(GetParam().body), GetParam().message) << GetParam().body;
}

// A bad value is reported at its last character: the -1 ends in column 35. A missing key is
// reported at the closing brace, since only there is the record known to be incomplete, and with
// several missing the first in table order is named. A repeated key is refused before its value is
// read. A blank after it counts as read, so the key that ends in column 35 is reported at 36.
// Something left over, like the third array value or the x after the answer, is reported at its
// first character.
INSTANTIATE_TEST_SUITE_P(
    Session, AnswerRefusal,
    ::testing::Values(
        ErrorCase{"first missing required key in table order is named", body_error<LoginResponse>,
                  R"({"expires_in":3600,"team_slug":"s","team_name":"n"})",
                  "missing field `access_token` at line 1 column 51"},
        ErrorCase{"missing key on a later line", body_error<RefreshResponse>, "{\n  \"expires_in\": 5\n}",
                  "missing field `access_token` at line 3 column 1"},
        ErrorCase{"negative seconds", body_error<LoginResponse>, R"({"access_token":"a","expires_in":-1,"team_id":"t"})",
                  "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        ErrorCase{"fractional seconds", body_error<LoginResponse>, R"({"access_token":"a","expires_in":3600.5})",
                  "invalid type: floating point `3600.5`, expected u64 at line 1 column 39"},
        ErrorCase{"seconds as a string", body_error<RefreshResponse>, R"({"access_token":"a","expires_in":"60"})",
                  "invalid type: string \"60\", expected u64 at line 1 column 37"},
        ErrorCase{"access_token twice", body_error<RefreshResponse>,
                  R"({"access_token":"a","access_token":"b","expires_in":1})",
                  "duplicate field `access_token` at line 1 column 34"},
        ErrorCase{"access_token twice, blanks after the second key", body_error<RefreshResponse>,
                  R"({"access_token":"a", "access_token" : "b"})", "duplicate field `access_token` at line 1 column 36"},
        ErrorCase{"access token null", body_error<RefreshResponse>, R"({"access_token":null})",
                  "invalid type: null, expected a string at line 1 column 20"},
        ErrorCase{"a number where the record should be", body_error<LoginResponse>, "5",
                  "invalid type: integer `5`, expected struct LoginResponse at line 1 column 1"},
        ErrorCase{"realtime token array holding only the token", body_error<RealtimeTokenResponse>, R"(["tok"])",
                  "invalid length 1, expected struct RealtimeTokenResponse with 2 elements at line 1 column 7"},
        ErrorCase{"realtime token array with a third value", body_error<RealtimeTokenResponse>, R"(["t",5,1])",
                  "trailing characters at line 1 column 8"},
        ErrorCase{"realtime expiry beyond i64", body_error<RealtimeTokenResponse>,
                  R"({"token":"t","expires_at":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
        ErrorCase{"text after the answer", body_error<RealtimeTokenResponse>, R"({"token":"t","expires_at":1} x)",
                  "trailing characters at line 1 column 30"}));

// One bad row fails the whole answer. For team_snapshot, the totals and the counters, missing and
// null differ: left out they get a default, as null they are refused. An object as manual_status
// is reported at 120, the colon before it, because the brace is not taken, while 5 and true are
// reported at their last character. A teammate array of five values names 7, not 5: manual_status
// and away_reason, at positions 5 and 6 counted from 0, may be left out, so last_seen_at at 7 is
// the first one lacking.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, AnswerRefusal,
    ::testing::Values(
        ErrorCase{"empty object lacks tasks", body_error<Bootstrap>, "{}", "missing field `tasks` at line 1 column 2"},
        ErrorCase{"a null task row", body_error<Bootstrap>, R"({"tasks":[{"id":"k","provider":"p","external_id":"e"},null]})",
                  "invalid type: null, expected struct TaskRef at line 1 column 58"},
        ErrorCase{"user twice", body_error<Bootstrap>, R"({"user":null,"user":null,"tasks":[]})",
                  "duplicate field `user` at line 1 column 19"},
        ErrorCase{"teammate without status fails the whole answer", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[{"user_id":"u","display_name":"d","email":"e","role":"r"}]})",
                  "missing field `status` at line 1 column 86"},
        ErrorCase{"manual status as a number", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[{"user_id":"u","display_name":"d","email":"e","role":"r","status":"online","manual_status":5}]})",
                  "invalid type: integer `5`, expected a string at line 1 column 121"},
        ErrorCase{"manual status as a boolean", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[{"user_id":"u","display_name":"d","email":"e","role":"r","status":"online","manual_status":true}]})",
                  "invalid type: boolean `true`, expected a string at line 1 column 124"},
        ErrorCase{"manual status as an object", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[{"user_id":"u","display_name":"d","email":"e","role":"r","status":"online","manual_status":{}}]})",
                  "invalid type: map, expected a string at line 1 column 120"},
        ErrorCase{"manual status twice", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[{"manual_status":null,"manual_status":"away"}]})",
                  "duplicate field `manual_status` at line 1 column 66"},
        ErrorCase{"counter above u32", body_error<Bootstrap>, R"({"tasks":[],"current":{"active_seconds":4294967296}})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        ErrorCase{"negative counter", body_error<Bootstrap>, R"({"tasks":[],"current":{"idle_seconds":-1}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 40"},
        ErrorCase{"fractional counter", body_error<Bootstrap>, R"({"tasks":[],"current":{"idle_seconds":1.5}})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 41"},
        ErrorCase{"tasks null", body_error<Bootstrap>, R"({"tasks":null})",
                  "invalid type: null, expected a sequence at line 1 column 13"},
        ErrorCase{"team snapshot null", body_error<Bootstrap>, R"({"tasks":[],"team_snapshot":null})",
                  "invalid type: null, expected a sequence at line 1 column 32"},
        ErrorCase{"a null counter inside the totals", body_error<Bootstrap>,
                  R"({"tasks":[],"activity_today":{"active_seconds":null}})",
                  "invalid type: null, expected u32 at line 1 column 51"},
        ErrorCase{"totals null", body_error<Bootstrap>, R"({"tasks":[],"activity_today":null})",
                  "invalid type: null, expected struct ActivityTotals at line 1 column 33"},
        ErrorCase{"teammate row array with five values names position 7", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[["u","d","e","r","s"]]})",
                  "invalid length 7, expected struct TeammateSnapshot with 10 elements at line 1 column 50"},
        ErrorCase{"teammate row array with eight values names position 8", body_error<Bootstrap>,
                  R"({"tasks":[],"team_snapshot":[["u","d","e","r","s",null,null,null]]})",
                  "invalid length 8, expected struct TeammateSnapshot with 10 elements at line 1 column 65"},
        ErrorCase{"current task array with five values", body_error<Bootstrap>,
                  R"({"tasks":[],"current":["jira","1","K","t","u"]})",
                  "invalid length 5, expected struct CurrentTask with 10 elements at line 1 column 46"}));

// partial may be missing but not null, and column 26 is the end of that null. A fault in one list
// entry costs the whole list: a single hit without source refuses the search answer. For short
// arrays the column is the closing bracket: [true,false] stops at 12 with length 2, because
// event_id may be null in this form but not left out. CreateManualTaskResponse has one field, so
// its message says "1 element" in the singular.
INSTANTIATE_TEST_SUITE_P(
    Tasks, AnswerRefusal,
    ::testing::Values(
        ErrorCase{"partial null", body_error<TaskSearchResponse>, R"({"tasks":[],"partial":null})",
                  "invalid type: null, expected a boolean at line 1 column 26"},
        ErrorCase{"one hit without source fails the whole search", body_error<TaskSearchResponse>,
                  R"({"tasks":[{"provider":"jira","external_id":"1","title":"t","assigned_to_me":false}]})",
                  "missing field `source` at line 1 column 82"},
        ErrorCase{"suggestion whose title is null", body_error<SuggestedTasksResponse>,
                  R"({"tasks":[{"id":"s","provider":"p","external_id":"e","title":null}]})",
                  "invalid type: null, expected a string at line 1 column 65"},
        ErrorCase{"select answer array of two", body_error<SelectTaskResponse>, R"([true,false])",
                  "invalid length 2, expected struct SelectTaskResponse with 3 elements at line 1 column 12"},
        ErrorCase{"unpause answer without was_paused", body_error<UnpauseTaskResponse>, R"({"ok":true})",
                  "missing field `was_paused` at line 1 column 11"},
        ErrorCase{"manual task answer as an empty array", body_error<CreateManualTaskResponse>, "[]",
                  "invalid length 0, expected struct CreateManualTaskResponse with 1 element at line 1 column 2"},
        ErrorCase{"import answer whose task is a string", body_error<ImportTaskResponse>, R"({"task":"k"})",
                  "invalid type: string \"k\", expected struct TaskRef at line 1 column 11"}));

// suggestion and day need a string, whereas saved may be null or missing. Once saved is an object
// its own required keys count: column 57 is the inner closing brace, so the reader gives up before
// it reaches suggestion. A tracker given as a string is refused with the name of the record
// expected there. The array ["a","b"] stops at its bracket in column 17, because onDone has to be
// written out in array form, although the jira object above gets by with onStop alone.
INSTANTIATE_TEST_SUITE_P(
    StandupsAndTransitions, AnswerRefusal,
    ::testing::Values(
        ErrorCase{"standup without suggestion", body_error<StandupGetResponse>, R"({"day":"2024-05-01","saved":null})",
                  "missing field `suggestion` at line 1 column 33"},
        ErrorCase{"standup day null", body_error<StandupGetResponse>, R"({"day":null,"suggestion":"s"})",
                  "invalid type: null, expected a string at line 1 column 11"},
        ErrorCase{"saved without blockers fails the whole answer", body_error<StandupGetResponse>,
                  R"({"day":"2024-05-01","saved":{"yesterday":"y","today":"t"},"suggestion":"s"})",
                  "missing field `blockers` at line 1 column 57"},
        ErrorCase{"linear as a string", body_error<TransitionConfigResponse>, R"({"linear":"x"})",
                  "invalid type: string \"x\", expected struct ProviderTransitionConfig at line 1 column 13"},
        ErrorCase{"tracker settings array of two, although every field is optional",
                  body_error<TransitionConfigResponse>, R"({"jira":["a","b"]})",
                  "invalid length 2, expected struct ProviderTransitionConfig with 3 elements at line 1 column 17"}));

// ---------------------------------------------------------------------------
// Arguments from the pages: already parsed, so no position.

struct ArgCase {
  // One outcome field serves accepted and refused arguments alike: an error text here begins with
  // "invalid" or "missing", so it cannot pass for a written record or for the joined sign-in
  // fields.
  const char* what;
  std::string arg;
  std::string outcome;  // written record, or the error text
};

template <typename T>
std::string read_arg(const json::Value& v) {
  auto r = json::read_value<T>(v);
  return r ? json::to_json(*r) : r.error().message;
}

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.what; }

class SignInArgument : public ::testing::TestWithParam<ArgCase> {};

TEST_P(SignInArgument, Reads) {
  auto r = json::read_value<LoginArgs>(parsed(GetParam().arg));
  std::string got = r ? r->email + "|" + r->password + "|" + r->device_label : r.error().message;
  EXPECT_EQ(got, GetParam().outcome);
}

// Reading from a parsed value words one fault differently from reading a body. An array that is
// too long gives its full length, here 4, with "expected fewer elements in array", where a body
// says "trailing characters" at the first value too many. A short array reads the same in both,
// apart from the position. With only device_label given, both email and password are missing, and
// email is named because it comes first in the table.
INSTANTIATE_TEST_SUITE_P(
    LoginArgs, SignInArgument,
    ::testing::Values(
        ArgCase{"object", R"({"device_label":"Mac","password":"pw","email":"a@example.com"})", "a@example.com|pw|Mac"},
        ArgCase{"array of three", R"(["a@example.com","pw","Mac"])", "a@example.com|pw|Mac"},
        ArgCase{"extra key ignored", R"({"email":"e","password":"p","device_label":"l","remember":true})", "e|p|l"},
        ArgCase{"email null", R"({"email":null,"password":"p","device_label":"l"})",
                "invalid type: null, expected a string"},
        ArgCase{"missing keys named in table order", R"({"device_label":"l"})", "missing field `email`"},
        ArgCase{"short array", R"(["e","p"])", "invalid length 2, expected struct LoginArgs with 3 elements"},
        ArgCase{"long array", R"(["e","p","l","x"])", "invalid length 4, expected fewer elements in array"},
        ArgCase{"not a record", R"(true)", "invalid type: boolean `true`, expected struct LoginArgs"}));

class SearchHitArgument : public ::testing::TestWithParam<ArgCase> {};

// Writes the record back and compares it with the form the pages receive, so a field lost or
// altered while reading shows up in the text.
TEST_P(SearchHitArgument, Reads) {
  auto r = json::read_value<TaskSearchResult>(parsed(GetParam().arg));
  EXPECT_EQ(r ? json::to_json(*r) : r.error().message, GetParam().outcome);
}

// Serves as argument and as outcome: reading it and writing it back must give identical text. Two
// more cases reach the same text, from an object without id and url and from an array of ten
// values, so a field added to TaskSearchResult has to be added here and to that array.
const std::string kHitWritten =
    R"({"id":null,"integration_id":"i","provider":"jira","external_id":"1","external_key":"CV-1","title":"t",)"
    R"("url":null,"status":"To Do","source":"live","assigned_to_me":false})";

// id and url may be missing and become null, but assigned_to_me has no default. For {} the message
// names provider, since id and integration_id before it may be absent. With two bad values the
// parsed object is walked in key order, not in the order of the text: provider sorts before title,
// so its true is named although title was written first. In array form all ten places must be
// filled: nine values lack assigned_to_me, and eleven are one too many.
INSTANTIATE_TEST_SUITE_P(
    ImportResult, SearchHitArgument,
    ::testing::Values(
        ArgCase{"a hit exactly as the pages received it", kHitWritten, kHitWritten},
        ArgCase{"extra keys skipped, id missing",
                R"({"assigned_to_me":false,"source":"live","status":"To Do","title":"t","external_key":"CV-1",)"
                R"("external_id":"1","provider":"jira","integration_id":"i","_ui":{"selected":true}})",
                kHitWritten},
        ArgCase{"array of ten values", R"([null,"i","jira","1","CV-1","t",null,"To Do","live",false])", kHitWritten},
        ArgCase{"without assigned_to_me",
                R"({"provider":"jira","external_id":"1","title":"t","source":"live"})",
                "missing field `assigned_to_me`"},
        ArgCase{"title a number", R"({"provider":"jira","external_id":"1","title":5,"source":"live","assigned_to_me":true})",
                "invalid type: integer `5`, expected a string"},
        ArgCase{"of two bad values the one whose key sorts first is named",
                R"({"title":5,"provider":true,"external_id":"1","source":"live","assigned_to_me":true})",
                "invalid type: boolean `true`, expected a string"},
        ArgCase{"assigned_to_me not a boolean", R"({"provider":"p","external_id":"1","title":"t","source":"s","assigned_to_me":"yes"})",
                "invalid type: string \"yes\", expected a boolean"},
        ArgCase{"empty object", "{}", "missing field `provider`"},
        ArgCase{"array of nine", R"([null,null,"jira","1",null,"t",null,null,"live"])",
                "invalid length 9, expected struct TaskSearchResult with 10 elements"},
        ArgCase{"array of eleven", R"([null,null,"jira","1",null,"t",null,null,"live",true,1])",
                "invalid length 11, expected fewer elements in array"},
        ArgCase{"a string", R"("CV-1")", "invalid type: string \"CV-1\", expected struct TaskSearchResult"}));

// ---------------------------------------------------------------------------
// current_status: the same task as a generic value, keys in byte order.

TEST(CurrentStatusValue, NullWithoutATask) { EXPECT_EQ(json::write(current_task_value(std::nullopt)), "null"); }

// The sample gives five keys in mixed order, and the generic value must still hold all ten, sorted
// by byte: active_seconds comes first here, whereas the record itself is written with provider
// first. The missing counter becomes 0, other missing values null, and 4294967295 must survive the
// step into a generic number.
TEST(CurrentStatusValue, KeysInByteOrder) {
  auto b = json::read_body<Bootstrap>(
      R"({"tasks":[],"current":{"url":"u","title":"T","provider":"jira","idle_seconds":4294967295,"paused_at":"p"}})");
  // Must stay an ASSERT: it ends the test before b-> is used on a failed read, and prints the
  // reader's message.
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(json::write(current_task_value(b->current)),
            R"({"active_seconds":0,"away_since":null,"external_id":null,"external_key":null,"idle_seconds":4294967295,)"
            R"("paused_at":"p","provider":"jira","selected_at":null,"title":"T","url":"u"})");
}

}  // namespace
}  // namespace corvane
