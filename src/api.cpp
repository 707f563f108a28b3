#include "api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "json.hpp"
#include "log.hpp"
#include "record.hpp"

namespace corvane {

namespace {

constexpr const char* kUserAgent = "corvane-agent/0.1";
constexpr long kTimeoutMs = 10000;
constexpr long kMaxRedirects = 10;
// Idle handles kept for reuse; each one keeps its live connections.
constexpr std::size_t kPoolLimit = 8;
// A backend answer larger than this is refused rather than buffered.
constexpr std::size_t kBodyLimit = 16u << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpClient {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The most recently returned handle first: it is the one most likely to
  // hold a connection that is still open.
  CURL* acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    curl_easy_reset(h);  // keeps live connections and caches
    std::lock_guard lock(pool_mu);
    if (idle.size() < kPoolLimit) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

// ---------------------------------------------------------------------------
// Texts

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

Error builder_error(std::string why) { return Error("builder error", Error(std::move(why))); }

Error send_error(const std::string& url, std::string why) {
  return Error("error sending request for url (" + url + ")", Error(std::move(why)));
}

Error decode_error(Error why) { return context("error decoding response body", std::move(why)); }

Error status_error(long status, const std::string& url) {
  const char* kind = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  return Error(kind + status_text(status) + ") for url (" + url + ")");
}

// Body bytes as text: invalid UTF-8 becomes U+FFFD (one per maximal invalid
// subpart) and a leading byte-order mark is dropped.
std::string text_of(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char c = p[i + k];
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

// The first `count` characters (code points) of valid UTF-8.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// {"error":{"<key>":"text"}} -> text
std::optional<std::string> error_member(std::string_view body, std::string_view key) {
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

enum class Method { Get, Post, Put, Patch };
enum class Answer { Discard, Keep };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string_view> bearer;
  std::optional<std::string> body;  // JSON
  Answer answer = Answer::Keep;
};

struct Response {
  long status = 0;
  std::string url;  // where the answer came from, after any redirect
  std::string body;
  std::optional<Error> body_error;  // the answer's headers came, its body did not
};

struct Transfer {
  CURL* handle = nullptr;
  bool keep = true;
  std::string body;
  bool too_large = false;
  long block_status = 0;
  bool block_location = false;
  bool final_headers = false;
  long final_status = 0;
};

bool iprefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// Watches header blocks so that a failure after the final answer's headers
// (a body cut short) can be told from a request that never got an answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    long status = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = status * 10 + (line[i] - '0');
    t->block_status = status;
    t->block_location = false;
  } else if (iprefix(line, "location:")) {
    t->block_location = true;
  } else if (line == "\r\n" || line == "\n") {
    bool informational = t->block_status < 200;
    bool followed = t->block_status >= 300 && t->block_status < 400 && t->block_location;
    long code = 0;
    // A proxy's CONNECT answer also ends a block, but is not the answer.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (!informational && !followed && code == t->block_status) {
      t->final_headers = true;
      t->final_status = t->block_status;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->keep) return n;  // read off the wire so the connection stays reusable, never kept
  if (t->body.size() + n > kBodyLimit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Header values may not hold control characters (a CR or LF would start a
// new header line).
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The scheme a URL parser would read at the start of `url`, in lower case;
// empty when the text has none.
std::string scheme_of(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == ':') {
      std::string out(url.substr(0, i));
      for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return out;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// A URL that parses but is not http or https is refused naming the URL; one
// that does not parse at all, without it.
Error bad_scheme(const std::string& shown) {
  return Error("builder error for url (" + shown + ")", Error("URL scheme is not allowed"));
}

// The request URL as a URL parser prints it: scheme and host in lower case,
// a default port dropped, dot segments resolved. This is the text the
// failure messages carry. Fails with the builder error when the URL cannot
// be used at all.
Result<std::string> usable_url(const ApiClient& api, const Request& req) {
  if (!api.client || api.client->share == nullptr) return fail(builder_error("no HTTP client"));
  CURLU* u = curl_url();
  if (u == nullptr) return fail(builder_error("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    // Schemes with rules of their own (http, ftp, ...) must parse; any other
    // takes whatever follows its colon.
    std::string scheme = scheme_of(req.url);
    static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
    if (scheme.empty() || std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial))
      return fail(builder_error(curl_url_strerror(rc)));
    return fail(bad_scheme(scheme + req.url.substr(scheme.size())));
  }
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string lower(host);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0);
  }
  curl_free(host);
  std::string shown = req.url;
  char* text = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && text != nullptr) shown = text;
  curl_free(text);
  char* scheme = nullptr;
  bool web = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  if (!web) return fail(bad_scheme(shown));
  if (req.bearer && !valid_header_value(*req.bearer)) return fail(builder_error("invalid header value"));
  return shown;
}

Result<Response> send(const ApiClient& api, const Request& req) {
  const std::string shown_url = CV_TRY(usable_url(api, req));
  HttpClient& client = *api.client;
  CURL* h = client.acquire();
  if (h == nullptr) return fail(builder_error("cannot create a transfer"));

  Transfer t;
  t.handle = h;
  t.keep = req.answer == Answer::Keep;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  // curl would otherwise hold larger bodies back for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  if (req.body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string auth;
  if (req.bearer) {
    auth = "Authorization: Bearer ";
    auth += *req.bearer;
    headers = curl_slist_append(headers, auth.c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  switch (req.method) {
    case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case Method::Post: curl_easy_setopt(h, CURLOPT_POST, 1L); break;
    case Method::Put: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Patch: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
  }
  if (req.method != Method::Get) {
    // curl reads the body from our buffer, which outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
  }

  CURLcode rc = curl_easy_perform(h);

  Response out;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  out.url = shown_url;
  if (redirects > 0) {
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      out.url = effective;
  }
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  curl_slist_free_all(headers);
  client.release(h);

  if (rc == CURLE_OK) {
    out.status = code;
    out.body = std::move(t.body);
    return out;
  }
  if (!t.final_headers) return fail(send_error(out.url, std::move(why)));
  out.status = t.final_status;
  out.body_error = decode_error(Error(t.too_large ? "response body too large" : std::move(why)));
  return out;
}

// ---------------------------------------------------------------------------
// Answer handling

using Query = std::initializer_list<std::pair<std::string_view, std::string_view>>;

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

bool success(long status) { return status >= 200 && status <= 299; }

// The client's status error: only 400-599 fail; 1xx and 3xx pass.
Result<void> check_status(const Response& r) {
  if (r.status >= 400 && r.status <= 599) return fail(status_error(r.status, r.url));
  return {};
}

// The answer read as text for an error message; unreadable counts as empty.
std::string body_text(const Response& r) { return r.body_error ? std::string() : text_of(r.body); }

template <typename T>
Result<T> decode(const Response& r) {
  if (r.body_error) return fail(*r.body_error);
  auto value = json::read_body<T>(r.body);
  if (!value) return fail(decode_error(std::move(value.error())));
  return value;
}

template <typename Body>
Request post(std::string url, const Body& body, Answer answer, std::optional<std::string_view> bearer) {
  return Request{Method::Post, std::move(url), bearer, json::to_json(body), answer};
}

Request get(std::string url, std::string_view bearer) {
  return Request{Method::Get, std::move(url), bearer, std::nullopt, Answer::Keep};
}

Result<void> status_only(const ApiClient& api, Request req) {
  req.answer = Answer::Discard;
  Response r = CV_TRY(send(api, req));
  return check_status(r);
}

template <typename T>
Result<T> checked_decode(const ApiClient& api, const Request& req) {
  Response r = CV_TRY(send(api, req));
  CV_TRY_VOID(check_status(r));
  return decode<T>(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason != nullptr ? reason : "<unknown status code>");
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> parse_error_code(std::string_view body) { return error_member(body, "code"); }

Result<ApiClient> ApiClient::create(std::string base) {
  global_init();
  auto client = std::make_shared<HttpClient>();
  client->share = curl_share_init();
  if (client->share == nullptr) return fail(builder_error("cannot create the connection share"));
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share, opt, value);
  };
  set(CURLSHOPT_LOCKFUNC, share_lock);
  set(CURLSHOPT_UNLOCKFUNC, share_unlock);
  set(CURLSHOPT_USERDATA, static_cast<void*>(client.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return fail(builder_error(curl_share_strerror(rc)));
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

RefreshOutcome ApiClient::refresh_session(std::string_view refresh_token, std::string_view device_id) const {
  RefreshRequest body{std::string(refresh_token), std::string(device_id)};
  auto sent = send(*this, post(url_for(*this, "/api/auth/device/refresh"), body, Answer::Keep, std::nullopt));
  if (!sent) return refresh::Other{std::move(sent.error())};
  const Response& r = *sent;
  if (r.status == 401) return refresh::Unauthorized{body_text(r)};
  if (r.status == 409) {
    std::string text = body_text(r);
    if (parse_error_code(text) == "rotation_conflict") return refresh::RotationConflict{std::move(text)};
    return refresh::Other{Error("refresh 409 (unexpected code): " + text)};
  }
  if (success(r.status)) {
    auto decoded = decode<RefreshResponse>(r);
    if (!decoded) return refresh::Other{std::move(decoded.error())};
    return std::move(*decoded);
  }
  return refresh::Other{Error("refresh " + status_text(r.status) + ": " + body_text(r))};
}

// --- /api/agent/

Result<void> ApiClient::heartbeat(std::string_view token, const Heartbeat& beat) const {
  return status_only(*this, post(url_for(*this, "/api/agent/heartbeat"), beat, Answer::Discard, token));
}

Result<void> ApiClient::upload_audit_summary(std::string_view token, const AuditUpload& upload) const {
  return status_only(*this, post(url_for(*this, "/api/agent/audit-summary"), upload, Answer::Discard, token));
}

Result<Bootstrap> ApiClient::bootstrap(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/agent/bootstrap", {{"teamId", team_id}}), token)));
  if (!success(r.status))
    return fail("bootstrap " + status_text(r.status) + " " + r.url + ": " + body_text(r));
  return decode<Bootstrap>(r);
}

Result<RealtimeTokenResponse> ApiClient::realtime_token(std::string_view token) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/agent/realtime-token"), token)));
  if (!success(r.status)) return fail("realtime_token " + status_text(r.status) + ": " + body_text(r));
  return decode<RealtimeTokenResponse>(r);
}

Result<void> ApiClient::set_locale(std::string_view token, std::string_view locale) const {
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
    std::string text = body_text(r);
    if (auto message = error_member(text, "message")) return fail(std::move(*message));
    return fail(first_chars(text, 200));
  }
  return decode<ImportTaskResponse>(r);
}

Result<TaskSearchResponse> ApiClient::search_tasks(std::string_view token, std::string_view team_id,
                                                   std::string_view query) const {
  Response r = CV_TRY(
      send(*this, get(url_for(*this, "/api/tasks/search", {{"teamId", team_id}, {"q", query}}), token)));
  if (!success(r.status)) {
    log::warn("corvane::api", "search_tasks failed",
              {{"status", std::to_string(r.status)}, {"body", body_text(r)}});
    return fail("search_tasks: " + status_text(r.status));
  }
  return decode<TaskSearchResponse>(r);
}

Result<SuggestedTasksResponse> ApiClient::suggested_tasks(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/tasks/suggested", {{"teamId", team_id}}), token)));
  if (!success(r.status)) {
    log::warn("corvane::api", "suggested_tasks failed",
              {{"status", std::to_string(r.status)}, {"body", body_text(r)}});
    return fail("suggested_tasks: " + status_text(r.status));
  }
  return decode<SuggestedTasksResponse>(r);
}

// --- standups and transitions

Result<StandupGetResponse> ApiClient::get_standup(std::string_view token, std::string_view team_id) const {
  Response r = CV_TRY(send(*this, get(url_for(*this, "/api/standups", {{"teamId", team_id}}), token)));
  if (!success(r.status)) return fail("get_standup " + status_text(r.status) + ": " + body_text(r));
  return decode<StandupGetResponse>(r);
}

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
