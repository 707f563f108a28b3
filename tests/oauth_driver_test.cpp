// Browser sign-in end to end through corvane-cmd: a real server plays the
// hosted auth service and the backend, the test reads the authorize URL from
// the driver's open_url notice and plays the browser on the loopback listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "json.hpp"
#include "oauth.hpp"
#include "support/driver_process.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::RecordedRequest;

// corvane-cmd as a child process, spoken to over pipes; it sees the test's
// own environment.
struct Driver {
  corvane::testing::DriverProcess process{CORVANE_CMD_PATH};

  bool running() const { return process.running(); }
  void send(std::string_view line) { process.send(line); }
  void close_input() { process.close_input(); }

  // Reads lines until one has `key` at the top level; the lines skipped are kept.
  std::optional<corvane::json::Value> line_with(std::string_view key) {
    while (auto line = process.next_line(20s)) {
      auto v = corvane::json::parse(line->text);
      if (v && v->is_object() && v->find(key) != nullptr) return std::move(*v);
      skipped.push_back(line->text);
    }
    return std::nullopt;
  }

  std::vector<std::string> skipped;
};

// One browser request on a fresh connection; everything the listener sent back.
std::string browse(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<refused>";
  }
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

struct AuthorizeUrl {
  std::uint16_t port = 0;
  std::string callback;  // "/callback/<secret>"
  std::string challenge;
};

