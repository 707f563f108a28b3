// Cancelling requests: a request under a cancelled token is never sent, one
// in flight is abandoned long before the server's answer, and a cancelled
// leave sends nothing more, wherever it stood. The backend is a real server
// that answers slowly.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "heartbeat.hpp"
#include "http.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
namespace heartbeat = corvane::heartbeat;
namespace http = corvane::http;
using corvane::testing::Agent;
using corvane::testing::AgentOptions;
using corvane::testing::eventually;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::LogCapture;
using Strings = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kRefreshPath = "/api/auth/device/refresh";
constexpr const char* kBeatPath = "/api/agent/heartbeat";
constexpr const char* kClearPath = "/api/tasks/clear";
// Far longer than any cancellation may take to bite.
constexpr auto kSlow = 8s;
// curl reports progress about once a second while it waits for an answer.
constexpr auto kCancelBites = 2500ms;

HttpReply slow(HttpReply reply) {
  reply.delay = kSlow;
  return reply;
}

http::Request post(const HttpServer& server, std::string path) {
  return {.method = http::Method::Post, .url = server.base_url() + path, .body = std::string("{}")};
}

}  // namespace

TEST(CancelToken, CopiesShareOneFlagAndScopesNest) {
  http::CancelToken token;
  http::CancelToken copy = token;
  EXPECT_FALSE(copy.cancelled());
  token.cancel();
  EXPECT_TRUE(copy.cancelled());

  // The innermost scope decides; leaving it brings the outer one back.
  HttpServer server{[](const corvane::testing::RecordedRequest&) { return HttpReply::json(200, "{}"); }};
  auto client = *http::make_client({});
  http::CancelToken live;
  http::CancelScope outer(token);
  {
    http::CancelScope inner(live);
    EXPECT_TRUE(http::send(*client, post(server, "/inner"), "inner"));
  }
  auto refused = http::send(*client, post(server, "/outer"), "outer");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "error sending request for url (outer)");
  EXPECT_TRUE(refused.error().chain_contains(http::kCancelledText));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CancelToken, ARequestInFlightIsAbandonedLongBeforeTheAnswer) {
  HttpServer server{[](const corvane::testing::RecordedRequest&) { return slow(HttpReply::json(200, "{}")); }};
  auto client = *http::make_client({});
  http::CancelToken token;
  auto sent = std::async(std::launch::async, [&] {
    http::CancelScope scope(token);
    return http::send(*client, post(server, "/slow"), "slow");
  });
  ASSERT_TRUE(server.wait_for_request(1));
  auto cancelled_at = SteadyClock::now();
  token.cancel();
  ASSERT_EQ(sent.wait_for(kCancelBites), std::future_status::ready) << "still waiting for the slow answer";
  auto result = sent.get();
  EXPECT_LT(SteadyClock::now() - cancelled_at, kCancelBites);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().chain_contains(http::kCancelledText)) << result.error().debug();
  // The pooled handle works for the next request after the abandoned one.
  server.set_handler([](const corvane::testing::RecordedRequest&) { return HttpReply::json(200, "{}"); });
  auto next = http::send(*client, post(server, "/next"), "next");
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->status, 200);
}

// The leave cancelled while each of its requests hangs: the hanging one is
// dropped, nothing after it goes out, and the leave ends without warnings
// of its own.
TEST(LeaveSession, CancelledWhereverItStandsSendsNothingMore) {
  struct Case {
    const char* name;
    bool cached_token;
    const char* hanging;  // the path that answers slowly
    Strings paths;        // every request the backend ever sees
  };
  const Case cases[] = {
      {"during the token refresh", false, kRefreshPath, {kRefreshPath}},
      {"during the offline beat", true, kBeatPath, {kBeatPath}},
      {"during the task clear", true, kClearPath, {kBeatPath, kClearPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Agent a{AgentOptions{.real_clock = true, .fallback = HttpReply::json(200, "{}")}};
    if (c.cached_token)
      a.pair();
    else
      a.stored_session("ref-1");
    a.route(kRefreshPath, HttpReply::json(200, R"({"access_token":"acc-2","expires_in":3600})"));
    a.route(c.hanging, slow(HttpReply::json(200, c.hanging == std::string(kRefreshPath)
                                                      ? R"({"access_token":"acc-2","expires_in":3600})"
                                                      : "{}")));
    http::CancelToken token;
    auto leave = std::async(std::launch::async, [&] { heartbeat::leave_session(*a.state, token); });
    ASSERT_TRUE(a.server.wait_for_request(c.paths.size()));
    ASSERT_EQ(a.paths().back(), c.hanging);
    token.cancel();
    EXPECT_EQ(leave.wait_for(kCancelBites), std::future_status::ready) << "the leave still waits";
    leave.wait();
    // Whatever would have followed had every chance to go out by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.paths(), c.paths);
    EXPECT_TRUE(a.audit_kinds().empty() || a.audit_kinds() == Strings{"refresh_transient_error"})
        << "no task_cleared";
    for (const std::string& w : logs.messages("WARN"))
      EXPECT_FALSE(w.starts_with("leave_session:")) << w;
  }
}

TEST(LeaveSession, AlreadyCancelledSendsNothingAtAll) {
  Agent a{AgentOptions{.fallback = HttpReply::json(200, "{}")}};
  a.pair();
  http::CancelToken token;
  token.cancel();
  heartbeat::leave_session(*a.state, token);
  EXPECT_TRUE(a.paths().empty());
}
