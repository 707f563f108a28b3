#include "oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "audit.hpp"
#include "auth.hpp"
#include "log.hpp"
#include "platform/headless/headless.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

namespace corvane::oauth {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A browser on plain sockets

// Connects to 127.0.0.1:port; -1 when refused.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (at most 10 s).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends one raw request and answers what came back before the server closed.
std::string browse(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// A listener being served by wait_for_callback on its own thread.
struct ServedListener {
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;

  explicit ServedListener(std::chrono::milliseconds limit = 20s) {
    auto l = bind_loopback();
    EXPECT_TRUE(l.has_value());
    EXPECT_TRUE(read_local_port(*l).has_value());
    port = l->port;
    auto deadline = std::chrono::steady_clock::now() + limit;
    result = std::async(std::launch::async, [l = std::move(*l), deadline]() mutable {
      return wait_for_callback(std::move(l), deadline);
    });
  }
  bool still_waiting() { return result.wait_for(0s) == std::future_status::timeout; }
};

// ---------------------------------------------------------------------------
// PKCE

TEST(Pkce, Base64UrlUsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_nopad(c.bytes), c.encoded) << c.encoded;
}

TEST(Pkce, ChallengeMatchesTheRfcExample) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, PairsAreFreshUrlSafeAndOfFixedLength) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pair = pkce_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->verifier.size(), 64u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(pair->verifier.find_first_not_of(alphabet), std::string::npos) << pair->verifier;
    EXPECT_EQ(pair->challenge.find_first_not_of(alphabet), std::string::npos) << pair->challenge;
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    seen.insert(pair->verifier);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---------------------------------------------------------------------------
// Authorize URL

