/*
 * Runs a node script as a child process and exchanges JSON lines with it over two pipes. A reader
 * thread parses the child's output into lines_, under mu_, and wakes waiters through cv_; the
 * queries and broadcast() search that list. Nothing is removed from it, so a frame that arrived
 * before the question still answers it. The constructor returns only after the child has reported
 * its port.
 */
#include "support/realtime_fake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Null unless "frame" is an array of exactly five elements, so callers can index it without a
// check. The result points into `line`.
const json::Value* frame_of(const json::Value& line) {
  const json::Value* f = line.find("frame");
  return f && f->kind == json::Kind::Array && f->items.size() == 5 ? f : nullptr;
}

bool frame_has_event(const json::Value& line, std::string_view event) {
  const json::Value* f = frame_of(line);
  return f && f->items[3].is_string() && f->items[3].string == event;
}

}  // namespace

RealtimeFake::RealtimeFake(const std::string& script) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("realtime fake: no pipes");
  // The child gets in[0] and out[1]. The parent closes its own copies, since a write end left open
  // here would keep read_loop() from seeing end of file.
  bool started = process_.start({"node", script}, {}, {}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  if (!started) throw std::runtime_error("realtime fake: cannot start node");
  reader_ = std::thread([this] { read_loop(); });
  auto ready = next_line_where([](const json::Value& v) { return v.find("port") != nullptr; }, kDesktopDeadline);
  if (!ready) throw std::runtime_error("realtime fake: no port (" + process_.stderr_text() + ")");
  port_ = static_cast<int>(ready->find("port")->number.u);
}

RealtimeFake::~RealtimeFake() {
  if (in_fd_ >= 0) ::close(in_fd_);  // the service ends when its input does
  process_.wait(std::chrono::milliseconds(2000));
  process_.kill_all();
  // The reader uses out_fd_ until it ends, so the descriptor is closed only after the join.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string RealtimeFake::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RealtimeFake::read_loop() {
  std::string partial;
  for (;;) {
    char buf[8192];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read can hold several lines or part of one: after a full line and the start of a second,
    // the first is stored and the rest stays in partial.
    while ((nl = partial.find('\n')) != std::string::npos) {
      auto v = json::parse(std::string_view(partial).substr(0, nl));
      partial.erase(0, nl + 1);
      if (!v) continue;
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(*v));
      cv_.notify_all();
    }
  }
  // Wakes waiters when the output ends, so they give up without sitting out their timeout.
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<json::Value> RealtimeFake::next_line_where(const std::function<bool(const json::Value&)>& pred,
                                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<json::Value> found;
  // pred runs with mu_ held, so it must not call a method that locks it.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (pred(l)) {
        found = l;
        return true;
      }
    return ended_;
  });
  return found;
}

int RealtimeFake::broadcast(std::string_view topic, std::string_view event, std::string_view payload_json) {
  std::size_t before;
  {
    std::lock_guard lock(mu_);
    // Counted before the write, so a quick reply is not missed and counts already in the list are
    // passed over.
    before = lines_.size();
  }
  std::string line = R"({"topic":)" + json_quoted(topic) + R"(,"event":)" + json_quoted(event) +
                     R"(,"payload":)" + std::string(payload_json) + "}\n";
  if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
  std::unique_lock lock(mu_);
  // -1 means no answer came, unlike 0, which the service itself reports.
  int sent = -1;
  cv_.wait_for(lock, kDesktopDeadline, [&] {
    for (std::size_t i = before; i < lines_.size(); ++i)
      if (const json::Value* b = lines_[i].find("sent")) {
        sent = static_cast<int>(b->number.u);
        return true;
      }
    return ended_;
  });
  return sent;
}

std::vector<json::Value> RealtimeFake::frames(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const auto& l : lines_)
    if (frame_has_event(l, event)) out.push_back(*frame_of(l));
  return out;
}

std::optional<json::Value> RealtimeFake::wait_frame(std::string_view event, std::chrono::milliseconds timeout) const {
  auto line = next_line_where([&](const json::Value& l) { return frame_has_event(l, event); }, timeout);
  if (!line) return std::nullopt;
  return *frame_of(*line);
}

}  // namespace corvane::testing
