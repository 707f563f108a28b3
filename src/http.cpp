#include "http.hpp"

// The per-library loaders of TLS's error texts are kept for compatibility;
// they are the only way to load the texts after a start without them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <curl/curl.h>
#include <openssl/cryptoerr_legacy.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

// GnuTLS comes into the process with libcurl's LDAP and RTMP support, which
// no transfer here uses (only http and https, over OpenSSL), and at its load
// it starts itself: its algorithm tables, its random generator and its
// priority lists, 0.9 MiB of the agent's memory. Before that it asks the
// program through this weak hook, as it asks GLib's TLS module, which starts
// it explicitly where it is needed; nothing in this process needs it. The
// programs export the hook (CMakeLists.txt).
extern "C" int _gnutls_global_init_skip() { return 1; }

namespace corvane::http {
namespace {

// Redirects are followed within the request's own origin only: every request
// of ours carries a credential (a bearer token, a password, a refresh token,
// the sign-in code with its verifier or the service key), and none of them may
// reach a host the request was not addressed to, nor travel in the clear after
// https.
constexpr long kMaxRedirects = 10;
// Idle handles kept for reuse; each one keeps its live connections.
constexpr std::size_t kPoolLimit = 8;

thread_local const CancelToken* t_cancel = nullptr;

// curl asks this many times a second while a transfer runs, waiting for an
// answer included; a non-zero answer abandons the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(user)->cancelled() ? 1 : 0;
}

}  // namespace

CancelScope::CancelScope(const CancelToken& token) : previous_(t_cancel) { t_cancel = &token; }

CancelScope::~CancelScope() { t_cancel = previous_; }

struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  ClientOptions options;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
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
  static_cast<Client*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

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

