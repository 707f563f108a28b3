#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "callback_pages.hpp"
#include "log.hpp"
#include "pkce.hpp"
#include "text.hpp"

namespace corvane::oauth {
namespace {

// Atomic, so the setters may run on another thread; a new read limit applies only to connections
// accepted after the change.
std::atomic<std::int64_t> g_callback_limit_ms{300'000};
std::atomic<std::int64_t> g_read_limit_ms{5'000};


// Single quotes pass through unchanged, so the result belongs in element text or inside
// double-quoted attributes.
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
  // The length counts bytes, not characters, as HTTP requires; `status_line` must come without its
  // line break.
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view lower) {
  // `lower` must already be in lower case, since only `a` is folded.
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

// In time that does not depend on where the texts differ, so the secret part
// of the path cannot be found a character at a time.
bool same_secret(std::string_view got, std::string_view want) {
  // The length test comes first because CRYPTO_memcmp reads want.size() bytes from both sides;
  // only the length can show in the timing.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds until `t`, rounded up so a poll never wakes just before it.
int ms_until(SteadyTime t) {
  auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.2 ms left this gives 1; rounding down would give 0 and make the poll loop spin until
  // the time came.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int; the caller works the wait out again after each wake, so a
  // longer deadline still holds.
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Best effort: a browser that went away must not end the attempt.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return where SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Connections served side by side: more than this many idle ones at once
// and the oldest gives way, so a flood of them never starves the callback.
constexpr std::size_t kMaxConnections = 64;

// `fd` is owned by the connection list and must be closed when its entry goes.
struct Pending {
  int fd;
  SteadyTime read_until;
};

// One read of at most 2048 bytes; empty when the peer closed or failed.
std::string read_once(int fd) {
  char buf[2048] = {};
  ssize_t n;
  do {
    // Accepted sockets are blocking; MSG_DONTWAIT keeps a wake-up without data from stalling the
    // other connections.
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

namespace internal {
std::chrono::milliseconds callback_limit() { return std::chrono::milliseconds(g_callback_limit_ms.load()); }
void set_callback_limit(std::chrono::milliseconds limit) { g_callback_limit_ms.store(limit.count()); }
std::chrono::milliseconds read_limit() { return std::chrono::milliseconds(g_read_limit_ms.load()); }
void set_read_limit(std::chrono::milliseconds limit) { g_read_limit_ms.store(limit.count()); }
}  // namespace internal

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
    // Keys are compared as sent, without percent-decoding; a piece without '=' is all key and has
    // an empty value.
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (key == "code" || key == "error" || key == "error_description") {
      std::string value = text::percent_decode(raw);
      // When the decoded bytes are not UTF-8, the value stays in its percent-encoded form.
      if (!text::valid_utf8(value)) value.assign(raw);
      if (key == "code") {
        code = std::move(value);
      } else if (key == "error") {
        // The description is the better text and wins in either order:
        // error=denied&error_description=No gives "No", and so does the reverse.
        if (!error) error = std::move(value);
      } else {
        error = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  // A code outranks an error when the query carries both.
  if (code) return {CallbackOutcome::Kind::Code, std::move(*code)};
  if (error) return {CallbackOutcome::Kind::Error, std::move(*error)};
  return {};
}

// Needs the real port, so the listener must be bound and its port read first. The 32 random bytes
// become 43 base64url characters.
Result<CallbackBinding> new_binding(std::uint16_t port) {
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) return fail("secure random generator failed");
  std::string path = "/callback/" + base64url_nopad(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  // Unlike a plain memset, this wipe is not optimised away; the encoded form lives on in `path`.
  OPENSSL_cleanse(secret, sizeof secret);
  return CallbackBinding{std::move(path), "127.0.0.1:" + std::to_string(port)};
}

std::string callback_uri(const CallbackBinding& binding) { return "http://" + binding.host + binding.path; }

CallbackOutcome parse_callback_request(std::string_view bytes, const CallbackBinding& binding) {
  // The line and word views below all point into this copy, so it must outlive them.
  const std::string text = text::utf8_lossy(bytes);
  std::string_view rest = text;
  // Takes the next line off `rest`, ended by LF or CRLF; an unfinished last line is returned as it
  // stands and leaves `rest` empty.
  auto next_line = [&rest] {
    std::string_view line = rest;
    if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
    } else {
      rest = {};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::vector<std::string_view> words = text::split_words(next_line());
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view{};
  // 9 is the length of "/callback". The loose prefix separates stray requests such as /favicon.ico
  // from callbacks with a wrong path, which go on to the binding check.
  if (target.size() < 9 || !target.starts_with("/callback")) return {CallbackOutcome::Kind::NotCallback, {}};

  std::string_view path = target.substr(0, target.find('?'));
  // The header block up to its blank line (or as far as the read went).
  std::optional<std::string_view> host;
  while (!rest.empty()) {
    std::string_view line = next_line();
    // Stopping here keeps a "Host:" line in a request body from counting as a header.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !same_name(line.substr(0, colon), "host")) continue;
    if (host) return {CallbackOutcome::Kind::Foreign, {}};  // two Host headers name no one address
    host = text::trim(line.substr(colon + 1));
  }
  if (!same_secret(path, binding.path) || host != std::string_view(binding.host))
    return {CallbackOutcome::Kind::Foreign, {}};
  return parse_callback_query(target);
}

std::string success_response() { return html_answer("HTTP/1.1 200 OK", pages::signed_in); }

std::string error_response(std::string_view message) {
  const std::string escaped = html_escape(message);
  static constexpr std::string_view kSlot = "{{MESSAGE}}";
  std::string page;
  std::string_view rest = pages::sign_in_failed;
  // The search goes on behind each slot in the template, never in inserted text, so a message that
  // itself contains the slot marker is not expanded.
  for (std::size_t at; (at = rest.find(kSlot)) != std::string_view::npos;) {
    page.append(rest.substr(0, at));
    page += escaped;
    rest.remove_prefix(at + kSlot.size());
  }
  page.append(rest);
  return html_answer("HTTP/1.1 400 Bad Request", page);
}

// The source gives up its descriptor, so just one object closes it. Without the self-check,
// assigning a listener to itself would close its own socket.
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

// Resetting to -1 makes a second call, or the destructor after it, do nothing.
void Listener::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Listener> bind_loopback() {
  // Non-blocking, so that the accept loop in wait_for_callback() ends with EAGAIN once the queue
  // is empty.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error(errno));
  // Owns the descriptor from here on, so each failure return below closes it; errno is read before
  // that close can change it.
  Listener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free one, which read_local_port() then looks up.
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

Result<std::string> wait_for_callback(Listener listener, const CallbackBinding& binding,
                                      std::chrono::steady_clock::time_point deadline) {
  // Every connection has its own read limit from its accept on; a stalled
  // one is dropped at its limit and never delays another.
  std::vector<Pending> conns;
  // Closes what is still open on every way out. It is declared after `conns` and so destroyed
  // before it, while the list still exists.
  struct CloseAll {
    std::vector<Pending>& c;
    ~CloseAll() {
      for (auto& p : c) ::close(p.fd);
    }
  } close_all{conns};
  auto drop = [&](std::size_t i) {
    ::close(conns[i].fd);
    // Erasing shifts the later entries down, so loops that drop several must run from the back.
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };

  for (;;) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string(kTimedOut));
    for (std::size_t i = conns.size(); i-- > 0;)
      if (conns[i].read_until <= now) drop(i);

    SteadyTime wake = deadline;
    std::vector<pollfd> fds;
    fds.reserve(conns.size() + 1);
    fds.push_back({listener.fd, POLLIN, 0});
    for (const auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      // The poll sleeps until the earliest limit, be it the deadline or that of one connection.
      wake = std::min(wake, c.read_until);
    }
    int rc = ::poll(fds.data(), fds.size(), ms_until(wake));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(context("accept loopback", os_error(errno)));
    }
    // Nothing was ready; the top of the loop then deals with whichever limit has passed.
    if (rc == 0) continue;

    // Requests first, in the order they were accepted; the fds vector keeps
    // the indexes of `conns` shifted by one.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // Hang-ups and errors set revents as well, so a dead connection is read, found empty and
      // dropped here.
      if (fds[i + 1].revents == 0) continue;
      // Marked before the read: a connection gets one read and at most one answer, and is then
      // closed whatever it sent.
      done.push_back(i);
      int c = conns[i].fd;
      std::string raw = read_once(c);
      if (raw.empty()) continue;
      CallbackOutcome outcome = parse_callback_request(raw, binding);
      switch (outcome.kind) {
        case CallbackOutcome::Kind::Code:
          send_all(c, success_response());
          ::shutdown(c, SHUT_WR);
          return std::move(outcome.text);
        case CallbackOutcome::Kind::Error:
          send_all(c, error_response(outcome.text));
          ::shutdown(c, SHUT_WR);
          return fail(std::move(outcome.text));
        case CallbackOutcome::Kind::Foreign:
          log::warn("oauth", "oauth: a callback without this sign-in's binding was refused");
          send_all(c, error_response(kForeignCallback));
          break;
        case CallbackOutcome::Kind::Nothing: send_all(c, kBadRequestAnswer); break;
        case CallbackOutcome::Kind::NotCallback: send_all(c, kNotFoundAnswer); break;
      }
    }
    // From the back, so the remaining indexes stay right: with 0 and 2 done, dropping 0 first
    // would move entry 2 to 1.
    for (std::size_t k = done.size(); k-- > 0;) drop(done[k]);

    // New connections are added only after the drops, since until then `fds` and `conns` must
    // match by index; they are first polled in the next round.
    if (fds[0].revents == 0) continue;
    for (;;) {
      // Without SOCK_NONBLOCK the new socket blocks on send, which is what the send limit below
      // bounds.
      int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // The peer may have gone between poll and accept; that is no failure of ours.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(context("accept loopback", os_error(errno)));
      }
      // A browser that stops reading must not hold the answer's write forever.
      timeval send_limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      // Entries are appended at the back, so index 0 is the oldest; dropping it first keeps the
      // list at 64 at most.
      if (conns.size() >= kMaxConnections) drop(0);
      conns.push_back({c, std::chrono::steady_clock::now() + internal::read_limit()});
    }
  }
}

}  // namespace corvane::oauth