// Checks the URL's exact form and takes out the loopback port and the challenge.
std::optional<AuthorizeUrl> read_authorize_url(const std::string& url, const std::string& base) {
  const std::regex form(
      "/auth/v1/authorize\\?provider=google&redirect_to=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback%2F"
      "([A-Za-z0-9_-]{43})&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=s256");
  if (!url.starts_with(base)) return std::nullopt;
  std::smatch m;
  std::string rest = url.substr(base.size());
  if (!std::regex_match(rest, m, form)) return std::nullopt;
  return AuthorizeUrl{static_cast<std::uint16_t>(std::stoi(m[1].str())), "/callback/" + m[2].str(), m[3].str()};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BrowserSignInThroughDriver, PlaysTheBrowserToAStoredSession) {
  corvane::testing::ScratchHome home;
  // One server plays both peers; each path gets its own script.
  std::mutex mu;
  std::vector<HttpReply> token_replies = {HttpReply::json(200, R"({"access_token":"sb-access-1","expires_in":3600})")};
  HttpServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/auth/v1/token" && !token_replies.empty()) {
      HttpReply reply = token_replies.front();
      token_replies.erase(token_replies.begin());
      return reply;
    }
    if (r.path == "/api/auth/device/exchange-supabase")
      return HttpReply::json(200,
                             R"({"access_token":"acc","expires_in":3600,"refresh_token":"rt-oauth",)"
                             R"("team_id":"team-7","team_slug":"seven","team_name":"Seven"})");
    return HttpReply::empty(404);
  });
  corvane::testing::EnvVar supabase("CORVANE_SUPABASE_URL", server.base_url().c_str());
  corvane::testing::EnvVar api("CORVANE_API_URL", server.base_url().c_str());
  corvane::testing::EnvVar anon("CORVANE_SUPABASE_ANON_KEY", "anon-e2e");

  Driver driver;
  ASSERT_TRUE(driver.running());

  // First attempt: stray requests get the fixed answers, the provider's error ends it.
  driver.send(R"({"cmd":"sign_in_with_provider","args":{"provider":"google"}})");
  auto notice = driver.line_with("open_url");
  ASSERT_TRUE(notice);
  ASSERT_TRUE(notice->find("open_url")->is_string());
  auto first = read_authorize_url(notice->find("open_url")->string, server.base_url());
  ASSERT_TRUE(first) << notice->find("open_url")->string;

  EXPECT_EQ(browse(first->port, "/favicon.ico"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(browse(first->port, first->callback),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(browse(first->port, first->callback + "?state=x"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Without the path's secret: the failure page, and the wait goes on.
  EXPECT_EQ(browse(first->port, "/callback?error=locked&error_description=Your%20account%20is%20locked."),
            corvane::oauth::error_response(corvane::oauth::kForeignCallback));
  std::string failed = browse(first->port, first->callback + "?error=access_denied&error_description=User%20cancelled%20%3Cnow%3E");
  EXPECT_EQ(failed, corvane::oauth::error_response("User cancelled <now>"));
  EXPECT_NE(failed.find("User cancelled &lt;now&gt;"), std::string::npos);

  auto reply = driver.line_with("err");
  ASSERT_TRUE(reply);
  EXPECT_EQ(corvane::json::write(*reply), R"({"err":"User cancelled <now>"})");
  EXPECT_EQ(browse(first->port, first->callback + "?code=late"), "<refused>");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "refresh-token"));

  // Second attempt: a fresh listener and pair; the code signs in.
  driver.send(R"({"cmd":"sign_in_with_provider","args":{"provider":"google"}})");
  notice = driver.line_with("open_url");
  ASSERT_TRUE(notice);
  auto second = read_authorize_url(notice->find("open_url")->string, server.base_url());
  ASSERT_TRUE(second) << notice->find("open_url")->string;
  EXPECT_NE(second->port, first->port);
  EXPECT_NE(second->challenge, first->challenge);
  EXPECT_NE(second->callback, first->callback);

  // The first attempt's path does not fit the second.
  EXPECT_EQ(browse(second->port, first->callback + "?code=stale"),
            corvane::oauth::error_response(corvane::oauth::kForeignCallback));
  std::string signed_in = browse(second->port, second->callback + "?code=auth-code-42");
  EXPECT_EQ(signed_in, corvane::oauth::success_response());
  EXPECT_NE(signed_in.find("You're signed in"), std::string::npos);

  reply = driver.line_with("ok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(corvane::json::write(*reply),
            R"({"ok":{"ok":true,"team_id":"team-7","team_slug":"seven","team_name":"Seven"}})");
  bool widget_built = false;
  for (const auto& line : driver.skipped)
    if (line == R"({"window":"widget-compact","op":"build"})") widget_built = true;
  EXPECT_TRUE(widget_built);

  // The token exchange carried the verifier that the URL's challenge was made from.
  auto token_request = server.wait_for_request(1);
  ASSERT_TRUE(token_request);
  EXPECT_EQ(token_request->method, "POST");
  EXPECT_EQ(token_request->target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(token_request->header("apikey"), "anon-e2e");
  EXPECT_EQ(token_request->header("authorization"), "Bearer anon-e2e");
  auto body = corvane::json::parse(token_request->body);
  ASSERT_TRUE(body && body->is_object());
  ASSERT_EQ(body->members.size(), 2u);
  EXPECT_EQ(body->members[0].key, "auth_code");
  EXPECT_EQ(body->members[0].value.string, "auth-code-42");
  EXPECT_EQ(body->members[1].key, "code_verifier");
  const std::string& verifier = body->members[1].value.string;
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(corvane::oauth::pkce_challenge(verifier), second->challenge);

  auto exchange = server.wait_for_request(2);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->target, "/api/auth/device/exchange-supabase");
  auto sent = corvane::json::parse(exchange->body);
  ASSERT_TRUE(sent && sent->is_object());
  EXPECT_EQ(sent->find("supabase_access_token")->string, "sb-access-1");
  EXPECT_EQ(sent->find("device_label")->string, "Linux agent");
  EXPECT_EQ(sent->find("client_version")->string, "0.1.0");

  // The session is stored where the next start finds it.
  driver.send(R"({"cmd":"is_signed_in"})");
  reply = driver.line_with("ok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(corvane::json::write(*reply), R"({"ok":true})");
  driver.close_input();

  auto state_json = corvane::json::parse(slurp(home.data_dir() / "state.json"));
  ASSERT_TRUE(state_json && state_json->is_object());
  EXPECT_EQ(state_json->find("team_id")->string, "team-7");
  EXPECT_EQ(state_json->find("device_label")->string, "Linux agent");
}

}  // namespace
