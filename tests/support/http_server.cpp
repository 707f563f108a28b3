/*
 * A small HTTP/1.1 server for tests that records requests and answers each with a queued reply,
 * the handler's reply or a 404. One thread accepts, and each connection gets a worker that takes
 * its requests one after another until either side closes. Handler, queue, request log and open
 * sockets sit in one shared state under a mutex, whose condition variable wakes both tests waiting
 * for a request and replies held back by a delay. Shutdown marks the state as stopping, shuts the
 * sockets down so blocked calls return, then joins the acceptor before the workers.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace corvane::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, which a plain char above 127 can be.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* usual_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Used when a reply brings no reason of its own: 418 goes out as "418 Status".
    default: return "Status";
  }
}

// True when the decimal digits contain 401, 403 or 429 anywhere: 40312 and 54290 match, 41003 does
// not. A URL with such a port would also match a text search for that status.
bool bad_port(std::uint16_t port) {
  std::string digits = std::to_string(port);
  return digits.find("401") != std::string::npos || digits.find("403") != std::string::npos ||
         digits.find("429") != std::string::npos;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // could end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The first match wins, with names compared without regard to case; header_values() gives repeated
// headers in order of arrival.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::empty(int status) {
  HttpReply r;
  r.status = status;
  return r;
}

// Once the acceptor runs, these fields are read and written under `mu`; the constructor sets the
// handler before that.
struct HttpServer::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new request, or stopping
  bool stopping = false;
  Handler handler;
  std::deque<HttpReply> queue;
  std::vector<RecordedRequest> requests;
  // Sockets the destructor has to shut down; each worker takes its own out before closing it.
  std::vector<int> open_fds;
  // Finished workers stay here too, until the destructor joins them.
  std::vector<std::thread> workers;
  int connections = 0;
};

HttpServer::HttpServer() : HttpServer(Handler{}) {}

// Port 0 lets the system choose. Throws for a malformed address, answers -1 for a failed socket
// call or when 64 ports in a row were rejected, and sets `bound` only on success.
int listen_on(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
  in_addr bind_to{};
  if (::inet_pton(AF_INET, address.c_str(), &bind_to) != 1)
    throw std::runtime_error("test http server: not an IPv4 address: " + address);
  int listening = -1;
  std::vector<int> rejected;  // held open while re-binding so the same port is not handed out again
  for (int attempt = 0; attempt < 64 && listening < 0; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = bind_to;
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      break;
    }
    std::uint16_t got = ntohs(addr.sin_port);
    // Only a port the system chose is turned down; one asked for by number is used as it is. If
    // 40117 comes first, it stays bound while the next attempt gets another.
    if (port == 0 && bad_port(got)) {
      rejected.push_back(fd);
      continue;
    }
    if (::listen(fd, 64) != 0) {
      ::close(fd);
      break;
    }
    listening = fd;
    bound = got;
  }
  for (int fd : rejected) ::close(fd);
  return listening;
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), "127.0.0.1") {}

HttpServer::HttpServer(Handler handler, std::string address, std::uint16_t port)
    : shared_(std::make_shared<Shared>()), address_(std::move(address)) {
  shared_->handler = std::move(handler);
  listen_fd_ = listen_on(address_, port, port_);
  if (listen_fd_ < 0) throw std::runtime_error("test http server: cannot listen on " + address_);
  // Started last, because accept_loop() uses the listening socket and the shared state at once; a
  // throw above leaves no thread to join.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // One lock covers the flag and the sockets: a connection registered earlier is shut down here,
    // and one accepted later meets `stopping` in accept_loop().
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Cuts short the workers that are sitting out a reply delay.
  shared_->cv.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor joined, no more workers can be added. They are moved out and joined without
  // the lock, since each needs it to finish; a handler that is still running holds up the
  // destructor.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mu);
    workers.swap(shared_->workers);
  }
  for (auto& t : workers) t.join();
}

std::string HttpServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->handler = std::move(handler);
}

void HttpServer::enqueue(HttpReply reply) {
  std::lock_guard lock(shared_->mu);
  shared_->queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests.size();
}

int HttpServer::connection_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->connections;
}

// `n` counts from 1 over all requests since the start, so 2 gives requests[1], at once if it has
// already come. 0 gives none. The copy is made under the lock, as the vector may move when it
// grows.
std::optional<RecordedRequest> HttpServer::wait_for_request(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  bool arrived = shared_->cv.wait_for(lock, timeout, [&] { return shared_->requests.size() >= n; });
  if (!arrived || n == 0) return std::nullopt;
  return shared_->requests[n - 1];
}

void HttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted must not end the loop for the others.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until both socket and worker are registered, so the destructor sees either both or
    // neither.
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) {
      ::close(fd);
      return;
    }
    int connection = ++shared_->connections;
    shared_->open_fds.push_back(fd);
    shared_->workers.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// `buf` lives as long as the connection and may hold the beginning of the next request when a
// client sends several without waiting.
void HttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[16384];
  // Reads until `buf` holds at least `want` bytes; false on end of stream.
  auto fill = [&](std::size_t want) {
    while (buf.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };

  for (;;) {
    std::size_t head_end;
    // Asking for one byte more than there is means waiting for whatever arrives next, then
    // searching again.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buf.size() + 1)) goto done;

    {
      RecordedRequest req;
      req.connection = connection;
      // These views point into `buf` and go stale once fill() appends to it, so everything kept is
      // copied into `req` before the body is read.
      std::string_view head(buf.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) goto done;
      req.method = std::string(request_line.substr(0, sp1));
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4, "/a?b=1"; it splits into path "/a" and query "b=1".
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);

      // A head of just the request line has no line break, and starting at its end skips the
      // header loop.
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
          req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        pos = e + 2;
      }

      // The body's extent comes from Content-Length alone; without that header it is taken as
      // empty.
      std::size_t length = 0;
      if (auto cl = req.header("content-length")) length = std::strtoul(cl->c_str(), nullptr, 10);
      std::size_t body_start = head_end + 4;
      if (!fill(body_start + length)) goto done;
      req.body = buf.substr(body_start, length);
      // Removes just this request, leaving bytes that already belong to the next one.
      buf.erase(0, body_start + length);

      bool client_closes = false;
      if (auto c = req.header("connection")) client_closes = iequals(*c, "close");

      HttpReply reply;
      {
        std::unique_lock lock(shared_->mu);
        // Logged before any answer goes out, so a client that has its reply can count on the
        // request being in requests().
        shared_->requests.push_back(req);
        // A copy, so that set_handler() may replace the handler while this one runs.
        Handler handler = shared_->handler;
        bool scripted = !shared_->queue.empty();
        // Queued replies go before the handler and are used up in order, across all connections.
        if (scripted) {
          reply = std::move(shared_->queue.front());
          shared_->queue.pop_front();
        }
        shared_->cv.notify_all();
        if (!scripted) {
          // The handler runs unlocked: it may call the server's own methods, and a slow one does
          // not hold up other connections.
          lock.unlock();
          reply = handler ? handler(req) : HttpReply::empty(404);
          lock.lock();
        }
        // Waiting on the condition variable rather than sleeping lets other workers have the lock
        // and lets shutdown end the delay early.
        if (reply.delay.count() > 0)
          shared_->cv.wait_for(lock, reply.delay, [&] { return shared_->stopping; });
        if (shared_->stopping) goto done;
      }
      if (reply.close_without_answer) goto done;

      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        (reply.reason.empty() ? std::string(usual_reason(reply.status)) : reply.reason) + "\r\n";
      bool has_length = false;
      bool reply_closes = false;
      for (const auto& [k, v] : reply.headers) {
        // A length given by the reply is sent as it stands, even if it differs from the body.
        if (iequals(k, "content-length")) has_length = true;
        if (iequals(k, "connection") && iequals(v, "close")) reply_closes = true;
        out += k + ": " + v + "\r\n";
      }
      // HTTP allows no body with these statuses; on a connection kept open, the client would take
      // its bytes for the start of the next reply.
      bool bodiless = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
      if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n";
      if (!bodiless) out += reply.body;
      if (!send_all(fd, out) || client_closes || reply_closes) goto done;
    }
  }

// Reached from every way out of the loop. The lock lasts to the end of the function, so the socket
// leaves open_fds and is closed in one step; otherwise the destructor could shut down a reused
// descriptor number.
done:
  std::lock_guard lock(shared_->mu);
  auto& fds = shared_->open_fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace corvane::testing