TEST(AuthorizeUrl, HasTheExactFormTheServiceExpects) {
  struct Case {
    std::string base, provider, redirect, challenge, want;
  };
  const std::string tail =
      "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=s256";
  const std::string redirect = "http://127.0.0.1:5123/callback";
  const std::string ch = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const Case cases[] = {
      {"https://proj.auth.example", "google", redirect, ch, "https://proj.auth.example" + tail},
      {"https://proj.auth.example/", "google", redirect, ch, "https://proj.auth.example" + tail},
      {"https://proj.auth.example///", "google", redirect, ch, "https://proj.auth.example" + tail},
      {"http://127.0.0.1:9/base/", "google", redirect, ch, "http://127.0.0.1:9/base" + tail},
      // The provider goes through unchecked, but encoded; only - _ . ~ stay.
      {"https://a.example", "a b&c=d/é~-._+", "x", "y",
       "https://a.example/auth/v1/authorize?provider=a%20b%26c%3Dd%2F%C3%A9~-._%2B&redirect_to=x"
       "&code_challenge=y&code_challenge_method=s256"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_authorize_url(c.base, c.provider, c.redirect, c.challenge), c.want) << c.base;
}

// ---------------------------------------------------------------------------
// Callback query

TEST(CallbackQuery, PicksCodeAndErrorByTheirPrecedence) {
  using K = CallbackOutcome::Kind;
  struct Case {
    std::string target;
    CallbackOutcome want;
  };
  const Case cases[] = {
      {"/callback", {}},
      {"/callback?", {}},
      {"/callback?state=x", {}},
      {"/callback?code=abc", {K::Code, "abc"}},
      {"/callback?code=a&code=b", {K::Code, "b"}},
      {"/callback?error=x&code=c", {K::Code, "c"}},
      {"/callback?code=c&error=x", {K::Code, "c"}},
      {"/callback?error=x&error=y", {K::Error, "x"}},
      {"/callback?error_description=d&error=x", {K::Error, "d"}},
      {"/callback?error=x&error_description=d", {K::Error, "d"}},
      {"/callback?error_description=d1&error_description=d2", {K::Error, "d2"}},
      {"/callback?error=access_denied&error_description=User%20cancelled", {K::Error, "User cancelled"}},
      // Values: %XX in either case decodes; broken escapes and "+" stay.
      {"/callback?code=%41%2f%2F", {K::Code, "A//"}},
      {"/callback?code=a+b", {K::Code, "a+b"}},
      {"/callback?code=%4", {K::Code, "%4"}},
      {"/callback?code=%G1", {K::Code, "%G1"}},
      {"/callback?code=%", {K::Code, "%"}},
      {"/callback?code=%C3%A9", {K::Code, "\xC3\xA9"}},
      // Invalid UTF-8 after decoding: the raw value is used.
      {"/callback?code=%FF", {K::Code, "%FF"}},
      // Keys are never decoded and are case-sensitive.
      {"/callback?%63ode=x", {}},
      {"/callback?Code=x&ERROR=y", {}},
      // Empty pieces, a key without "=", an empty value, the first "=" splitting.
      {"/callback?&&code", {K::Code, ""}},
      {"/callback?code==x=", {K::Code, "=x="}},
      {"/callback?error", {K::Error, ""}},
      {"/other?code=1", {K::Code, "1"}},
      {"/callback?a=1?code=2", {}},
      {"/callback?a=1&code=2?x", {K::Code, "2?x"}},
  };
  for (const auto& c : cases) {
    CallbackOutcome got = parse_callback_query(c.target);
    EXPECT_EQ(got.kind, c.want.kind) << c.target;
    EXPECT_EQ(got.text, c.want.text) << c.target;
  }
}

// One read of the browser's bytes: only the request line's target counts.
TEST(CallbackRequest, ReadsTheTargetOfTheRequestLine) {
  using K = CallbackOutcome::Kind;
  struct Case {
    std::string bytes;
    CallbackRequest want;
  };
  const Case cases[] = {
      {"GET /callback?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {true, {K::Code, "abc"}}},
      {"GET /callback?error=denied HTTP/1.1\n\n", {true, {K::Error, "denied"}}},
      {"GET /callback HTTP/1.1\r\n\r\n", {true, {}}},
      {"GET /callback?code=abc", {true, {K::Code, "abc"}}},
      {"GET\t/callback?code=tab HTTP/1.1\r\n", {true, {K::Code, "tab"}}},
      // Other paths, and lines without a target.
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", {}},
      {"GET /?code=abc HTTP/1.1\r\n\r\n", {}},
      {"GET\r\n/callback?code=abc HTTP/1.1\r\n", {}},
      {"", {}},
      {std::string("GET /callback?code=x\0y HTTP/1.1", 31), {true, {K::Code, std::string("x\0y", 3)}}},
      // A later line never counts, even with a code in it.
      {"POST / HTTP/1.1\r\nReferer: /callback?code=abc\r\n\r\n", {}},
      // Bytes that are not UTF-8 read as U+FFFD before the query is read.
      {"GET /callback?code=a\xFF" "b HTTP/1.1\r\n", {true, {K::Code, "a\xEF\xBF\xBD" "b"}}},
  };
  for (const auto& c : cases) {
    CallbackRequest got = parse_callback_request(c.bytes);
    EXPECT_EQ(got.on_callback_path, c.want.on_callback_path) << c.bytes;
    EXPECT_EQ(got.outcome.kind, c.want.outcome.kind) << c.bytes;
    EXPECT_EQ(got.outcome.text, c.want.outcome.text) << c.bytes;
  }
}

// ---------------------------------------------------------------------------
// Answers and pages

// Splits an answer into its header block and its body.
std::pair<std::string, std::string> split_answer(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {answer, ""};
  return {answer.substr(0, at + 4), answer.substr(at + 4)};
}

TEST(ListenerAnswers, BareAnswersAreFixedTexts) {
  EXPECT_EQ(kNotFoundAnswer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kNotFoundAnswer.size(), 64u);
  EXPECT_EQ(kBadRequestAnswer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kBadRequestAnswer.size(), 66u);
}

TEST(ListenerAnswers, SuccessPageIsSelfContainedAndCorrectlyFramed) {
  auto [head, body] = split_answer(success_response());
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  for (std::string_view needle :
       {"<html lang=\"en\">", "<meta charset=\"utf-8\">", "width=device-width",
        "<title>Corvane \xE2\x80\x94 Signed in</title>", "role=\"status\"", "aria-live=\"polite\"",
        "You're signed in", "Return to the Corvane app \xE2\x80\x94 this tab can close.", "aria-label=\"Corvane\"",
        "You can close this tab with <kbd>Ctrl+W</kbd>"})
    EXPECT_NE(body.find(needle), std::string::npos) << needle;
  // Nothing is fetched from elsewhere, and no script runs.
  for (std::string_view banned : {"<script", "http://", "https://", "src=", "@import", "url("})
    EXPECT_EQ(body.find(banned), std::string::npos) << banned;
}

TEST(ListenerAnswers, FailurePageEscapesTheMessageOnce) {
  const std::string message = "<b>\"A&B\"</b> it's &amp;";
  auto [head, body] = split_answer(error_response(message));
  EXPECT_EQ(head, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(body.find("&lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt; it's &amp;amp;"), std::string::npos);
  EXPECT_EQ(body.find("{{MESSAGE}}"), std::string::npos);
  for (std::string_view needle :
       {"<html lang=\"en\">", "<title>Corvane \xE2\x80\x94 Sign-in failed</title>", "role=\"alert\"",
        "Sign-in failed", "Something went wrong while completing the sign-in.",
        "Return to the Corvane app to try again \xE2\x80\x94 this tab can close."})
    EXPECT_NE(body.find(needle), std::string::npos) << needle;
  for (std::string_view banned : {"<script", "http://", "https://", "src="})
    EXPECT_EQ(body.find(banned), std::string::npos) << banned;

  // The slot itself as a message is written escaped once, not re-expanded.
  auto [h2, b2] = split_answer(error_response("{{MESSAGE}}"));
  EXPECT_NE(b2.find(">{{MESSAGE}}<"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The loopback listener

TEST(Listener, BindsLoopbackOnAnEphemeralPort) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(read_local_port(*a) && read_local_port(*b));
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(a->fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(Listener, AnswersStrayRequestsAndKeepsWaitingForTheCode) {
  ServedListener served;
  struct Case {
    std::string request;
    std::string_view answer;
  };
  const Case strays[] = {
      {get("/favicon.ico"), kNotFoundAnswer},
      {get("/"), kNotFoundAnswer},
      {get("/callbac"), kNotFoundAnswer},
      {get("/Callback?code=x"), kNotFoundAnswer},
      {"GET\r\n\r\n", kNotFoundAnswer},
      {"garbage-without-line-feed", kNotFoundAnswer},
      {get("/callback"), kBadRequestAnswer},
      {get("/callback?state=x"), kBadRequestAnswer},
      {get("/callbackx"), kBadRequestAnswer},
      {get("/callback?Code=x"), kBadRequestAnswer},
  };
  for (const auto& c : strays) {
    EXPECT_EQ(browse(served.port, c.request), c.answer) << c.request;
    EXPECT_TRUE(served.still_waiting()) << c.request;
  }
  // Any path beginning with /callback counts, and the method is not looked at.
  EXPECT_EQ(browse(served.port, "POST /callbackx?code=c1&state=s HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
            success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, "c1");
  // Closed once answered: the system refuses the browser's next request.
  EXPECT_EQ(browse(served.port, get("/callback?code=again")), "<refused>");
}

TEST(Listener, ProviderErrorIsShownAndEndsTheWaitWithItsText) {
  ServedListener served;
  EXPECT_EQ(browse(served.port, get("/callback?error=access_denied&error_description=User%20%3Ccancelled%3E")),
            error_response("User <cancelled>"));
  auto got = served.result.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "User <cancelled>");
  EXPECT_EQ(got.error().cause, nullptr);
  EXPECT_EQ(browse(served.port, get("/favicon.ico")), "<refused>");
}

TEST(Listener, JudgesOnlyTheFirst2048Bytes) {
  ServedListener served;
  const std::string prefix = "GET /callback?code=";
  const std::string request = prefix + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n";
  // A peer that keeps sending after the answer may be reset; only the answer's start matters.
  std::string answer = browse(served.port, request);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(2048 - prefix.size(), 'a'));
}

TEST(Listener, RequestLineEndsAtTheFirstLineFeedAndSplitsOnAnyBlank) {
  ServedListener served;
  // Tabs and several blanks separate words; a bare LF ends the line; the CR before it is dropped.
  EXPECT_EQ(browse(served.port, "GET \t /callback?code=%41\r\n"), success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "A");
}

TEST(Listener, InvalidUtf8InTheRequestIsReplacedNotFatal) {
  ServedListener served;
  // Bytes that are not UTF-8 in the target become U+FFFD, so the raw %FF
  // stays the code's text while the broken byte after it is replaced.
  EXPECT_EQ(browse(served.port, "GET /callback?code=%FF\xFFz HTTP/1.1\r\n\r\n"), success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "%FF\xEF\xBF\xBDz");
}

struct ShortReadLimit : ::testing::Test {
  void SetUp() override { internal::set_read_limit(300ms); }
  void TearDown() override { internal::set_read_limit(5s); }
};

TEST_F(ShortReadLimit, SilentOrEmptyConnectionsAreDroppedWithoutAnAnswer) {
  ServedListener served;
  // One that sends nothing: closed without an answer once the read limit passes.
  int silent = connect_loopback(served.port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);
  // One that closes at once (0 bytes read).
  int empty = connect_loopback(served.port);
  ASSERT_GE(empty, 0);
  ::shutdown(empty, SHUT_WR);
  EXPECT_EQ(read_to_end(empty), "");
  ::close(empty);
  EXPECT_TRUE(served.still_waiting());
  EXPECT_EQ(browse(served.port, get("/callback?code=late")), success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "late");
}

TEST(Listener, LimitCoversAllConnectionsAndClosesThePort) {
  ServedListener served(600ms);
  // A browser that keeps fetching stray paths does not extend the limit.
  std::atomic<bool> stop{false};
  std::thread noisy([&] {
    while (!stop) {
      browse(served.port, get("/favicon.ico"));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto got = served.result.get();
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  noisy.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Sign-in timed out. Try again.");
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(browse(served.port, get("/callback?code=x")), "<refused>");
}

TEST(Listener, LimitEndsTheWaitEvenDuringASilentConnection) {
  ServedListener served(400ms);  // read limit stays 5 s
  int silent = connect_loopback(served.port);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  auto got = served.result.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Sign-in timed out. Try again.");
  ::close(silent);
}

// ---------------------------------------------------------------------------
// The user's text for a failed attempt

TEST(FriendlySupabaseError, LooksThroughTheWholeCauseChain) {
  struct Case {
    Error error;
    std::string want;
  };
  const std::string verified = "Sign-in could not be verified. Try again.";
  const std::string no_team = "You're signed in, but not on a team yet. Finish setup in the web app first.";
  const std::string unreachable = "Couldn't reach the server. Check your connection and try again.";
  const Case cases[] = {
      {context("exchange supabase session",
               Error("HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:5000/api/x)")),
       verified},
      {context("exchange supabase session",
               Error("HTTP status client error (403 Forbidden) for url (http://127.0.0.1:5000/api/x)")),
       no_team},
      {context("exchange supabase session",
               Error("HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:5000/api/x)")),
       "exchange supabase session"},
      {Error("Supabase token exchange failed (401 Unauthorized): {}"), verified},
      {Error("Supabase token exchange failed (400 Bad Request): {\"error\":\"invalid_supabase_token\"}"), verified},
      {Error("Supabase token exchange failed (400 Bad Request): {\"error\":\"no_team\"}"), no_team},
      {Error("Supabase token exchange failed (400 Bad Request): bad"),
       "Supabase token exchange failed (400 Bad Request): bad"},
      {context("supabase token request",
               Error("error sending request for url (http://127.0.0.1:5000/auth)", Error("Connection refused"))),
       unreachable},
      {context("exchange supabase session", context("outer", Error("Connection refused"))), unreachable},
      // Rule order: a 401 beats the timeout text; the timeout is passed through.
      {Error("Sign-in timed out. Try again."), "Sign-in timed out. Try again."},
      {Error("Sign-in timed out. Try again. 401"), verified},
      {Error("Sign-in timed out. Try again.", Error("error sending request")), "Sign-in timed out. Try again."},
      {context("bind loopback", Error("Address already in use (os error 98)")), "bind loopback"},
      {context("open browser", Error("no browser")), "open browser"},
      {context("accept loopback", Error("Too many open files (os error 24)")), "accept loopback"},
      {Error("User cancelled"), "User cancelled"},
      // Case-sensitive.
      {Error("connection refused"), "connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::friendly_supabase_error(c.error), c.want) << c.error.debug();
}

// ---------------------------------------------------------------------------
// The token exchange, against a real server playing the auth service

using corvane::testing::HttpReply;
using corvane::testing::HttpServer;

// A port with nothing listening (and no 401/403/429 in its digits).
std::uint16_t closed_port() {
  for (;;) {
    auto l = bind_loopback();
    if (!l || !read_local_port(*l)) continue;
    std::string digits = std::to_string(l->port);
    if (digits.find("401") == std::string::npos && digits.find("403") == std::string::npos &&
        digits.find("429") == std::string::npos)
      return l->port;  // closed as `l` goes
  }
}

TEST(PkceExchange, PostsCodeAndVerifierWithTheAnonKey) {
  HttpServer server;
  server.enqueue(HttpReply::json(200, R"({"access_token":"sb-token","token_type":"bearer","user":{"id":"u"}})"));
  auto token = exchange_pkce_code(server.base_url() + "//", "anon-key", "the\"code", "ver");
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, "sb-token");
  auto req = server.wait_for_request(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(req->header("apikey"), "anon-key");
  EXPECT_EQ(req->header("authorization"), "Bearer anon-key");
  EXPECT_EQ(req->header("content-type"), "application/json");
  EXPECT_EQ(req->header("user-agent"), std::nullopt);
  EXPECT_EQ(req->body, R"({"auth_code":"the\"code","code_verifier":"ver"})");
}

TEST(PkceExchange, FailuresKeepTheirFormsForTheMapper) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string message;      // outermost
    std::string cause;        // first cause, empty for none
    std::string friendly;     // what the command would answer
  };
  const std::string verified = "Sign-in could not be verified. Try again.";
  const Case cases[] = {
      {"401", HttpReply::json(401, R"({"msg":"bad jwt"})"),
       R"(Supabase token exchange failed (401 Unauthorized): {"msg":"bad jwt"})", "", verified},
      {"403", HttpReply::text(403, "nope"), "Supabase token exchange failed (403 Forbidden): nope", "",
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"400 with code", HttpReply::json(400, R"({"error":"invalid_supabase_token"})"),
       R"(Supabase token exchange failed (400 Bad Request): {"error":"invalid_supabase_token"})", "", verified},
      {"500", HttpReply::empty(500), "Supabase token exchange failed (500 Internal Server Error): ", "",
       "Supabase token exchange failed (500 Internal Server Error): "},
      {"3xx is not success", HttpReply::text(304, ""), "Supabase token exchange failed (304 Not Modified): ", "",
       "Supabase token exchange failed (304 Not Modified): "},
      {"missing token", HttpReply::json(200, R"({"token_type":"bearer"})"), "error decoding response body",
       "missing field `access_token` at line 1 column 23", "error decoding response body"},
      {"empty array", HttpReply::json(200, "[]"), "error decoding response body",
       "invalid length 0, expected struct SupabaseTokenResponse with 1 element at line 1 column 2",
       "error decoding response body"},
      {"not JSON", HttpReply::text(200, "ok"), "error decoding response body", "", "error decoding response body"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.enqueue(c.reply);
    auto token = exchange_pkce_code(server.base_url(), "k", "c", "v");
    ASSERT_FALSE(token.has_value()) << c.name;
    EXPECT_EQ(token.error().message, c.message) << c.name;
    if (!c.cause.empty()) {
      ASSERT_NE(token.error().cause, nullptr) << c.name;
      EXPECT_EQ(token.error().cause->message, c.cause) << c.name;
    }
    EXPECT_EQ(auth::friendly_supabase_error(token.error()), c.friendly) << c.name;
  }
}

TEST(PkceExchange, UnreachableServiceIsATokenRequestFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  auto token = exchange_pkce_code(base, "k", "c", "v");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message, "supabase token request");
  ASSERT_NE(token.error().cause, nullptr);
  EXPECT_EQ(token.error().cause->message, "error sending request for url (" + base + "/auth/v1/token?grant_type=pkce)");
  EXPECT_TRUE(token.error().chain_contains("Connection refused")) << token.error().debug();
  EXPECT_EQ(auth::friendly_supabase_error(token.error()),
            "Couldn't reach the server. Check your connection and try again.");

  auto bad = exchange_pkce_code("ftp://auth.example", "k", "c", "v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "supabase token request");
  EXPECT_TRUE(bad.error().chain_contains("builder error"));
}

// ---------------------------------------------------------------------------
// The whole command, in process: a real server plays the auth service and the
// backend, a thread plays the browser on the loopback listener.

// Percent-decodes a query value the way a browser's URL parser would.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) == key) return unescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::uint16_t redirect_port(const std::string& authorize_url) {
  auto redirect = query_value(authorize_url, "redirect_to");
  if (!redirect || !redirect->starts_with("http://127.0.0.1:")) return 0;
  return static_cast<std::uint16_t>(std::stoi(redirect->substr(17)));
}

const std::string kLoginAnswer =
    R"({"access_token":"acc","expires_in":3600,"refresh_token":"rt-1","team_id":"team-9","team_slug":"nine","team_name":"Nine"})";

using corvane::testing::LogLines;

struct ProviderFlow : ::testing::Test {
  corvane::testing::ScratchHome home;
  HttpServer auth_service;
  HttpServer backend;
  std::optional<corvane::testing::EnvVar> supabase_env;
  std::optional<corvane::testing::EnvVar> api_env;
  corvane::testing::EnvVar anon_env{"CORVANE_SUPABASE_ANON_KEY", "anon-test-key"};
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<AppState> state;
  std::promise<std::string> opened;

  void SetUp() override {
    supabase_env.emplace("CORVANE_SUPABASE_URL", (auth_service.base_url() + "/").c_str());
    use_backend(backend.base_url());
    app->set_observer([this](const HeadlessNotice& n) {
      if (n.kind == HeadlessNotice::Kind::OpenUrl) opened.set_value(n.name);
    });
  }

  void use_backend(const std::string& base) {
    api_env.reset();
    api_env.emplace("CORVANE_API_URL", base.c_str());
    auto made = app_state_new(app);
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    state = *made;
  }

  // Starts the command, waits for the browser to be sent to the authorize
  // URL, and hands back that URL together with the running command.
  std::pair<std::string, std::future<Result<LoginResult>>> start(std::string provider = "google") {
    auto url_future = opened.get_future();
    auto command = std::async(std::launch::async, [this, provider] { return sign_in_with_provider(*state, provider); });
    if (url_future.wait_for(10s) != std::future_status::ready) return {"", std::move(command)};
    return {url_future.get(), std::move(command)};
  }

  bool stored_nothing() {
    auto token = auth::load_refresh();
    bool no_team = state->device.with([](DeviceConfig& d) { return !d.team_id.has_value(); });
    return token.has_value() && !token->has_value() && no_team && !std::filesystem::exists(state->state_file());
  }
};

TEST_F(ProviderFlow, SignsInAndStoresTheSession) {
  LogLines logged("oauth", {});
  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb-access","refresh_token":"ignored"})"));
  backend.enqueue(HttpReply::json(200, kLoginAnswer));
  auto [url, command] = start("git hub");
  ASSERT_FALSE(url.empty());
  std::uint16_t port = redirect_port(url);
  EXPECT_EQ(url, auth_service.base_url() + "/auth/v1/authorize?provider=git%20hub&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(port) + "%2Fcallback&code_challenge=" + *query_value(url, "code_challenge") +
                     "&code_challenge_method=s256");
  EXPECT_EQ(browse(port, get("/favicon.ico")), kNotFoundAnswer);
  EXPECT_EQ(browse(port, get("/callback?code=the-code")), success_response());

  auto result = command.get();
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->team_id, "team-9");
  EXPECT_EQ(result->team_slug, "nine");
  EXPECT_EQ(result->team_name, "Nine");
  EXPECT_EQ(logged.take(), (std::vector<std::string>{
                               "INFO oauth: loopback bound [redirect_uri=http://127.0.0.1:" + std::to_string(port) +
                                   "/callback]",
                               "INFO oauth: browser opened []",
                               "INFO oauth: code received []",
                               "INFO oauth: device session minted [team_id=team-9]",
                           }));

  // The verifier sent at the exchange is the one the challenge was made from.
  auto token_req = auth_service.wait_for_request(1);
  ASSERT_TRUE(token_req);
  EXPECT_EQ(token_req->target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(token_req->header("apikey"), "anon-test-key");
  auto body = json::parse(token_req->body);
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->members.size(), 2u);
  EXPECT_EQ(body->members[0].key, "auth_code");
  EXPECT_EQ(body->members[0].value.string, "the-code");
  EXPECT_EQ(body->members[1].key, "code_verifier");
  EXPECT_EQ(pkce_challenge(body->members[1].value.string), *query_value(url, "code_challenge"));

  auto exchange = backend.wait_for_request(1);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->target, "/api/auth/device/exchange-supabase");
  EXPECT_EQ(exchange->header("authorization"), std::nullopt);
  EXPECT_EQ(exchange->body, R"({"supabase_access_token":"sb-access","device_id":")" + *auth::device_id() +
                                R"(","device_label":"Linux agent","client_version":"0.1.0"})");

  EXPECT_EQ(auth::load_refresh().value(), "rt-1");
  EXPECT_EQ(state->device.with([](DeviceConfig& d) { return d.team_id; }), "team-9");
  EXPECT_EQ(state->load_persisted().device_label, "Linux agent");
  auto rows = state->audit.recent(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().event_type, "signed_in_oauth");
  EXPECT_TRUE(app->window_exists(kWidgetLabel));
  // The listener is gone once the code was answered.
  EXPECT_EQ(browse(port, get("/callback?code=again")), "<refused>");
}

TEST_F(ProviderFlow, FailuresAnswerTheUsersSentenceAndStoreNothing) {
  struct Case {
    std::string name;
    std::optional<HttpReply> token;    // none: the auth service is not reached
    std::optional<HttpReply> session;  // none: the backend is not reached
    std::string callback;
    std::string want;
  };
  const std::string sb = R"({"access_token":"sb"})";
  const Case cases[] = {
      {"provider error", std::nullopt, std::nullopt,
       "/callback?error=access_denied&error_description=User%20cancelled", "User cancelled"},
      {"provider error naming 401", std::nullopt, std::nullopt, "/callback?error=http_401", 
       "Sign-in could not be verified. Try again."},
      {"token 401", HttpReply::json(401, "{}"), std::nullopt, "/callback?code=c",
       "Sign-in could not be verified. Try again."},
      {"device session 401", HttpReply::json(200, sb), HttpReply::json(401, "{}"), "/callback?code=c",
       "Sign-in could not be verified. Try again."},
      {"device session 403", HttpReply::json(200, sb), HttpReply::json(403, R"({"error":"x"})"), "/callback?code=c",
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"device session 500", HttpReply::json(200, sb), HttpReply::empty(500), "/callback?code=c",
       "exchange supabase session"},
      {"device session unreadable", HttpReply::json(200, sb), HttpReply::json(200, "{}"), "/callback?code=c",
       "exchange supabase session"},
      {"no refresh token", HttpReply::json(200, sb),
       HttpReply::json(200, R"({"access_token":"a","expires_in":1,"team_id":"t","team_slug":"s","team_name":"n"})"),
       "/callback?code=c", "Server did not return a refresh token. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logged("oauth", {"e"});
    opened = {};
    if (c.token) auth_service.enqueue(*c.token);
    if (c.session) backend.enqueue(*c.session);
    std::size_t auth_before = auth_service.request_count(), backend_before = backend.request_count();
    auto [url, command] = start();
    ASSERT_FALSE(url.empty());
    browse(redirect_port(url), get(c.callback));
    auto result = command.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.want);
    auto lines = logged.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WARN oauth: failed [e,provider=google]");
    EXPECT_EQ(auth_service.request_count() - auth_before, c.token ? 1u : 0u);
    EXPECT_EQ(backend.request_count() - backend_before, c.session ? 1u : 0u);
    EXPECT_TRUE(stored_nothing());
    EXPECT_FALSE(app->window_exists(kWidgetLabel));
  }
}

TEST_F(ProviderFlow, UnreachableBackendIsReported) {
  use_backend("http://127.0.0.1:" + std::to_string(closed_port()));
  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb"})"));
  auto [url, command] = start();
  ASSERT_FALSE(url.empty());
  browse(redirect_port(url), get("/callback?code=c"));
  auto result = command.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Couldn't reach the server. Check your connection and try again.");
  EXPECT_TRUE(stored_nothing());
}