struct Transfer {
  CURL* handle = nullptr;
  bool keep = true;
  std::string body;
  bool too_large = false;
  std::size_t limit = 0;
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
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Header values may not hold control characters (a CR or LF would start a
// new header line).
bool header_value_ok(std::string_view v) {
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

// Scheme, host and port, in lower case and with the scheme's default port
// filled in; none for a URL that does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      out = Origin{scheme, host, port != nullptr ? port : ""};
      for (std::string* part : {&out->scheme, &out->host})
        for (char& ch : *part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// "https://host" with the default port left out, as a browser names an origin.
std::string origin_text(const Origin& o) {
  std::string out = o.scheme + "://" + o.host;
  bool default_port = (o.scheme == "http" && o.port == "80") || (o.scheme == "https" && o.port == "443");
  if (!o.port.empty() && !default_port) out += ":" + o.port;
  return out;
}

// The answer's Location as an absolute URL when the answer is a redirect.
std::optional<std::string> redirect_target(CURL* h, long status) {
  if (status < 300 || status > 399) return std::nullopt;
  char* target = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) return std::nullopt;
  return std::string(target);
}

// How the next hop asks: 303 always fetches with GET, 301 and 302 turn a POST
// into a GET (as browsers do), 307 and 308 repeat the request as it was.
bool redirect_drops_body(long status, Method method) {
  if (method == Method::Get) return false;
  return status == 303 || ((status == 301 || status == 302) && method == Method::Post);
}

// A request that got no answer at all, over the transport's reason.
Error no_answer(std::string text, Error why) {
  Error e(std::move(text), std::move(why));
  e.exchange = Exchange{.no_answer = true};
  return e;
}

}  // namespace

void start_transfers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TLS first, without the tables that name every cipher and digest the
    // library knows: TLS itself fetches its algorithms from the library's
    // providers and nothing here looks one up by name, and the tables cost
    // the process half a megabyte. Without its error texts too, another
    // 0.6 MiB that a run with no TLS failure never reads: the first failure
    // that holds an error code loads them (readable_transfer_error).
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
                     nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

namespace {

// The texts of the libraries a TLS failure's codes come from: the library
// names, TLS itself, certificates and their encodings, keys and the rest of
// what a handshake calls.
void load_tls_error_texts() {
  static std::once_flag once;
  std::call_once(once, [] {
    using Loader = int (*)();
    constexpr Loader kLoaders[] = {
        ERR_load_ERR_strings, ERR_load_SSL_strings,  ERR_load_X509_strings, ERR_load_X509V3_strings,
        ERR_load_ASN1_strings, ERR_load_PEM_strings, ERR_load_EVP_strings,  ERR_load_BIO_strings,
        ERR_load_BUF_strings,  ERR_load_BN_strings,  ERR_load_RSA_strings,  ERR_load_EC_strings,
        ERR_load_DH_strings,   ERR_load_DSA_strings, ERR_load_CONF_strings, ERR_load_CRYPTO_strings,
        ERR_load_OBJ_strings,  ERR_load_RAND_strings, ERR_load_OCSP_strings, ERR_load_PKCS7_strings,
        ERR_load_PKCS12_strings, ERR_load_CT_strings, ERR_load_KDF_strings,
    };
    for (Loader load : kLoaders) (void)load();
  });
}

// The character tests take an unsigned char, as the C library's want.
constexpr auto kHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
constexpr auto kDecimal = [](unsigned char c) { return std::isdigit(c) != 0; };

template <typename IsDigit>
bool all_of_digits(std::string_view s, IsDigit is_digit) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

constexpr std::string_view kCodeMark = "error:";

// The end of a code written out without its texts at `at` ("error:", eight
// hex digits, then library, function and reason, the reason bare as
// "reason(N)"), and the code; nothing when the text there is anything else.
std::optional<std::pair<std::size_t, unsigned long>> bare_code_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kDigits = 8;
  constexpr std::string_view kReason = "reason(";
  const std::size_t digits = at + kCodeMark.size();
  const std::string_view hex = text.substr(digits, kDigits);
  if (hex.size() != kDigits || !all_of_digits(hex, kHex) || text.substr(digits + kDigits, 1) != ":")
    return std::nullopt;
  const std::size_t fields = digits + kDigits + 1;
  const std::size_t reason = text.find(kReason, fields);
  if (reason == std::string_view::npos) return std::nullopt;
  const std::string_view names = text.substr(fields, reason - fields);  // "lib(20)::", "SSL routines::"
  if (std::count(names.begin(), names.end(), ':') != 2 || names.back() != ':') return std::nullopt;
  const std::size_t number = reason + kReason.size();
  const std::size_t close = text.find(')', number);
  if (close == std::string_view::npos || !all_of_digits(text.substr(number, close - number), kDecimal))
    return std::nullopt;
  unsigned long code = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
  return std::pair{close + 1, code};
}

}  // namespace

std::string readable_transfer_error(std::string text) {
  std::string out;
  std::size_t pos = 0;  // the text before it is in `out`
  std::size_t at = text.find(kCodeMark);
  while (at != std::string::npos) {
    const auto code = bare_code_at(text, at);
    if (!code) {
      at = text.find(kCodeMark, at + 1);
      continue;
    }
    load_tls_error_texts();
    std::array<char, 256> words{};
    ERR_error_string_n(code->second, words.data(), words.size());
    out.append(text, pos, at - pos);
    out += words.data();
    pos = code->first;
    at = text.find(kCodeMark, pos);
  }
  out.append(text, pos);
  return out;
}

bool valid_header_value(std::string_view v) { return header_value_ok(v); }

Error builder_error(std::string why) { return Error("builder error", Error(std::move(why))); }

std::optional<Error> check_web_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return builder_error("out of memory");
  std::optional<Error> problem;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc != CURLUE_OK) {
    problem = builder_error(curl_url_strerror(rc));
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    problem = builder_error("URL scheme is not allowed");
  }
  curl_free(scheme);
  curl_url_cleanup(u);
  return problem;
}

Result<std::string> shown_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail(builder_error("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    // Schemes with rules of their own (http, ftp, ...) must parse; any other
    // takes whatever follows its colon.
    std::string scheme = scheme_of(url);
    static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
    if (scheme.empty() || std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial))
      return fail(builder_error(curl_url_strerror(rc)));
    return fail(bad_scheme(scheme + url.substr(scheme.size())));
  }
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string lower(host);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0);
  }
  curl_free(host);
  std::string shown = url;
  char* text = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && text != nullptr) shown = text;
  curl_free(text);
  char* scheme = nullptr;
  bool web = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  if (!web) return fail(bad_scheme(shown));
  return shown;
}

Error decode_error(Error why) { return context("error decoding response body", std::move(why)); }

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason != nullptr ? reason : "<unknown status code>");
}

Result<std::shared_ptr<Client>> make_client(ClientOptions options) {
  start_transfers();
  auto client = std::make_shared<Client>();
  client->options = std::move(options);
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
  return client;
}

