#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "callback_pages.hpp"
#include "log.hpp"
#include "text.hpp"

namespace corvane::oauth {
namespace {

std::atomic<std::int64_t> g_callback_limit_ms{300'000};
std::atomic<std::int64_t> g_read_limit_ms{5'000};


bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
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
      if (!text::valid_utf8(value)) value.assign(raw);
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

CallbackRequest parse_callback_request(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  std::string_view line = text;
  if (std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::vector<std::string_view> words = text::split_words(line);
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view{};
  if (target.size() < 9 || !target.starts_with("/callback")) return {};
  return {true, parse_callback_query(target)};
}

std::string success_response() { return html_answer("HTTP/1.1 200 OK", pages::signed_in); }

std::string error_response(std::string_view message) {
  const std::string escaped = html_escape(message);
  static constexpr std::string_view kSlot = "{{MESSAGE}}";
  std::string page;
  std::string_view rest = pages::sign_in_failed;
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

    CallbackRequest request = parse_callback_request(raw);
    if (!request.on_callback_path) {
      send_all(c, kNotFoundAnswer);
      continue;
    }
    CallbackOutcome& outcome = request.outcome;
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

}  // namespace corvane::oauth