TEST_F(ProviderFlow, ABrowserThatCannotBeOpenedEndsTheAttemptBeforeAnyRequest) {
  app->set_open_url_fails(true);
  auto result = sign_in_with_provider(*state, "google");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "open browser");
  EXPECT_TRUE(stored_nothing());
  EXPECT_EQ(auth_service.request_count(), 0u);
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(ProviderFlow, FailedAuditWriteDoesNotFailTheSignIn) {
  // Another connection drops the table, so the one audit write of the flow fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((state->data_dir / kAuditFileName).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(state->audit.record("probe").has_value());

  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb"})"));
  backend.enqueue(HttpReply::json(200, kLoginAnswer));
  auto [url, command] = start();
  ASSERT_FALSE(url.empty());
  browse(redirect_port(url), get("/callback?code=c"));
  auto result = command.get();
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->team_id, "team-9");
  EXPECT_EQ(auth::load_refresh().value(), "rt-1");
  EXPECT_TRUE(app->window_exists(kWidgetLabel));
}

struct ShortCallbackLimit : ProviderFlow {
  void SetUp() override {
    ProviderFlow::SetUp();
    internal::set_callback_limit(400ms);
  }
  void TearDown() override { internal::set_callback_limit(300s); }
};

TEST_F(ShortCallbackLimit, NoUsableCallbackTimesOutAndClosesThePort) {
  auto [url, command] = start();
  ASSERT_FALSE(url.empty());
  std::uint16_t port = redirect_port(url);
  EXPECT_EQ(browse(port, get("/callback?state=x")), kBadRequestAnswer);
  auto result = command.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Sign-in timed out. Try again.");
  EXPECT_EQ(browse(port, get("/callback?code=late")), "<refused>");
  EXPECT_EQ(auth_service.request_count(), 0u);
  EXPECT_TRUE(stored_nothing());
}

}  // namespace
}  // namespace corvane::oauth
