/*
 * Turns typed calls into HTTP exchanges and the answers back into typed results or errors. An
 * operation describes its exchange as a Request, send() checks it and hands it to the http layer,
 * and the Response then takes one of three ways: status_only for calls without a result,
 * checked_decode for a status check followed by decoding, or the operation's own branches where a
 * failed status needs its own text. A Response with a 4xx or 5xx status counts as a successful
 * send, so the status must be looked at before the body is decoded. The one state kept between
 * calls is the thread-local URL pair in usable_url.
 */
#include "api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "http.hpp"
#include "json.hpp"
#include "text.hpp"
#include "log.hpp"
#include "record.hpp"

namespace corvane {

namespace {

constexpr const char* kUserAgent = "corvane-agent/0.1";
constexpr long kTimeoutMs = 10000;

using http::builder_error;
using http::decode_error;
using http::Method;
using http::Response;

// ---------------------------------------------------------------------------
// Texts

// A failure that is the answer's, noted with its status and code.
Error answer_error(const Response& r, std::string text) {
  // A body that could not be read has no code to look for, so the code stays empty. A 404 with
  // {"error":{"code":"gone"}} notes 404 and "gone".
  return Error(std::move(text), Exchange{.status = r.status, .code = r.body_error ? std::string() : error_code_of(r.body)});
}

// check_status calls this for 400 to 599, so one comparison with 500 picks the wording: 404 is a
// client error, 503 a server error.
Error status_error(const Response& r) {
  const char* kind = r.status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  return answer_error(r, kind + http::status_text(r.status) + ") for url (" + r.url + ")");
}

// Body bytes as text: invalid UTF-8 becomes U+FFFD and a leading byte-order
// mark is dropped.
std::string text_of(std::string_view bytes) {
  // A body under three bytes fails the test, so remove_prefix cannot run past its end. One mark is
  // dropped; a second one right behind it stays in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return text::utf8_lossy(bytes);
}

// {"error":{"<key>":"text"}} -> text
std::optional<std::string> error_member(std::string_view body, std::string_view key) {
  // Each miss on the way down gives nullopt, so callers need a single test. A plain string under
  // "error" is a miss here too; error_code_of reads that shape.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* error = parsed->find_last("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const json::Value* value = error->find_last(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->string;
}

// ---------------------------------------------------------------------------
// One exchange

enum class Answer { Discard, Keep };

// One exchange as an operation describes it. bearer is a view: the token must live until send()
// returns, which holds because the operations pass on their own argument and wait for the answer.
// Without a bearer no Authorization header is sent.
struct Request {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string_view> bearer;
  std::optional<std::string> body;  // JSON
  Answer answer = Answer::Keep;
};

// The request URL as the failure texts print it, or the builder error.
Result<std::string> usable_url(const ApiClient& api, const Request& req) {
  // ApiClient is a plain aggregate and can be built without create(), so the client may be null;
  // send() dereferences it right after this function succeeds.
  if (!api.client) return fail(builder_error("no HTTP client"));
  // The shown form depends on the URL alone, and a thread mostly asks for one
  // URL again and again (the beat's, every 20 seconds): the last one is kept
  // rather than parsed anew each time.
  thread_local std::string last_url;
  // Both strings belong to one thread, so they need no lock. They are replaced together and after
  // shown_url succeeded, so an unusable URL is not remembered and reports its error at each call.
  thread_local std::string last_shown;
  // The test for empty covers the first call with an empty req.url: it would equal the initial
  // last_url and be answered with an empty text instead of going through shown_url.
  if (last_url.empty() || last_url != req.url) {
    std::string parsed = CV_TRY(http::shown_url(req.url));
    last_url = req.url;
    last_shown = std::move(parsed);
  }
  std::string shown = last_shown;
  // Must pass before send() joins the token into a header line. The URL is checked first, so a
  // call with both wrong reports the URL.
  if (req.bearer && !http::valid_header_value(*req.bearer)) return fail(builder_error("invalid header value"));
  return shown;
}

// The checks in usable_url come first, so a missing client, bad URL or bad token fails before
// anything goes out. The shown URL travels along for the failure texts.
Result<Response> send(const ApiClient& api, const Request& req) {
  const std::string shown_url = CV_TRY(usable_url(api, req));
  http::Request out{.method = req.method, .url = req.url, .body = req.body, .keep_body = req.answer == Answer::Keep};
  if (req.bearer) out.headers.push_back("Authorization: Bearer " + std::string(*req.bearer));
  return http::send(*api.client, out, shown_url);
}

// ---------------------------------------------------------------------------
// Answer handling

using Query = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The path goes in as it is, while keys and values are encoded, so a "&" in a search text cannot
// start another pair. "/api/tasks/search" with teamId "7" and q "a b" gives
// "/api/tasks/search?teamId=7&q=a+b" behind the base.
std::string url_for(const ApiClient& api, std::string_view path, Query query = {}) {
  std::string url = api.base;
  url += path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    url.push_back(sep);
    url += form_encode(k);
    url.push_back('=');
    url += form_encode(v);
    sep = '&';
  }
  return url;
}

// Stricter than check_status: a 304 passes there but fails here. Operations with their own failure
// texts use this one.
bool success(long status) { return status >= 200 && status <= 299; }

// The client's status error: only 400-599 fail; 1xx and 3xx pass.
Result<void> check_status(const Response& r) {
  // A 3xx that passes here goes on to decoding in checked_decode and stands or falls by its body;
  // in status_only it counts as done.
  if (r.status >= 400 && r.status <= 599) return fail(status_error(r));
  return {};
}

// The answer read as text; unreadable counts as empty.
std::string body_text(const Response& r) { return r.body_error ? std::string() : text_of(r.body); }

// The answer as an error text or a log line carries it.
std::string shown_body(const Response& r) { return bounded_body(body_text(r)); }

// The reader gets the raw bytes, not body_text's version, so no byte-order mark is dropped and no
// invalid byte replaced before parsing. A read failure is returned as recorded, without trying to
// parse.
template <typename T>
Result<T> decode(const Response& r) {
  if (r.body_error) return fail(*r.body_error);
  auto value = json::read_body<T>(r.body);
  if (!value) return fail(decode_error(std::move(value.error())));
  return value;
}

// The body is serialized here, so the record may end once this returns. The bearer stays a view
// and may not.
template <typename Body>
Request post(std::string url, const Body& body, Answer answer, std::optional<std::string_view> bearer) {
  return Request{Method::Post, std::move(url), bearer, json::to_json(body), answer};
}

Request get(std::string url, std::string_view bearer) {
  return Request{Method::Get, std::move(url), bearer, std::nullopt, Answer::Keep};
}

// Takes the request by value because it overrides answer: whatever the caller set, the body is not
// kept.
Result<void> status_only(const ApiClient& api, Request req) {
  req.answer = Answer::Discard;
  Response r = CV_TRY(send(api, req));
  return check_status(r);
}

// The status is checked before decoding, so a 404 with an HTML page is reported as a 404 and not
// as an unreadable answer.
template <typename T>
Result<T> checked_decode(const ApiClient& api, const Request& req) {
  Response r = CV_TRY(send(api, req));
  CV_TRY_VOID(check_status(r));
  return decode<T>(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, 0xE9 would make c >> 4 an index in front of
  // kHex.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // High half first: 0xE9 gives index 14, then 9, so "%E9". A literal "+" becomes "%2B" and
      // stays apart from a blank.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> parse_error_code(std::string_view body) { return error_member(body, "code"); }

// Parses on its own instead of using error_member, since "error" may be the text itself.
// {"error":"expired"} gives "expired"; {"error":{"code":5}} gives an empty string.
std::string error_code_of(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* error = parsed->find_last("error");
  if (error == nullptr) return {};
  if (error->is_string()) return error->string;
  if (!error->is_object()) return {};
  const json::Value* code = error->find_last("code");
  return code != nullptr && code->is_string() ? code->string : std::string();
}

std::string bounded_body(std::string_view text, std::size_t max_chars) {
  // The cut is detected by comparing byte sizes. With the default bound, 200 ASCII characters pass
  // unchanged, while 250 keep the first 200 and gain "… [cut, 250 bytes]": the number is the whole
  // size, not what was dropped.
  std::string out = text::first_chars(text, max_chars);
  if (out.size() < text.size()) out += "… [cut, " + std::to_string(text.size()) + " bytes]";
  return out;
}

Result<ApiClient> ApiClient::create(std::string base) {
  auto client = CV_TRY(http::make_client({.user_agent = kUserAgent, .timeout_ms = kTimeoutMs}));
  return ApiClient{std::move(base), std::move(client)};
}

// --- /api/auth/device/

Result<LoginResponse> ApiClient::login(const LoginRequest& request) const {
  return checked_decode<LoginResponse>(
      *this, post(url_for(*this, "/api/auth/device/login"), request, Answer::Keep, std::nullopt));
}

Result<void> ApiClient::password_reset(std::string_view email) const {
  PasswordResetRequest body{std::string(email)};
  return status_only(*this, post(url_for(*this, "/api/auth/device/password-reset"), body, Answer::Discard,
                                 std::nullopt));
}

Result<LoginResponse> ApiClient::exchange_supabase(const ExchangeSupabaseRequest& request) const {
  return checked_decode<LoginResponse>(
      *this, post(url_for(*this, "/api/auth/device/exchange-supabase"), request, Answer::Keep, std::nullopt));
}

// Gives a variant instead of a Result, so the caller can tell a 401 and a rotation conflict from
// other failures without reading error texts. Transport and decode errors end up in Other.
RefreshOutcome ApiClient::refresh_session(std::string_view refresh_token, std::string_view device_id) const {
  RefreshRequest body{std::string(refresh_token), std::string(device_id)};
  auto sent = send(*this, post(url_for(*this, "/api/auth/device/refresh"), body, Answer::Keep, std::nullopt));
  if (!sent) return refresh::Other{std::move(sent.error())};
  const Response& r = *sent;
  if (r.status == 401) return refresh::Unauthorized{shown_body(r)};
  if (r.status == 409) {
    std::string text = body_text(r);
    // A body without a code gives nullopt, which compares unequal, so such a 409 falls through to
    // Other. The code is searched in the whole text; cutting it first could break the JSON.
    if (parse_error_code(text) == "rotation_conflict") return refresh::RotationConflict{bounded_body(text)};
    return refresh::Other{answer_error(r, "refresh 409 (unexpected code): " + bounded_body(text))};
  }
  if (success(r.status)) {
    auto decoded = decode<RefreshResponse>(r);
    if (!decoded) return refresh::Other{std::move(decoded.error())};
    return std::move(*decoded);
  }
  // Left here are statuses outside 2xx other than 401 and 409, 3xx included.
  return refresh::Other{answer_error(r, "refresh " + http::status_text(r.status) + ": " + shown_body(r))};
}

// --- /api/agent/

Result<void> ApiClient::heartbeat(std::string_view token, const Heartbeat& beat) const {
  return status_only(*this, post(url_for(*this, "/api/agent/heartbeat"), beat, Answer::Discard, token));
}

Result<void> ApiClient::upload_audit_summary(std::string_view token, const AuditUpload& upload) const {
  return status_only(*this, post(url_for(*this, "/api/agent/audit-summary"), upload, Answer::Discard, token));
}

// Tests with success(), so a 3xx is a failure here and its body goes into the error text.
Result<Bootstrap> ApiClient::bootstrap(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/agent/bootstrap", {{"teamId", team_id}}), token)));
  if (!success(r.status))
    return fail(answer_error(r, "bootstrap " + http::status_text(r.status) + " " + r.url + ": " + shown_body(r)));
  return decode<Bootstrap>(r);
}

Result<RealtimeTokenResponse> ApiClient::realtime_token(std::string_view token) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/agent/realtime-token"), token)));
  if (!success(r.status))
    return fail(answer_error(r, "realtime_token " + http::status_text(r.status) + ": " + shown_body(r)));
  return decode<RealtimeTokenResponse>(r);
}

Result<void> ApiClient::set_locale(std::string_view token, std::string_view locale) const {
  // The body has one key and no record type, so it is written directly. The request is built by
  // hand because post() fixes the method.
  json::Writer w;
  w.begin_object();
  w.key("locale");
  w.string(locale);
  w.end_object();
  Request req{Method::Patch, url_for(*this, "/api/agent/me"), token, w.take(), Answer::Discard};
  return status_only(*this, std::move(req));
}

// --- /api/tasks/

Result<SelectTaskResponse> ApiClient::select_task(std::string_view token, const SelectTaskRequest& request) const {
  return checked_decode<SelectTaskResponse>(
      *this, post(url_for(*this, "/api/tasks/select"), request, Answer::Keep, token));
}

Result<void> ApiClient::clear_task(std::string_view token, const ClearTaskRequest& request) const {
  return status_only(*this, post(url_for(*this, "/api/tasks/clear"), request, Answer::Discard, token));
}

Result<void> ApiClient::resume_task(std::string_view token, const ResumeTaskRequest& request) const {
  return status_only(*this, post(url_for(*this, "/api/tasks/resume"), request, Answer::Discard, token));
}

Result<UnpauseTaskResponse> ApiClient::unpause_task(std::string_view token,
                                                    const UnpauseTaskRequest& request) const {
  return checked_decode<UnpauseTaskResponse>(
      *this, post(url_for(*this, "/api/tasks/unpause"), request, Answer::Keep, token));
}

Result<CreateManualTaskResponse> ApiClient::create_manual_task(std::string_view token,
                                                               const CreateManualTaskRequest& request) const {
  return checked_decode<CreateManualTaskResponse>(
      *this, post(url_for(*this, "/api/tasks/manual"), request, Answer::Keep, token));
}

Result<ImportTaskResponse> ApiClient::import_task(std::string_view token, const ImportTaskRequest& request) const {
  Response r = CV_TRY(send(*this, post(url_for(*this, "/api/tasks/import"), request, Answer::Keep, token)));
  if (!success(r.status)) {
    // Without a message string the body itself is the text, with the shorter bound: a
    // 600-character message is shown whole, a 600-character body without one is cut to 200.
    std::string text = body_text(r);
    // The message is written for the user and shown whole up to a longer bound.
    if (auto message = error_member(text, "message"))
      return fail(answer_error(r, bounded_body(*message, kMessageChars)));
    return fail(answer_error(r, bounded_body(text)));
  }
  return decode<ImportTaskResponse>(r);
}

Result<TaskSearchResponse> ApiClient::search_tasks(std::string_view token, std::string_view team_id,
                                                   std::string_view query) const {
  Response r = CV_TRY(
      send(*this, get(url_for(*this, "/api/tasks/search", {{"teamId", team_id}, {"q", query}}), token)));
  if (!success(r.status)) {
    // The body goes to the log alone. The returned error is plain text with the status in it and
    // does not go through answer_error, so no status or code is noted on it.
    log::warn("corvane::api", "search_tasks failed",
              {{"status", std::to_string(r.status)}, {"body", shown_body(r)}});
    return fail("search_tasks: " + http::status_text(r.status));
  }
  return decode<TaskSearchResponse>(r);
}

Result<SuggestedTasksResponse> ApiClient::suggested_tasks(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/tasks/suggested", {{"teamId", team_id}}), token)));
  // Same split as in search_tasks: the body is logged, the caller gets the status text.
  if (!success(r.status)) {
    log::warn("corvane::api", "suggested_tasks failed",
              {{"status", std::to_string(r.status)}, {"body", shown_body(r)}});
    return fail("suggested_tasks: " + http::status_text(r.status));
  }
  return decode<SuggestedTasksResponse>(r);
}

// --- standups and transitions

Result<StandupGetResponse> ApiClient::get_standup(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/standups", {{"teamId", team_id}}), token)));
  if (!success(r.status))
    return fail(answer_error(r, "get_standup " + http::status_text(r.status) + ": " + shown_body(r)));
  return decode<StandupGetResponse>(r);
}

// A PUT, hence no post(); the record's table still decides the JSON.
Result<void> ApiClient::save_standup(std::string_view token, const SaveStandupRequest& request) const {
  Request req{Method::Put, url_for(*this, "/api/standups"), token, json::to_json(request), Answer::Discard};
  return status_only(*this, std::move(req));
}

Result<TransitionConfigResponse> ApiClient::transition_config(std::string_view token,
                                                              std::string_view team_id) const {
  return checked_decode<TransitionConfigResponse>(
      *this, get(url_for(*this, "/api/integrations/auto-transition", {{"teamId", team_id}}), token));
}

}  // namespace corvane
