#pragma once
// The typed client of the backend API. Every exchange with the backend goes
// through one ApiClient: the base URL plus one HTTP client (libcurl) shared by
// the whole process, so connections are reused across heartbeats, uploads and
// commands. Calls block; callers run them on pool threads. Safe to use from
// several threads at once without a lock.
//
// Request pattern: URL = base + path (nothing trimmed or inserted, so a base
// ending in "/" gives "//api"), query pairs form-encoded in a fixed order,
// bodies compact JSON with Content-Type application/json, and the bearer
// header on every operation outside /api/auth/device/. Each request is bounded
// by a 10-second total time-out; redirects are followed (at most 10) within the
// request's origin only, since every request carries a credential.
//
// Failure texts (the display text of the returned Error):
//   "error sending request for url (URL)"       no connection, DNS, TLS, time-out
//   "HTTP status client error (404 Not Found) for url (URL)"   status check, 400-499
//   "HTTP status server error (500 Internal Server Error) for url (URL)"  500-599
//   "error decoding response body"              expected answer unreadable; the
//                                               reader's message is the cause
//   "builder error"                             base does not make a URL, or a
//                                               token that cannot be a header value
//   "builder error for url (URL)"               a URL, but not an http(s) one
//   "redirect to another origin refused (307 Temporary Redirect to ORIGIN) for url (URL)"
// URL is the request URL as a URL parser prints it (scheme and host in lower
// case, a default port left out), or where the answer came from after a
// redirect. Plus each operation's own texts, noted below, where {body} is the
// answer through bounded_body. Only search_tasks and suggested_tasks log (a
// warning, before their error). A failure that is the answer's (a status
// error, an operation's own text for a status) notes its status and the body's
// error code; a request without answer notes that.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_records.hpp"
#include "error.hpp"

namespace corvane {

// libcurl state shared by every copy of an ApiClient: a pool of reusable
// handles (each keeps its live connections) and a shared DNS / TLS-session
// cache. Defined in api.cpp.
namespace http {
struct Client;
}  // namespace http

// The outcomes of the session refresh other than success.
namespace refresh {
// Each body is bounded_body's text.
struct Unauthorized {  // 401; the body text, empty when unreadable
  std::string body;
};
struct RotationConflict {  // 409 whose error code is exactly "rotation_conflict"
  std::string body;
};
struct Other {  // anything else: transport, decode, "refresh 409 (unexpected code): ...", "refresh {status}: ..."
  Error error;
};
}  // namespace refresh

using RefreshOutcome =
    std::variant<RefreshResponse, refresh::Unauthorized, refresh::RotationConflict, refresh::Other>;

struct ApiClient {
  std::string base;  // exactly as configured; `api_base` answers it
  std::shared_ptr<http::Client> client;

  // Builds the shared HTTP client. The base is stored unchanged and not
  // checked here: an unusable base fails every request with "builder error".
  static Result<ApiClient> create(std::string base);

  // --- /api/auth/device/ (no Authorization header)
  // POST /api/auth/device/login. Status check, decode.
  Result<LoginResponse> login(const LoginRequest& request) const;
  // POST /api/auth/device/password-reset {"email":...}. Status check; answer not read.
  Result<void> password_reset(std::string_view email) const;
  // POST /api/auth/device/exchange-supabase. Status check, decode.
  Result<LoginResponse> exchange_supabase(const ExchangeSupabaseRequest& request) const;
  // POST /api/auth/device/refresh. Never fails outside refresh::Other.
  RefreshOutcome refresh_session(std::string_view refresh_token, std::string_view device_id) const;

  // --- bearer operations
  // POST /api/agent/heartbeat. Status check; answer not read.
  Result<void> heartbeat(std::string_view token, const Heartbeat& beat) const;
  // POST /api/agent/audit-summary. Status check; answer not read.
  Result<void> upload_audit_summary(std::string_view token, const AuditUpload& upload) const;
  // GET /api/agent/bootstrap?teamId=. Outside 200-299: "bootstrap {status} {url}: {body}".
  Result<Bootstrap> bootstrap(std::string_view token, std::string_view team_id) const;
  // GET /api/agent/realtime-token. Outside 200-299: "realtime_token {status}: {body}".
  Result<RealtimeTokenResponse> realtime_token(std::string_view token) const;
  // PATCH /api/agent/me {"locale":...}. Status check; answer not read.
  Result<void> set_locale(std::string_view token, std::string_view locale) const;
  // POST /api/tasks/select. Status check, decode.
  Result<SelectTaskResponse> select_task(std::string_view token, const SelectTaskRequest& request) const;
  // POST /api/tasks/clear. Status check; answer not read.
  Result<void> clear_task(std::string_view token, const ClearTaskRequest& request) const;
  // POST /api/tasks/resume. Status check; answer not read.
  Result<void> resume_task(std::string_view token, const ResumeTaskRequest& request) const;
  // POST /api/tasks/unpause. Status check, decode.
  Result<UnpauseTaskResponse> unpause_task(std::string_view token, const UnpauseTaskRequest& request) const;
  // POST /api/tasks/manual. Status check, decode.
  Result<CreateManualTaskResponse> create_manual_task(std::string_view token,
                                                      const CreateManualTaskRequest& request) const;
  // POST /api/tasks/import. Outside 200-299: the body's error.message (its
  // first kMessageChars characters), else bounded_body of the body.
  Result<ImportTaskResponse> import_task(std::string_view token, const ImportTaskRequest& request) const;
  // GET /api/tasks/search?teamId=&q=. Outside 200-299: warning
  // "search_tasks failed" {status, body}, then "search_tasks: {status}".
  Result<TaskSearchResponse> search_tasks(std::string_view token, std::string_view team_id,
                                          std::string_view query) const;
  // GET /api/tasks/suggested?teamId=. Outside 200-299: warning
  // "suggested_tasks failed" {status, body}, then "suggested_tasks: {status}".
  Result<SuggestedTasksResponse> suggested_tasks(std::string_view token, std::string_view team_id) const;
  // GET /api/standups?teamId=. Outside 200-299: "get_standup {status}: {body}".
  Result<StandupGetResponse> get_standup(std::string_view token, std::string_view team_id) const;
  // PUT /api/standups. Status check; answer not read.
  Result<void> save_standup(std::string_view token, const SaveStandupRequest& request) const;
  // GET /api/integrations/auto-transition?teamId=. Status check, decode.
  Result<TransitionConfigResponse> transition_config(std::string_view token, std::string_view team_id) const;
};

// The `code` string of a body shaped {"error":{"code":"..."}}; none for
// anything else (not JSON, no such member, a code that is not a string).
std::optional<std::string> parse_error_code(std::string_view body);

// The error code a failed answer's body names, as {"error":{"code":"..."}}
// (the backend) or {"error":"..."} (the auth service); empty for anything else.
std::string error_code_of(std::string_view body);

// How much of a peer's body an error text or a log line carries: a body can be
// megabytes, and each error text is logged, answered to the pages (which
// render it) and sent with crash reports.
inline constexpr std::size_t kBodyTextChars = 200;
// A message the backend wrote for the user (the import's error.message).
inline constexpr std::size_t kMessageChars = 1000;

// The first `max_chars` characters of `text`, followed by
// "… [cut, <bytes> bytes]" when there was more.
std::string bounded_body(std::string_view text, std::size_t max_chars = kBodyTextChars);

// Form encoding of one query key or value: blank -> "+", every byte other
// than an ASCII letter, digit, "*", "-", "." or "_" -> "%XX" (upper case).
std::string form_encode(std::string_view text);

}  // namespace corvane
