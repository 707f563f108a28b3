/*
 * Assembles a complete agent for tests: a recording HTTP server, an AppState that talks to it, and
 * helpers that drive commands and read back the effects. The constructor points CORVANE_API_URL at
 * the server before making the state, since the base is fixed at the start. A test scripts
 * replies, runs a command, which blocks until answered, and then inspects requests, events or
 * audit rows. Helpers throw when their own setup fails, so a broken setup is not mistaken for a
 * result.
 */
#include "support/agent.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "session_files.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"

namespace corvane::testing {

namespace {

std::shared_ptr<AppState> make_state(const std::shared_ptr<HeadlessApp>& app, const std::shared_ptr<rt::Clock>& clock) {
  auto made = app_state_new(app, clock);
  if (!made) throw std::runtime_error(made.error().debug());
  return *made;
}

}  // namespace

// The handler holds its own reference to the routes and does not go through the Agent, so it stays
// valid whatever the order of destruction.
Agent::Agent(AgentOptions options)
    : routes_(std::make_shared<Routes>()),
      server([r = routes_](const RecordedRequest& req) {
        // Requests and route() may come from different threads, hence the lock around each lookup.
        // The path must match exactly; anything else gets the fallback.
        std::lock_guard lock(r->mu);
        auto it = r->by_path.find(req.path);
        return it == r->by_path.end() ? r->fallback : it->second;
      }),
      clock(options.real_clock ? rt::Clock::real() : rt::Clock::manual()) {
  {
    std::lock_guard lock(routes_->mu);
    routes_->fallback = std::move(options.fallback);
  }
  api_url.emplace("CORVANE_API_URL", options.base ? options.base->c_str() : server.base_url().c_str());
  state = make_state(app, clock);
}

void Agent::route(std::string path, HttpReply reply) {
  std::lock_guard lock(routes_->mu);
  // A second route for the same path replaces the first, so a test can change an answer midway.
  routes_->by_path.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<RecordedRequest> Agent::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> Agent::paths() const {
  std::vector<std::string> out;
  for (auto& r : server.requests()) out.push_back(r.path);
  return out;
}

std::vector<std::string> Agent::calls() const {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

std::string Agent::with_base(std::string text) const {
  const std::string base = server.base_url();
  // The search resumes after the inserted text, so a base that itself contained the marker could
  // not cause an endless loop.
  for (auto at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at + base.size()))
    text.replace(at, 4, base);
  return text;
}

// Plants a signed-in session without any request. The expiry is counted on the agent's clock, so
// it follows manual time when that is in use.
void Agent::pair(std::string team, std::string access, std::chrono::seconds valid_for) {
  if (!session_files::store_refresh("ref-1")) throw std::runtime_error("store_refresh");
  state->device.lock()->team_id = std::move(team);
  auto cache = state->token_cache.lock();
  cache->cached_token = std::move(access);
  cache->valid_until = clock->now() + valid_for;
}

// Leaves the token cache as it is: there is a refresh token and a team, but no access token is
// added.
void Agent::stored_session(std::string_view refresh, std::string_view team) {
  if (!session_files::store_refresh(refresh)) throw std::runtime_error("store_refresh");
  state->device.lock()->team_id = std::string(team);
}

std::string Agent::sign_in_with(std::string login_answer) {
  // Must be queued before the command, which does not return until it has been answered.
  server.enqueue(HttpReply::json(200, std::move(login_answer)));
  return sign_in_queued();
}

std::string Agent::sign_in_queued() {
  return command("sign_in_with_password",
                 R"({"args":{"email":"ann@example.com","password":"pw","device_label":"Ann's laptop"}})");
}

bool Agent::cache_empty() const {
  auto c = state->token_cache.lock();
  return !c->cached_token && !c->valid_until;
}

std::string Agent::command(std::string name, std::string_view payload) {
  commands::Call call;
  call.name = std::move(name);
  auto parsed = json::parse(payload);
  if (!parsed) throw std::runtime_error("bad test payload: " + std::string(payload));
  call.payload = std::move(*parsed);
  call.state = state;
  call.app = app;
  // Shared with the answer callback: a body may answer after a test gave up.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  auto answer = std::make_shared<Answer>();
  bool handled = commands::dispatch(call, [answer](commands::Answer a) {
    std::lock_guard l(answer->mu);
    answer->text = a ? "ok " + *a : "err " + a.error().display();
    answer->cv.notify_all();
  });
  if (!handled) return "unhandled";
  std::unique_lock l(answer->mu);
  // The predicate is checked before the first wait, so an answer given while dispatch was still
  // running is not missed.
  answer->cv.wait(l, [&] { return answer->text.has_value(); });
  return *answer->text;
}

std::vector<std::string> Agent::events() const {
  std::vector<std::string> out;
  for (auto& n : app->notices())
    if (n.kind == HeadlessNotice::Kind::Event) out.push_back(n.name + " " + n.payload);
  return out;
}

bool Agent::widget_visible() const {
  auto v = app->window_visible(kWidgetLabel);
  // A window the app does not know counts as not visible.
  return v && *v;
}

std::string Agent::device_id() const {
  auto id = session_files::device_id();
  if (!id) throw std::runtime_error(id.error().debug());
  return *id;
}

std::vector<std::string> Agent::audit_kinds() const {
  auto rows = state->audit.recent(1000);
  if (!rows) throw std::runtime_error(rows.error().debug());
  std::vector<std::string> out;
  // Walks the rows from last to first, reversing the order recent() gives; at most 1000 are seen.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->event_type);
  return out;
}

void Agent::audit_sql(const std::string& sql) const {
  sqlite3* db = nullptr;
  auto path = home.data_dir() / "audit.sqlite";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open audit db");
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copied before the buffer is freed, and the database is closed before the throw, so a failing
  // statement leaks neither.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("audit sql: " + msg);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a limit of zero tests once.
  return cond();
}

}  // namespace corvane::testing
