#pragma once
// One signed-in agent for the presence engine's tests: a scratch HOME, a real
// local backend, a headless shell and a manual clock that only the test moves.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"
#include "log.hpp"
#include "platform/headless/headless.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

// Captures the log lines of one test (all levels) and restores the filter
// afterwards.
class LogCapture {
 public:
  LogCapture() {
    level_.emplace("CORVANE_LOG", "debug");
    plain_.emplace("NO_COLOR", "1");
    log::init();
    log::set_capture([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_capture(nullptr);
    level_.reset();
    plain_.reset();
    log::init();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

  // The messages logged by `target` at `level` ("WARN", "INFO", "DEBUG"), in
  // order, without their fields.
  std::vector<std::string> messages(std::string_view level, std::string_view target = "heartbeat") const {
    std::vector<std::string> out;
    const std::string head = " " + std::string(level) + " " + std::string(target) + ": ";
    for (const std::string& line : lines()) {
      auto at = line.find(head);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + head.size());
      for (std::string_view field : {" e=", " err=", " gap_secs="})
        if (auto f = rest.find(field); f != std::string::npos) rest.resize(f);
      out.push_back(rest);
    }
    return out;
  }

  // The first whole line that holds `needle`.
  std::optional<std::string> find(std::string_view needle) const {
    for (const std::string& line : lines())
      if (line.find(needle) != std::string::npos) return line;
    return std::nullopt;
  }

 private:
  std::optional<EnvVar> level_;
  std::optional<EnvVar> plain_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline HttpReply ok_reply(const RecordedRequest&) { return HttpReply::json(200, "{}"); }

struct PresenceAgent {
  ScratchHome home;
  std::unique_ptr<HttpServer> server;
  std::optional<EnvVar> api_url;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<rt::Clock> clock = rt::Clock::manual();
  std::shared_ptr<AppState> state;

  // `base` replaces the backend's URL (an unreachable backend).
  explicit PresenceAgent(std::optional<std::string> base = std::nullopt)
      : server(std::make_unique<HttpServer>(ok_reply)) {
    api_url.emplace("CORVANE_API_URL", base ? base->c_str() : server->base_url().c_str());
    auto made = app_state_new(app, clock);
    if (!made) throw std::runtime_error(made.error().debug());
    state = *made;
  }

  // A stored session with a fresh access token in the cache.
  void sign_in(std::string_view team = "team-1") {
    if (!auth::store_refresh("ref-1")) throw std::runtime_error("store refresh token");
    state->device.lock()->team_id = std::string(team);
    auto cache = state->token_cache.lock();
    cache->cached_token = "tok-1";
    cache->valid_until = clock->now() + std::chrono::hours(24 * 365);  // outlives any test's clock
  }

  std::string device_id() const {
    auto id = auth::device_id();
    if (!id) throw std::runtime_error(id.error().debug());
    return *id;
  }

  std::filesystem::path device_id_file() const { return home.root / ".local" / "share" / "corvane" / "device-id"; }

  // Oldest first.
  std::vector<std::string> audit_kinds() const {
    auto rows = state->audit.recent(1000);
    if (!rows) throw std::runtime_error(rows.error().debug());
    std::vector<std::string> out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->event_type);
    return out;
  }

  // Runs SQL on the audit database through a connection of its own.
  void audit_sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    auto path = home.data_dir() / "audit.sqlite";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open audit db");
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("audit sql: " + msg);
  }

  // Makes every later audit write and read fail.
  void break_audit_log() const { audit_sql("DROP TABLE events;"); }

  // Requests whose path is `path`, in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : server->requests()) out.push_back(r.path);
    return out;
  }

  // The event notices the pages got, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& n : app->notices())
      if (n.kind == HeadlessNotice::Kind::Event) out.push_back(n.name + " " + n.payload);
    return out;
  }

  // Runs a command through the dispatcher, as a page would, and waits for it.
  std::string command(std::string name, std::string_view payload = "{}") {
    commands::Call call;
    call.name = std::move(name);
    call.payload = *json::parse(payload);
    call.state = state;
    call.app = app;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> answer;
    bool handled = commands::dispatch(call, [&](commands::Answer a) {
      std::lock_guard l(mu);
      answer = a ? "ok " + *a : "err " + a.error().display();
      cv.notify_all();
    });
    if (!handled) return "unhandled";
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answer.has_value(); });
    return *answer;
  }

  ActivityTracker activity() { return *state->activity.lock(); }
  DeviceConfig device() { return *state->device.lock(); }
};

// Polls `cond` in real time.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace corvane::testing
