#include "oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "api.hpp"
#include "audit.hpp"
#include "auth.hpp"
#include "commands.hpp"
#include "json.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "platform/app_handle.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::oauth {
namespace {

constexpr std::string_view kSignedInPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane — Signed in</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: radial-gradient(circle at 50% 20%, #1d2330 0%, #0d1017 70%);
    color: #e8ebf2;
    font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif;
  }
  .card {
    width: min(420px, calc(100% - 32px));
    padding: 36px 32px 28px;
    border-radius: 18px;
    background: #161a23;
    border: 1px solid #262c3a;
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.45);
    text-align: center;
    animation: rise 0.45s cubic-bezier(0.2, 0.8, 0.2, 1) both;
  }
  @keyframes rise { from { opacity: 0; transform: translateY(14px); } to { opacity: 1; transform: none; } }
  .badge {
    width: 64px; height: 64px; margin: 0 auto 20px;
    border-radius: 50%;
    background: #5b6cff;
    display: flex; align-items: center; justify-content: center;
    box-shadow: 0 0 0 8px rgba(91, 108, 255, 0.15);
  }
  .badge svg { width: 34px; height: 34px; }
  .badge path {
    fill: none; stroke: #fff; stroke-width: 3.2; stroke-linecap: round; stroke-linejoin: round;
    stroke-dasharray: 30; stroke-dashoffset: 30;
    animation: draw 0.5s 0.3s ease-out forwards;
  }
  @keyframes draw { to { stroke-dashoffset: 0; } }
  h1 { margin: 0 0 8px; font-size: 22px; font-weight: 650; letter-spacing: -0.01em; }
  p { margin: 0; color: #a9b0c0; }
  .wordmark { display: block; margin: 26px auto 0; height: 20px; width: auto; color: #6f778a; }
  .hint { margin-top: 18px; font-size: 13px; color: #7d8597; }
  kbd {
    display: inline-block; padding: 1px 6px; border-radius: 5px;
    border: 1px solid #3a4152; border-bottom-width: 2px;
    background: #1f2430; color: #d3d8e3;
    font: 12px/1.4 ui-monospace, SFMono-Regular, Menlo, monospace;
  }
  @media (prefers-reduced-motion: reduce) {
    .card, .badge path { animation: none; }
    .badge path { stroke-dashoffset: 0; }
  }
</style>
</head>
<body>
<main class="card" role="status" aria-live="polite">
  <div class="badge" aria-hidden="true">
    <svg viewBox="0 0 24 24"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>
  </div>
  <h1>You're signed in</h1>
  <p>Return to the Corvane app — this tab can close.</p>
  <svg class="wordmark" role="img" aria-label="Corvane" viewBox="0 0 120 20">
    <circle cx="9" cy="10" r="7" fill="none" stroke="currentColor" stroke-width="2.4"/>
    <circle cx="9" cy="10" r="2.4" fill="currentColor"/>
    <text x="22" y="15" fill="currentColor" font-family="-apple-system, Helvetica, Arial, sans-serif"
          font-size="15" font-weight="600" letter-spacing="0.5">Corvane</text>
  </svg>
  <p class="hint">You can close this tab with <kbd>⌘W</kbd></p>
</main>
</body>
</html>
)HTML";

constexpr std::string_view kSignInFailedPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane — Sign-in failed</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: radial-gradient(circle at 50% 20%, #261a1d 0%, #0d1017 70%);
    color: #e8ebf2;
    font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif;
  }
  .card {
    width: min(440px, calc(100% - 32px));
    padding: 36px 32px 28px;
    border-radius: 18px;
    background: #161a23;
    border: 1px solid #2e2a33;
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.45);
    text-align: center;
    animation: rise 0.45s cubic-bezier(0.2, 0.8, 0.2, 1) both;
  }
  @keyframes rise { from { opacity: 0; transform: translateY(14px); } to { opacity: 1; transform: none; } }
  .badge {
    width: 64px; height: 64px; margin: 0 auto 20px;
    border-radius: 50%;
    background: rgba(239, 68, 68, 0.16);
    border: 1px solid rgba(239, 68, 68, 0.45);
    display: flex; align-items: center; justify-content: center;
  }
  .badge svg { width: 28px; height: 28px; }
  .badge path { fill: none; stroke: #f87171; stroke-width: 3; stroke-linecap: round; }
  h1 { margin: 0 0 8px; font-size: 22px; font-weight: 650; letter-spacing: -0.01em; }
  p { margin: 0; color: #a9b0c0; }
  .detail {
    margin: 20px 0 0; padding: 12px 14px;
    border-radius: 10px;
    background: rgba(239, 68, 68, 0.08);
    border: 1px solid rgba(239, 68, 68, 0.35);
    color: #fca5a5;
    font: 13px/1.5 ui-monospace, SFMono-Regular, Menlo, monospace;
    text-align: left; white-space: pre-wrap; word-break: break-word;
  }
  .hint { margin-top: 18px; font-size: 13px; color: #7d8597; }
  @media (prefers-reduced-motion: reduce) { .card { animation: none; } }
</style>
</head>
<body>
<main class="card" role="alert">
  <div class="badge" aria-hidden="true">
    <svg viewBox="0 0 24 24"><path d="M7 7l10 10M17 7L7 17"/></svg>
  </div>
  <h1>Sign-in failed</h1>
  <p>Something went wrong while completing the sign-in.</p>
  <pre class="detail">{{MESSAGE}}</pre>
  <p class="hint">Return to the Corvane app to try again — this tab can close.</p>
</main>
</body>
</html>
)HTML";

std::atomic<std::int64_t> g_callback_limit_ms{300'000};
std::atomic<std::int64_t> g_read_limit_ms{5'000};


bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. `max_prefix` receives how many bytes form the
// longest prefix that could still have become valid, so a lossy decoder can
// replace that whole prefix with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* max_prefix) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *max_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *max_prefix = k + 1;
  }
  return len;
}

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix;
    std::size_t n = utf8_sequence(s, i, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// "%XX" with two hex digits becomes the byte; anything else, "+" included, stays.
std::string percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && is_hex(v[i + 1]) && is_hex(v[i + 2])) {
      out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string html_answer(std::string_view status_line, std::string_view page) {
  std::string out;
  out.reserve(page.size() + 128);
  out += status_line;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds until `t`, rounded up so a poll never wakes just before it.
int ms_until(SteadyTime t) {
  auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Best effort: a browser that went away must not end the attempt.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

enum class ReadResult { Data, Nothing, Deadline };

// One read of at most 2048 bytes, bounded by the per-connection limit and the
// attempt's deadline.
ReadResult read_request(int fd, SteadyTime read_until, SteadyTime deadline, std::string* out) {
  SteadyTime until = std::min(read_until, deadline);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms_until(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ReadResult::Nothing;
    if (rc == 0) {
      if (std::chrono::steady_clock::now() < until) continue;
      return deadline <= read_until ? ReadResult::Deadline : ReadResult::Nothing;
    }
    break;
  }
  char buf[2048] = {};
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ReadResult::Nothing;
  out->assign(buf, static_cast<std::size_t>(n));
  return ReadResult::Data;
}

}  // namespace

namespace internal {
std::chrono::milliseconds callback_limit() { return std::chrono::milliseconds(g_callback_limit_ms.load()); }
void set_callback_limit(std::chrono::milliseconds limit) { g_callback_limit_ms.store(limit.count()); }
std::chrono::milliseconds read_limit() { return std::chrono::milliseconds(g_read_limit_ms.load()); }
void set_read_limit(std::chrono::milliseconds limit) { g_read_limit_ms.store(limit.count()); }
}  // namespace internal

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<PkcePair> pkce_pair() {
  unsigned char random[48];
  if (RAND_bytes(random, sizeof random) != 1) return fail("secure random generator failed");
  PkcePair pair;
  pair.verifier = base64url_nopad(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  OPENSSL_cleanse(random, sizeof random);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string build_authorize_url(std::string_view base, std::string_view provider, std::string_view redirect_uri,
                                std::string_view challenge) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/auth/v1/authorize?provider=";
  url += url_encode(provider);
  url += "&redirect_to=";
  url += url_encode(redirect_uri);
  url += "&code_challenge=";
  url += url_encode(challenge);
  // Lower case: the hosted service matches this value as written.
  url += "&code_challenge_method=s256";
  return url;
}

CallbackOutcome parse_callback_query(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);

  std::optional<std::string> code;
  std::optional<std::string> error;
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (key == "code" || key == "error" || key == "error_description") {
      std::string value = percent_decode(raw);
      if (!corvane::valid_utf8(value)) value.assign(raw);
      if (key == "code") {
        code = std::move(value);
      } else if (key == "error") {
        if (!error) error = std::move(value);
      } else {
        error = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (code) return {CallbackOutcome::Kind::Code, std::move(*code)};
  if (error) return {CallbackOutcome::Kind::Error, std::move(*error)};
  return {};
}

std::string success_response() { return html_answer("HTTP/1.1 200 OK", kSignedInPage); }

std::string error_response(std::string_view message) {
  const std::string escaped = html_escape(message);
  static constexpr std::string_view kSlot = "{{MESSAGE}}";
  std::string page;
  std::string_view rest = kSignInFailedPage;
  for (std::size_t at; (at = rest.find(kSlot)) != std::string_view::npos;) {
    page.append(rest.substr(0, at));
    page += escaped;
    rest.remove_prefix(at + kSlot.size());
  }
  page.append(rest);
  return html_answer("HTTP/1.1 400 Bad Request", page);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd = o.fd;
    port = o.port;
    o.fd = -1;
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Listener> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error(errno));
  Listener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  if (::listen(fd, SOMAXCONN) != 0) return fail(os_error(errno));
  return listener;
}

Result<void> read_local_port(Listener& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error(errno));
  listener.port = ntohs(addr.sin_port);
  return {};
}

Result<std::string> wait_for_callback(Listener listener, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kTimedOut));
    pollfd p{listener.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms_until(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(context("accept loopback", os_error(errno)));
    }
    if (rc == 0) continue;

    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The peer may have gone between poll and accept; that is no failure of ours.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return fail(context("accept loopback", os_error(errno)));
    }
    Fd conn(c);
    // A browser that stops reading must not hold the answer's write forever.
    timeval send_limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

    std::string raw;
    switch (read_request(c, std::chrono::steady_clock::now() + internal::read_limit(), deadline, &raw)) {
      case ReadResult::Deadline: return fail(std::string(kTimedOut));
      case ReadResult::Nothing: continue;
      case ReadResult::Data: break;
    }

    const std::string text = utf8_lossy(raw);
    std::string_view line = text;
    if (std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
      line = line.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::vector<std::string_view> words = text::split_words(line);
    std::string_view target = words.size() >= 2 ? words[1] : std::string_view{};

    if (target.size() < 9 || !target.starts_with("/callback")) {
      send_all(c, kNotFoundAnswer);
      continue;
    }
    CallbackOutcome outcome = parse_callback_query(target);
    switch (outcome.kind) {
      case CallbackOutcome::Kind::Code:
        send_all(c, success_response());
        ::shutdown(c, SHUT_WR);
        return std::move(outcome.text);
      case CallbackOutcome::Kind::Error:
        send_all(c, error_response(outcome.text));
        ::shutdown(c, SHUT_WR);
        return fail(std::move(outcome.text));
      case CallbackOutcome::Kind::Nothing:
        send_all(c, kBadRequestAnswer);
        continue;
    }
  }
}

// ---------------------------------------------------------------------------
// Token exchange with the hosted auth service

namespace {

constexpr long kTokenTimeoutMs = 15000;
constexpr std::size_t kTokenBodyLimit = 1u << 20;

struct TokenTransfer {
  std::string body;
  bool too_large = false;
};

std::size_t on_token_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<TokenTransfer*>(user);
  std::size_t n = size * count;
  if (t->body.size() + n > kTokenBodyLimit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Error builder_error(std::string why) { return Error("builder error", Error(std::move(why))); }

}  // namespace

Result<std::string> exchange_pkce_code(std::string_view base, std::string_view anon_key, std::string_view code,
                                       std::string_view verifier) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + "/auth/v1/token?grant_type=pkce";

  // A client of its own for this one request: not the backend's, so it has
  // neither the backend's user agent nor its 10-second limit.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail(builder_error("cannot create a transfer"));
  CURL* h = handle.get();

  // What the request could not even be built from counts as not sent.
  {
    CURLU* u = curl_url();
    std::optional<Error> problem;
    if (u == nullptr) {
      problem = builder_error("out of memory");
    } else {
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
    }
    if (!problem && !header_safe(anon_key)) problem = builder_error("invalid header value");
    if (problem) return fail(context("supabase token request", std::move(*problem)));
  }

  json::Writer w;
  w.begin_object();
  w.key("auth_code");
  w.string(code);
  w.key("code_verifier");
  w.string(verifier);
  w.end_object();
  const std::string body = w.take();

  const std::string apikey = "apikey: " + std::string(anon_key);
  const std::string bearer = "Authorization: Bearer " + std::string(anon_key);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, apikey.c_str());
  headers = curl_slist_append(headers, bearer.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  TokenTransfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTokenTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_token_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc != CURLE_OK && status == 0) {
    // curl's own text says "Couldn't connect"; the system's reason (a refused
    // connection, say) is kept beneath it.
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    Error transport = os_errno != 0 ? Error(std::move(why), os_error(static_cast<int>(os_errno))) : Error(std::move(why));
    return fail(context("supabase token request",
                        Error("error sending request for url (" + url + ")", std::move(transport))));
  }
  // An answer whose body broke off: its headers came, its body did not.
  std::optional<Error> body_error;
  if (rc != CURLE_OK)
    body_error = context("error decoding response body", Error(t.too_large ? "response body too large" : why));

  if (status < 200 || status > 299) {
    std::string text = body_error ? std::string() : utf8_lossy(t.body);
    return fail("Supabase token exchange failed (" + status_text(status) + "): " + text);
  }
  if (body_error) return fail(std::move(*body_error));
  auto answer = json::read_body<SupabaseTokenResponse>(t.body);
  if (!answer) return fail(context("error decoding response body", std::move(answer.error())));
  return std::move(answer->access_token);
}

// ---------------------------------------------------------------------------
// The flow and the command

namespace {
constexpr std::string_view kTarget = "oauth";
}  // namespace

Result<LoginResponse> run_oauth_flow(AppState& state, std::string_view provider, std::string_view base,
                                     std::string_view anon_key) {
  std::string device = CV_TRY(auth::device_id());
  PkcePair pkce = CV_TRY(pkce_pair());

  auto bound = bind_loopback();
  if (!bound) return fail(context("bind loopback", std::move(bound.error())));
  Listener listener = std::move(*bound);
  CV_TRY_VOID(read_local_port(listener));
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port) + "/callback";
  log::info(kTarget, "oauth: loopback bound", {{"redirect_uri", redirect_uri}});

  const std::string authorize_url = build_authorize_url(base, provider, redirect_uri, pkce.challenge);
  if (!state.app) return fail(context("open browser", Error("no application handle")));
  if (auto opened = state.app->open_url(authorize_url); !opened)
    return fail(context("open browser", std::move(opened.error())));
  log::info(kTarget, "oauth: browser opened");

  // The limit counts from here and covers every connection the browser makes.
  auto deadline = std::chrono::steady_clock::now() + internal::callback_limit();
  std::string code = CV_TRY(wait_for_callback(std::move(listener), deadline));
  log::info(kTarget, "oauth: code received");

  std::string supabase_token = CV_TRY(exchange_pkce_code(base, anon_key, code, pkce.verifier));

  auto session = state.api.exchange_supabase(ExchangeSupabaseRequest{
      .supabase_access_token = std::move(supabase_token),
      .device_id = std::move(device),
      .device_label = std::string(kDeviceLabel),
      .client_version = std::string(auth::kClientVersion),
  });
  if (!session) return fail(context("exchange supabase session", std::move(session.error())));
  log::info(kTarget, "oauth: device session minted", {{"team_id", session->team_id}});

  if (auto stored = auth::persist_session(state, *session, kDeviceLabel); !stored)
    return fail(stored.error().display());
  return std::move(*session);
}

Result<LoginResult> sign_in_with_provider(AppState& state, std::string_view provider) {
  const std::string base = resolve_supabase_url();
  const std::string anon_key = resolve_supabase_anon_key();

  auto session = run_oauth_flow(state, provider, base, anon_key);
  if (!session) {
    log::warn(kTarget, "oauth: failed", {log::e(session.error()), {"provider", std::string(provider)}});
    return fail(auth::friendly_supabase_error(session.error()));
  }
  // Unlike the password sign-in, a failed audit write does not undo a session
  // that is already stored.
  (void)state.audit.record("signed_in_oauth");
  if (state.app) show_widget(*state.app, state);
  return login_result_for(*session);
}

Result<std::string> sign_in_with_provider_command(const commands::Call& call) {
  auto provider = CV_TRY(commands::arg_text(call, "provider"));
  auto result = CV_TRY(sign_in_with_provider(*call.state, provider));
  return commands::answer(result);
}

}  // namespace corvane::oauth
