#pragma once
// One agent on a scratch HOME against a real local backend, driven through
// the command dispatcher the way the pages drive it, on a clock that only the
// test moves.
//
//   CommandAgent a;
//   a.pair();                                    // team bound, token cached
//   a.route("/api/tasks/select", HttpReply::json(200, R"({"ok":true,"idempotent":false})"));
//   EXPECT_EQ(a.command("select_task", R"({"externalTaskId":"t-1"})"), "ok null");
//   EXPECT_EQ(a.requests()[0].path, "/api/tasks/select");

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"
#include "platform/headless/headless.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace corvane::testing {

struct CommandAgent {
  // Answers by path; anything else gets 404 with an empty body. Shared with
  // the server's handler so that a late request never sees a dead table.
  struct Routes {
    std::mutex mu;
    std::map<std::string, HttpReply, std::less<>> by_path;
  };

  ScratchHome home;
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  HttpServer server{[r = routes](const RecordedRequest& req) {
    std::lock_guard lock(r->mu);
    auto it = r->by_path.find(req.path);
    return it == r->by_path.end() ? HttpReply::empty(404) : it->second;
  }};
  EnvVar api_url{"CORVANE_API_URL", server.base_url().c_str()};
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<rt::Clock> clock = rt::Clock::manual();
  std::shared_ptr<AppState> state;

  CommandAgent() {
    auto made = app_state_new(app, clock);
    if (!made) throw std::runtime_error(made.error().debug());
    state = *made;
  }

  void route(std::string path, HttpReply reply) {
    std::lock_guard lock(routes->mu);
    routes->by_path.insert_or_assign(std::move(path), std::move(reply));
  }

  // A signed-in device: refresh token stored, team bound, and an access token
  // cached for an hour so that no refresh request shows up among the calls.
  void pair(std::string team = "team-1", std::string access = "acc-1") {
    if (!auth::store_refresh("ref-1")) throw std::runtime_error("store_refresh");
    state->device.lock()->team_id = std::move(team);
    auto cache = state->token_cache.lock();
    cache->cached_token = std::move(access);
    cache->valid_until = clock->now() + std::chrono::hours(1);
  }

  // "ok <JSON>" or "err <display text>"; "unhandled" for a refused name.
  std::string command(std::string name, std::string_view payload = "{}") {
    commands::Call call;
    call.name = std::move(name);
    auto parsed = json::parse(payload);
    if (!parsed) throw std::runtime_error("bad test payload: " + std::string(payload));
    call.payload = std::move(*parsed);
    call.state = state;
    call.app = app;
    auto answer = std::make_shared<std::promise<std::string>>();
    auto fut = answer->get_future();
    bool handled = commands::dispatch(
        call, [answer](commands::Answer a) { answer->set_value(a ? "ok " + *a : "err " + a.error().display()); });
    if (!handled) return "unhandled";
    return fut.get();
  }

  std::vector<RecordedRequest> requests() const { return server.requests(); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Oldest first.
  std::vector<std::string> audit_kinds() const {
    auto rows = state->audit.recent(1000);
    if (!rows) throw std::runtime_error(rows.error().debug());
    std::vector<std::string> out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->event_type);
    return out;
  }

  bool online() { return state->device.lock()->online; }

  // `text` with every "BASE" replaced by the server's URL.
  std::string with_base(std::string text) const {
    const std::string base = server.base_url();
    for (auto at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at + base.size()))
      text.replace(at, 4, base);
    return text;
  }
};

}  // namespace corvane::testing