Result<Response> send(Client& client, const Request& req, const std::string& shown_url) {
  const CancelToken* cancel = t_cancel;
  if (cancel && cancel->cancelled())
    return fail(no_answer("error sending request for url (" + shown_url + ")", Error(std::string(kCancelledText))));
  CURL* h = client.acquire();
  if (h == nullptr) return fail(builder_error("cannot create a transfer"));

  Transfer t;
  t.handle = h;
  t.keep = req.keep_body;
  t.limit = client.options.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // curl would otherwise hold larger bodies back for a 100 Continue. The
  // second list is for a hop that a redirect turned into a GET.
  auto header_list = [&](bool with_body) {
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (with_body) list = curl_slist_append(list, "Content-Type: application/json");
    for (const std::string& line : req.headers) list = curl_slist_append(list, line.c_str());
    return list;
  };
  curl_slist* headers = header_list(req.body.has_value());
  curl_slist* get_headers = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (client.options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, client.options.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client.options.timeout_ms);
  // Redirects are judged here, hop by hop, before anything goes to the target.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<CancelToken*>(cancel)));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  switch (req.method) {
    case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case Method::Post: curl_easy_setopt(h, CURLOPT_POST, 1L); break;
    case Method::Put: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Patch: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
  }
  if (req.method != Method::Get) {
    // curl reads the body from our buffer, which outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
  }

  const auto started = std::chrono::steady_clock::now();
  Method method = req.method;
  long redirects = 0;
  std::optional<Error> refused;
  bool ended_here = false;  // a failure of ours between hops, not curl's
  CURLcode rc = CURLE_OK;
  long code = 0;
  for (;;) {
    errbuf[0] = '\0';
    rc = curl_easy_perform(h);
    code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) break;
    std::optional<std::string> target = redirect_target(h, code);
    if (!target) break;
    // The request's own origin, parsed here because most requests never
    // redirect (the beat sends one every 20 seconds).
    const std::optional<Origin> origin = origin_of(req.url);
    std::optional<Origin> next = origin_of(*target);
    if (!origin || !next || *next != *origin) {
      char* here = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &here);
      std::string where = next ? origin_text(*next) : std::string("an unusable URL");
      refused = Error("redirect to another origin refused (" + status_text(code) + " to " + where + ") for url (" +
                          (redirects > 0 && here != nullptr ? std::string(here) : shown_url) + ")",
                      Exchange{.status = code});
      break;
    }
    if (redirects == kMaxRedirects) {
      rc = CURLE_TOO_MANY_REDIRECTS;
      std::snprintf(errbuf, sizeof errbuf, "Maximum (%ld) redirects followed", kMaxRedirects);
      ended_here = true;
      t.final_headers = false;
      break;
    }
    // The time-out covers the whole exchange, every hop included.
    const long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());
    if (spent >= client.options.timeout_ms) {
      rc = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errbuf, sizeof errbuf, "Operation timed out after %ld milliseconds", spent);
      ended_here = true;
      t.final_headers = false;
      break;
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client.options.timeout_ms - spent);
    ++redirects;
    curl_easy_setopt(h, CURLOPT_URL, target->c_str());
    if (redirect_drops_body(code, method)) {
      method = Method::Get;
      if (get_headers == nullptr) get_headers = header_list(false);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, get_headers);
    }
    t.body.clear();
    t.too_large = false;
    t.final_headers = false;
    t.final_status = 0;
  }

  Response out;
  out.url = shown_url;
  if (redirects > 0) {
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      out.url = effective;
  }
  std::string why = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCancelledText)
                    : errbuf[0] != '\0'             ? readable_transfer_error(errbuf)
                                                    : std::string(curl_easy_strerror(rc));
  long os_errno = 0;
  if (!ended_here) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);

  curl_slist_free_all(headers);
  curl_slist_free_all(get_headers);
  client.release(h);

  if (refused) return fail(std::move(*refused));
  if (rc == CURLE_OK) {
    out.status = code;
    out.body = std::move(t.body);
    return out;
  }
  if (!t.final_headers) {
    // curl's own text says "Couldn't connect"; the system's reason (a refused
    // connection, say) is kept beneath it.
    Error transport = os_errno != 0 ? Error(std::move(why), os_error(static_cast<int>(os_errno))) : Error(std::move(why));
    return fail(no_answer("error sending request for url (" + out.url + ")", std::move(transport)));
  }
  out.status = t.final_status;
  out.body_error = decode_error(Error(t.too_large ? "response body too large" : std::move(why)));
  return out;
}

}  // namespace corvane::http
