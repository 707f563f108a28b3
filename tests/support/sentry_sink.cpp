/*
 * Answers each HTTP request with one fixed status and turns the recorded request bodies into
 * envelopes on demand. Nothing parsed is kept: envelopes(), items() and wait_items() each start
 * again from the server's list of requests, so a later call also sees what arrived since.
 */
#include "support/sentry_sink.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvane::testing {

const std::string* Envelope::payload(std::string_view type) const {
  for (const auto& [h, p] : items)
    if (const json::Value* t = h.find("type"); t && t->is_string() && t->string == type) return &p;
  return nullptr;
}

// The payload is cut by its declared length, so it may contain newlines. With a first line of 2
// bytes, an item header of 27 and length 2, the header spans 3 to 29, the payload starts at 31 and
// the next item at 34. A header without a numeric length ends the list.
Envelope read_envelope(const std::string& body) {
  Envelope e;
  std::size_t nl = body.find('\n');
  if (auto h = json::parse(body.substr(0, nl))) e.header = std::move(*h);
  if (nl == std::string::npos) return e;
  std::size_t at = nl + 1;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) break;
    auto h = json::parse(body.substr(at, end - at));
    if (!h || !h->is_object()) break;
    const json::Value* len = h->find("length");
    if (len == nullptr || len->kind != json::Kind::Number) break;
    // Copied out before h is moved, because len points into h.
    auto n = static_cast<std::size_t>(len->number.u);
    e.items.emplace_back(std::move(*h), body.substr(end + 1, n));
    at = end + 1 + n + 1;
  }
  return e;
}

SentrySink::SentrySink(int status)
    : server_([status](const RecordedRequest&) { return HttpReply::json(status, R"({"id":"0"})"); }) {}

std::string SentrySink::dsn() const {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server_.port()) + "/42";
}

std::vector<Envelope> SentrySink::envelopes() const {
  std::vector<Envelope> out;
  for (const auto& r : server_.requests()) out.push_back(read_envelope(r.body));
  return out;
}

std::vector<std::string> SentrySink::items(std::string_view type) const {
  std::vector<std::string> out;
  for (const auto& e : envelopes())
    for (const auto& [h, p] : e.items)
      if (const json::Value* t = h.find("type"); t && t->is_string() && t->string == type) out.push_back(p);
  return out;
}

std::vector<json::Value> SentrySink::wait_items(std::string_view type, std::size_t n,
                                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before checking the clock, so a zero timeout still gets one look. n counts raw
    // payloads; those that are not JSON are left out of the result.
    auto got = items(type);
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) {
      std::vector<json::Value> out;
      for (const auto& p : got)
        if (auto v = json::parse(p)) out.push_back(std::move(*v));
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binds to port 0 so the kernel picks a free port, reads it back and closes the socket. A port
// such as 40312 is passed over because it contains 403. Returns 0 when bind fails or 50 tries find
// no fitting port.
std::uint16_t unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // The digits of a status code never appear in a test's port.
  for (int i = 0; i < 50 && port == 0; ++i) {
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string digits = std::to_string(ntohs(a.sin_port));
    if (digits.find("401") == std::string::npos && digits.find("403") == std::string::npos &&
        digits.find("429") == std::string::npos)
      port = ntohs(a.sin_port);
    close(fd);
    // A bound socket cannot be bound again, so each try needs a new one; the last is closed after
    // the loop.
    fd = socket(AF_INET, SOCK_STREAM, 0);
  }
  close(fd);
  return port;
}

}  // namespace corvane::testing
