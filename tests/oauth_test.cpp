/*
 * Tests the browser sign-in from its parts up to the whole command: PKCE pairs, the authorize URL,
 * callback parsing, the loopback listener, the token exchange and the sentence shown for a
 * failure. Plain-socket helpers play the browser, ServedListener runs the wait on its own thread,
 * and ProviderFlow runs the command between one server for the auth service and one for the
 * backend. A flow test queues the servers' replies, starts the command, reads port and path from
 * the URL sent to the browser, answers the callback there and then collects the result. The time
 * limits are set through free functions, so fixtures that shorten them put them back.
 */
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
#include "http.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "platform/headless/headless.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"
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
  // Port and address go into the structure in network byte order, hence htons here and htonl
  // below.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is an expected result: the tests use it to show that the listener has
  // closed its port.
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
    // The ten seconds start anew with each wait for more bytes. On a timeout whatever has arrived
    // so far is returned.
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed in order, a negative value an error such as a reset. Both end the
    // reading and keep the bytes already collected.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends one raw request and answers what came back before the server closed.
std::string browse(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  // This marker differs from an empty answer, which means that the connection was made but nothing
  // came back.
  if (fd < 0) return "<refused>";
  std::string_view rest = request;
  while (!rest.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // A failed send does not give up on the answer: the listener may have judged the start of a
    // long request and replied before the rest was sent.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// The default host has no port, so it does not match a listener's binding. That is fine for stray
// paths, but a request meant to be accepted must pass the binding's own host.
std::string get(std::string_view target, std::string_view host = "127.0.0.1") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nUser-Agent: test\r\n\r\n";
}

// This sign-in's callback, as the browser sends it: the bound path with
// `query`, addressed to the listener.
std::string callback(const CallbackBinding& binding, std::string_view query) {
  return get(binding.path + std::string(query), binding.host);
}

// A listener being served by wait_for_callback on its own thread.
struct ServedListener {
  std::uint16_t port = 0;
  CallbackBinding binding;
  // It comes from std::async, so its destructor waits for the thread. A test that returns early
  // therefore still lasts until the listener's wait has ended.
  std::future<Result<std::string>> result;

  // Port and binding are filled in before the thread starts, so a test can read them without a
  // race as soon as the constructor returns.
  explicit ServedListener(std::chrono::milliseconds limit = 20s) {
    auto l = bind_loopback();
    EXPECT_TRUE(l.has_value());
    // The port is taken from the listener only after this call, here and in the tests that bind
    // one themselves.
    EXPECT_TRUE(read_local_port(*l).has_value());
    port = l->port;
    binding = new_binding(port).value();
    // The limit becomes a fixed point in time before the thread starts, so a slow thread start or
    // many connections do not lengthen it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The listener moves into the thread, and mutable lets the lambda move it on into
    // wait_for_callback. The binding is copied, so the thread shares no member with the test.
    result = std::async(std::launch::async, [l = std::move(*l), b = binding, deadline]() mutable {
      return wait_for_callback(std::move(l), b, deadline);
    });
  }
  // The qualified name is needed: a plain callback would find this member rather than the free
  // function that takes a binding.
  std::string callback(std::string_view query) const { return oauth::callback(binding, query); }
  // A wait of zero asks for the state without blocking; timeout means that wait_for_callback has
  // not returned yet.
  bool still_waiting() { return result.wait_for(0s) == std::future_status::timeout; }
};

// ---------------------------------------------------------------------------
// PKCE

TEST(Pkce, Base64UrlUsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // One, two and three bytes give two, three and four characters, with no "=" to fill up. Bytes FB
  // FF split into the six-bit values 62, 63 and 60, which are "-", "_" and "8"; plain Base64 would
  // write "+" and "/" for the first two.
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
    // A SHA-256 digest has 32 bytes, which unpadded Base64 writes as 43 characters.
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(pair->verifier.find_first_not_of(alphabet), std::string::npos) << pair->verifier;
    EXPECT_EQ(pair->challenge.find_first_not_of(alphabet), std::string::npos) << pair->challenge;
    // The pair must belong together: the service later recomputes the challenge from the verifier
    // and compares it with the one in the URL.
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    seen.insert(pair->verifier);
  }
  // The set drops duplicates, so 50 entries mean that no verifier came twice.
  EXPECT_EQ(seen.size(), 50u);
}

// ---------------------------------------------------------------------------
// Authorize URL

TEST(AuthorizeUrl, HasTheExactFormTheServiceExpects) {
  struct Case {
    std::string base, provider, redirect, challenge, want;
  };
  // The redirect target names this sign-in's callback path.
  const std::string tail =
      "/auth/v1/authorize?provider=google"
      "&redirect_to=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback%2FqL3-x_9ZpT0aBcDeFgHiJkLmNoPqRsTuVwXyZ012345"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=s256";
  // Inside the query this address must be encoded: ":" becomes %3A and "/" becomes %2F, while the
  // "-" and "_" of the path stay as they are.
  const std::string redirect = "http://127.0.0.1:5123/callback/qL3-x_9ZpT0aBcDeFgHiJkLmNoPqRsTuVwXyZ012345";
  const std::string ch = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  // Slashes at the end of the base are dropped, however many, so the path does not start with a
  // double slash. A path within the base, such as /base, is kept.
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
  // A code beats an error in either order, and the last of several codes counts. Among errors the
  // description beats the bare error wherever it stands; of two bare errors the first counts, of
  // two descriptions the last. An empty outcome means that the query held neither. The path is not
  // looked at here, as the /other case shows; that is left to parse_callback_request.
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

TEST(CallbackBinding, IsAFreshSecretPathOnTheListenersAddress) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto b = new_binding(5123);
    ASSERT_TRUE(b.has_value());
    // The port appears in the host text, which a callback's Host header must match in full.
    EXPECT_EQ(b->host, "127.0.0.1:5123");
    ASSERT_TRUE(b->path.starts_with("/callback/"));
    // "/callback/" is ten characters long, so this leaves the secret alone.
    const std::string secret = b->path.substr(10);
    EXPECT_EQ(secret.size(), 43u);  // 32 random bytes
    EXPECT_EQ(secret.find_first_not_of(alphabet), std::string::npos) << secret;
    // The address given to the provider is built from the same host and path that a callback is
    // later compared with, so the two cannot drift apart.
    EXPECT_EQ(callback_uri(*b), "http://127.0.0.1:5123" + b->path);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CallbackRequest, OnlyThisSignInsPathAndHostCount) {
  using K = CallbackOutcome::Kind;
  // A fixed binding instead of a fresh one lets the cases spell out near misses by hand: one
  // character less, one more, a slash at the end, the first letter in the other case.
  const CallbackBinding b{"/callback/qL3-x_9ZpT0aBcDeFgHiJkLmNoPqRsTuVwXyZ012345", "127.0.0.1:5123"};
  const std::string path = b.path;
  const std::string host = "\r\nHost: 127.0.0.1:5123";
  struct Case {
    std::string bytes;
    CallbackOutcome want;
  };
  // Three groups of outcome: a path that does not begin with /callback is no callback, one that
  // does but lacks the right path or Host is foreign, and the rest is read for its code or error.
  // The first two carry an empty text, so none of the sender's words get further. The Host must
  // match in full and appear once; even two identical lines are refused.
  const Case cases[] = {
      {"GET " + path + "?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Code, "abc"}},
      {"GET " + path + "?error=denied HTTP/1.1\nHost: 127.0.0.1:5123\n\n", {K::Error, "denied"}},
      {"GET " + path + " HTTP/1.1" + host + "\r\n\r\n", {}},
      // The header name in any case, blanks around the value; a request cut
      // after its Host line still counts.
      {"GET " + path + "?code=a HTTP/1.1\r\nuser-agent: x\r\nhOsT:  127.0.0.1:5123 \r\n", {K::Code, "a"}},
      {"GET " + path + "?code=\xff HTTP/1.1" + host + "\r\n\r\n", {K::Code, "\xEF\xBF\xBD"}},
      // Not a callback at all.
      {"GET /favicon.ico HTTP/1.1" + host + "\r\n\r\n", {K::NotCallback, ""}},
      {"GET / HTTP/1.1\r\nX: " + path + "?code=1" + host + "\r\n", {K::NotCallback, ""}},
      {"", {K::NotCallback, ""}},
      {"GET", {K::NotCallback, ""}},
      {"\r\n\r\n", {K::NotCallback, ""}},
      // A callback without this sign-in's path.
      {"GET /callback?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET /callback?error=x&error_description=Your%20account%20is%20locked. HTTP/1.1" + host + "\r\n\r\n",
       {K::Foreign, ""}},
      {"GET /callbackx?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path.substr(0, path.size() - 1) + "?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "5?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "/?code=abc HTTP/1.1" + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET /callback/QL3-x_9ZpT0aBcDeFgHiJkLmNoPqRsTuVwXyZ012345?code=abc HTTP/1.1" + host + "\r\n\r\n",
       {K::Foreign, ""}},
      // This sign-in's path addressed elsewhere, or to nobody.
      {"GET " + path + "?code=abc HTTP/1.1\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1\r\nHost: 127.0.0.1:5124\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1\r\nHost: localhost:5123\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1\r\nHost: attacker.example\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1" + host + host + "\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1" + host + "\r\nHost: attacker.example\r\n\r\n", {K::Foreign, ""}},
      {"GET " + path + "?code=abc HTTP/1.1\r\nX-Host: 127.0.0.1:5123\r\n\r\n", {K::Foreign, ""}},
      // A Host line after the header block is body, not a header.
      {"POST " + path + "?code=abc HTTP/1.1\r\n\r\nHost: 127.0.0.1:5123\r\n", {K::Foreign, ""}},
  };
  for (const auto& c : cases) {
    CallbackOutcome got = parse_callback_request(c.bytes, b);
    EXPECT_EQ(got.kind, c.want.kind) << c.bytes;
    EXPECT_EQ(got.text, c.want.text) << c.bytes;
  }
}

// ---------------------------------------------------------------------------
// Answers and pages

// Splits an answer into its header block and its body.
std::pair<std::string, std::string> split_answer(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  // Without a blank line the whole answer counts as header and the body is empty.
  if (at == std::string::npos) return {answer, ""};
  // The four bytes of the blank line stay with the header block, so the expected headers below end
  // in two line breaks.
  return {answer.substr(0, at + 4), answer.substr(at + 4)};
}

TEST(ListenerAnswers, BareAnswersAreFixedTexts) {
  EXPECT_EQ(kNotFoundAnswer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The lengths count CR and LF as a byte each: 24 for the status line, 19 for each header and 2
  // for the blank line make 64. The text of the 400 is two characters longer.
  EXPECT_EQ(kNotFoundAnswer.size(), 64u);
  EXPECT_EQ(kBadRequestAnswer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kBadRequestAnswer.size(), 66u);
}

TEST(ListenerAnswers, SuccessPageIsSelfContainedAndCorrectlyFramed) {
  auto [head, body] = split_answer(success_response());
  // The expected length is taken from the body that was received. It counts bytes, not characters:
  // the dash in the title alone takes three.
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
  // The message is plain text, not HTML, so an "&amp;" already in it has its ampersand escaped
  // again and comes out as "&amp;amp;". The apostrophe stays.
  const std::string message = "<b>\"A&B\"</b> it's &amp;";
  auto [head, body] = split_answer(error_response(message));
  EXPECT_EQ(head, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(body.find("&lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt; it's &amp;amp;"), std::string::npos);
  // The slot of the page template must be gone once the message is in.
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
  // The angle brackets in the search text belong to the tags around the message, so this also
  // shows that nothing was added next to it.
  EXPECT_NE(b2.find(">{{MESSAGE}}<"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The loopback listener

TEST(Listener, BindsLoopbackOnAnEphemeralPort) {
  // Both listeners are held open together, so the system has to give them different ports.
  auto a = bind_loopback();
  auto b = bind_loopback();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(read_local_port(*a) && read_local_port(*b));
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The address is asked from the system, not from the listener's own fields. Bound to loopback,
  // the port cannot be reached from other machines.
  ASSERT_EQ(::getsockname(a->fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(Listener, AnswersStrayRequestsAndKeepsWaitingForTheCode) {
  ServedListener served;
  struct Case {
    std::string request;
    std::string_view answer;
  };
  // Paths that do not begin with /callback, in that case, get the bare 404. This sign-in's own
  // path with neither a code nor an error gets the bare 400. Neither kind may end the wait.
  const Case strays[] = {
      {get("/favicon.ico"), kNotFoundAnswer},
      {get("/"), kNotFoundAnswer},
      {get("/callbac"), kNotFoundAnswer},
      {get("/Callback?code=x"), kNotFoundAnswer},
      {"GET\r\n\r\n", kNotFoundAnswer},
      {"garbage-without-line-feed", kNotFoundAnswer},
      {served.callback(""), kBadRequestAnswer},
      {served.callback("?state=x"), kBadRequestAnswer},
      {served.callback("?Code=x"), kBadRequestAnswer},
  };
  for (const auto& c : strays) {
    // browse returns once the listener has closed the connection, so the check that follows sees
    // the state after the request was dealt with.
    EXPECT_EQ(browse(served.port, c.request), c.answer) << c.request;
    EXPECT_TRUE(served.still_waiting()) << c.request;
  }
  // The method is not looked at.
  EXPECT_EQ(browse(served.port, "POST " + served.binding.path + "?code=c1&state=s HTTP/1.1\r\nHost: " +
                                    served.binding.host + "\r\nContent-Length: 0\r\n\r\n"),
            success_response());
  // This blocks until wait_for_callback has returned, so the port is already closed when the last
  // request below tries it.
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, "c1");
  // Closed once answered: the system refuses the browser's next request.
  EXPECT_EQ(browse(served.port, get("/callback?code=again")), "<refused>");
}

// Any local program can connect, and any web page can send the browser here:
// whatever does not bring this sign-in's binding gets the failure page with
// our own sentence, never its own text, and the wait goes on.
TEST(Listener, ForeignCallbacksAreRefusedAndTheWaitGoesOn) {
  ServedListener served;
  const std::string lure = "?error=locked&error_description=Your%20account%20is%20locked.%20Call%20support";
  const std::string path = served.binding.path;
  const std::string host = served.binding.host;
  // Each request looks like a callback but fails on path or Host. The 43 letters A have the length
  // of a real secret, so only its content is wrong, and the last request has no Host line at all.
  const std::string foreign[] = {
      get("/callback" + lure, host),
      get("/callback?code=stolen", host),
      get("/callback/" + std::string(43, 'A') + "?code=stolen", host),
      get(path.substr(0, path.size() - 1) + "?code=stolen", host),
      get(path + lure),  // the path, but the Host of a rebound name or none of ours
      get(path + "?code=stolen", "evil.example:" + std::to_string(served.port)),
      "GET " + path + "?code=stolen HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : foreign) {
    // Comparing the full page shows that nothing from the request is echoed in it.
    EXPECT_EQ(browse(served.port, request), error_response(kForeignCallback)) << request;
    EXPECT_TRUE(served.still_waiting()) << request;
  }
  // The right callback still works after all the refusals, so foreign requests do not use up the
  // binding.
  EXPECT_EQ(browse(served.port, served.callback("?code=real")), success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, "real");
}

TEST(Listener, ProviderErrorIsShownAndEndsTheWaitWithItsText) {
  ServedListener served;
  // The text is percent-decoded once, giving "User <cancelled>". The page holds it escaped, while
  // the error returned to the caller keeps the plain characters.
  EXPECT_EQ(browse(served.port, served.callback("?error=access_denied&error_description=User%20%3Ccancelled%3E")),
            error_response("User <cancelled>"));
  auto got = served.result.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "User <cancelled>");
  // The provider's text is the whole error, with no technical cause beneath it.
  EXPECT_EQ(got.error().cause, nullptr);
  EXPECT_EQ(browse(served.port, get("/favicon.ico")), "<refused>");
}

TEST(Listener, JudgesOnlyTheFirst2048Bytes) {
  ServedListener served;
  // A Host header beyond the first 2048 bytes is never seen.
  const std::string cut_off = "GET " + served.binding.path + "?code=" + std::string(3000, 'a') +
                              " HTTP/1.1\r\nHost: " + served.binding.host + "\r\n\r\n";
  // A peer that keeps sending after the answer may be reset; only the answer's start matters.
  EXPECT_EQ(browse(served.port, cut_off).substr(0, 24), "HTTP/1.1 400 Bad Request");
  // With its Host line cut off, the request counted as foreign. The code in its target was
  // therefore not taken, not even in shortened form.
  EXPECT_TRUE(served.still_waiting());
  // Within them, what follows does not matter.
  const std::string request = "GET " + served.binding.path + "?code=c HTTP/1.1\r\nHost: " + served.binding.host +
                              "\r\nX-Long: " + std::string(3000, 'b') + "\r\n\r\n";
  // Path, code and Host all lie within the part that is judged, so the long header after them
  // changes nothing. The first 15 characters are the complete status line.
  EXPECT_EQ(browse(served.port, request).substr(0, 15), "HTTP/1.1 200 OK");
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "c");
}

TEST(Listener, RequestLineEndsAtTheFirstLineFeedAndSplitsOnAnyBlank) {
  // The request has neither an HTTP version nor a blank line at its end, yet it is accepted,
  // because the path and the Host line are enough.
  ServedListener served;
  // Tabs and several blanks separate words; a bare LF ends the line; the CR before it is dropped.
  EXPECT_EQ(browse(served.port, "GET \t " + served.binding.path + "?code=%41 \r\nHost: " + served.binding.host + "\n"),
            success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  // %41 is the letter A.
  EXPECT_EQ(*got, "A");
}

TEST(Listener, InvalidUtf8InTheRequestIsReplacedNotFatal) {
  ServedListener served;
  // Bytes that are not UTF-8 in the target become U+FFFD, so the raw %FF
  // stays the code's text while the broken byte after it is replaced.
  EXPECT_EQ(browse(served.port, "GET " + served.binding.path + "?code=%FF\xFFz HTTP/1.1\r\nHost: " +
                                    served.binding.host + "\r\n\r\n"),
            success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  // First the raw byte FF becomes U+FFFD, written EF BF BD in UTF-8. Decoding %FF would then give
  // invalid UTF-8, so the value stays undecoded and %FF survives as three characters. The z is no
  // hex digit, so it ends the escape in the literal before it.
  EXPECT_EQ(*got, "%FF\xEF\xBF\xBDz");
}

// Cuts the time a connection may stay silent, so that the test need not wait the usual five
// seconds. The limit outlives the fixture; without the reset, later tests that count on five
// seconds would check something else.
struct ShortReadLimit : ::testing::Test {
  void SetUp() override { internal::set_read_limit(300ms); }
  void TearDown() override { internal::set_read_limit(5s); }
};

TEST_F(ShortReadLimit, SilentOrEmptyConnectionsAreDroppedWithoutAnAnswer) {
  ServedListener served;
  // One that sends nothing: closed without an answer once the read limit passes.
  int silent = connect_loopback(served.port);
  ASSERT_GE(silent, 0);
  // The socket sends nothing and just reads: the listener has to end the connection by itself, and
  // without a reply.
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);
  // One that closes at once (0 bytes read).
  int empty = connect_loopback(served.port);
  ASSERT_GE(empty, 0);
  ::shutdown(empty, SHUT_WR);
  // Only the sending half was shut, so an answer could still arrive here; none does.
  EXPECT_EQ(read_to_end(empty), "");
  ::close(empty);
  // Neither dropped connection counts as a result, and the real callback below is still served.
  EXPECT_TRUE(served.still_waiting());
  EXPECT_EQ(browse(served.port, served.callback("?code=late")), success_response());
  auto got = served.result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "late");
}

TEST(Listener, LimitCoversAllConnectionsAndClosesThePort) {
  ServedListener served(600ms);
  // A browser that keeps fetching stray paths does not extend the limit.
  std::atomic<bool> stop{false};
  // The requests overlap with the whole wait. Once the port is closed browse returns "<refused>",
  // and the loop goes on without harm until it is told to stop.
  std::thread noisy([&] {
    while (!stop) {
      browse(served.port, get("/favicon.ico"));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto got = served.result.get();
  auto waited = std::chrono::steady_clock::now() - start;
  // Stopping and joining come before the first ASSERT. A failed ASSERT leaves the test at once,
  // and destroying a thread that was not joined would end the process.
  stop = true;
  noisy.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Sign-in timed out. Try again.");
  // Three seconds is a loose bound for a limit of 600 ms; it leaves room for a slow machine and
  // still shows that the stray requests did not extend the wait.
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(browse(served.port, get("/callback?code=x")), "<refused>");
}

// Connections are served side by side: idle ones, however many (up to the
// listener's own bound and beyond), never hold up the browser's callback.
TEST(Listener, IdleConnectionsNeverDelayTheCallback) {
  struct Case {
    const char* name;
    int idle;
    bool half_request;  // each idle one has sent a piece of a request line
  };
  // Silent connections and ones stuck in the middle of a request line are tried apart, since the
  // listener has received bytes from the latter and none from the former.
  const Case cases[] = {{"four silent", 4, false}, {"many silent", 100, false}, {"twenty half-sent", 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedListener served;  // read limit stays 5 s
    std::vector<int> idle;
    for (int i = 0; i < c.idle; ++i) {
      int fd = connect_loopback(served.port);
      ASSERT_GE(fd, 0);
      if (c.half_request) {
        // These nine bytes stop within the path and before any line feed, so the listener cannot
        // tell yet what the request will be.
        ASSERT_EQ(::send(fd, "GET /call", 9, MSG_NOSIGNAL), 9);
      }
      idle.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    // The idle sockets are still open at this point. Served one after another, a single silent one
    // could hold up this callback for the read limit of 5 s and break the bound of 3 s below.
    EXPECT_EQ(browse(served.port, served.callback("?code=quick")), success_response());
    auto got = served.result.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, "quick");
    // They are closed only after the result is in, so their closing cannot have helped the
    // callback along.
    for (int fd : idle) ::close(fd);
  }
}

TEST(Listener, LimitEndsTheWaitEvenDuringASilentConnection) {
  // The overall limit is far below the read limit on purpose: a return within 3 s can only mean
  // that the deadline cut short a read that was still waiting.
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

// A failure as the HTTP layer notes it: the answer's status and body code,
// or no answer at all.
Error answered(std::string text, long status, std::string code = "") {
  // The status and code sit beside the text in the Exchange, so a case can pair a text that names
  // one status with an Exchange that holds another, or none.
  return Error(std::move(text), Exchange{.status = status, .code = std::move(code)});
}
// The optional error becomes the cause beneath the text. The exchange is marked on the outer
// error, whichever way that was built.
Error unanswered(std::string text, std::optional<Error> why = std::nullopt) {
  Error e = why ? Error(std::move(text), std::move(*why)) : Error(std::move(text));
  e.exchange = Exchange{.no_answer = true};
  return e;
}

TEST(FriendlySupabaseError, JudgesTheExchangeAnywhereInTheChainAndNeverTheText) {
  struct Case {
    Error error;
    std::string want;
  };
  const std::string verified = "Sign-in could not be verified. Try again.";
  const std::string no_team = "You're signed in, but not on a team yet. Finish setup in the web app first.";
  const std::string unreachable = "Couldn't reach the server. Check your connection and try again.";
  // context puts its text outermost. Where no rule applies, that outermost text is the answer: a
  // 500 under "exchange supabase session" yields just those words, while an unwrapped failure
  // yields its full message. Two cases have port 40123, which contains 401, to show that digits in
  // a URL do not count as a status.
  const Case cases[] = {
      {context("exchange supabase session",
               answered("HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:5000/api/x)", 401)),
       verified},
      {context("exchange supabase session",
               answered("HTTP status client error (403 Forbidden) for url (http://127.0.0.1:5000/api/x)", 403)),
       no_team},
      {context("exchange supabase session",
               answered("HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:5000/api/x)", 500)),
       "exchange supabase session"},
      {answered("Supabase token exchange failed (401 Unauthorized): {}", 401), verified},
      {answered("Supabase token exchange failed (400 Bad Request): {\"error\":\"invalid_supabase_token\"}", 400,
                "invalid_supabase_token"),
       verified},
      {answered("Supabase token exchange failed (400 Bad Request): {\"error\":\"no_team\"}", 400, "no_team"), no_team},
      {context("exchange supabase session", answered("HTTP status client error (400 Bad Request) for url (u)", 400, "no_team")),
       no_team},
      {answered("Supabase token exchange failed (400 Bad Request): bad", 400),
       "Supabase token exchange failed (400 Bad Request): bad"},
      {context("supabase token request",
               unanswered("error sending request for url (http://127.0.0.1:5000/auth)", Error("Connection refused"))),
       unreachable},
      // Neither a URL nor a text decides: a port, a path or a provider's
      // error may hold 401 or 403, a message may name a code.
      {context("supabase token request", unanswered("error sending request for url (http://127.0.0.1:40123/auth)")),
       unreachable},
      {context("exchange supabase session",
               answered("HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:40123/x)", 500)),
       "exchange supabase session"},
      {context("exchange supabase session",
               answered("HTTP status client error (404 Not Found) for url (http://h/403/no_team)", 404)),
       "exchange supabase session"},
      {Error("http_401"), "http_401"},
      {Error("invalid_supabase_token"), "invalid_supabase_token"},
      {Error("Sign-in timed out. Try again. 401"), "Sign-in timed out. Try again. 401"},
      {context("exchange supabase session", context("outer", Error("Connection refused"))), "exchange supabase session"},
      {Error("error sending request"), "error sending request"},
      // Rule order: the status comes first, the timeout before no answer.
      {Error("Sign-in timed out. Try again."), "Sign-in timed out. Try again."},
      {context("Sign-in timed out. Try again.", answered("x", 401)), verified},
      {Error("Sign-in timed out. Try again.", unanswered("error sending request")), "Sign-in timed out. Try again."},
      {context("bind loopback", Error("Address already in use (os error 98)")), "bind loopback"},
      {context("open browser", Error("no browser")), "open browser"},
      {context("accept loopback", Error("Too many open files (os error 24)")), "accept loopback"},
      {Error("User cancelled"), "User cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::friendly_supabase_error(c.error), c.want) << c.error.debug();
}

// ---------------------------------------------------------------------------
// The token exchange, against a real server playing the auth service

using corvane::testing::HttpReply;
using corvane::testing::HttpServer;

// A port with nothing listening (and no 401/403/429 in its digits).
std::uint16_t closed_port() {
  // Binds a real listener to learn a free port and lets it go on return, so that a connection to
  // the port is refused. A failed bind or an unwanted number leads to another try.
  for (;;) {
    auto l = bind_loopback();
    if (!l || !read_local_port(*l)) continue;
    std::string digits = std::to_string(l->port);
    // The port shows up in URLs and error texts. Without these digits in it, a test cannot be
    // confused by a number that looks like a status.
    if (digits.find("401") == std::string::npos && digits.find("403") == std::string::npos &&
        digits.find("429") == std::string::npos)
      return l->port;  // closed as `l` goes
  }
}

TEST(PkceExchange, PostsCodeAndVerifierWithTheAnonKey) {
  HttpServer server;
  // The reply is queued before the call, as the exchange blocks until the server has answered.
  server.enqueue(HttpReply::json(200, R"({"access_token":"sb-token","token_type":"bearer","user":{"id":"u"}})"));
  // The two slashes must vanish, as the exact target below shows. The quote within the code checks
  // that the body is written as proper JSON and not just pasted together.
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
  // nullopt means that the header was not sent at all, which is not the same as an empty one.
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
  // A status other than success puts the status and the body into the message itself. A 200 with
  // an unusable body gives a short message, with the parser's finding as its cause; column 23 is
  // the closing brace of that 23-character body.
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
    // An empty text in the table skips this check; it does not demand that there is no cause.
    if (!c.cause.empty()) {
      ASSERT_NE(token.error().cause, nullptr) << c.name;
      EXPECT_EQ(token.error().cause->message, c.cause) << c.name;
    }
    EXPECT_EQ(auth::friendly_supabase_error(token.error()), c.friendly) << c.name;
  }
}

TEST(PkceExchange, AHugeErrorBodyIsCutInTheText) {
  HttpServer server;
  // The body is 26 bytes up to the padding, 524288 letters and two closing characters, 524316
  // bytes in all.
  server.enqueue(HttpReply::json(400, R"({"error":"no_team","pad":")" + std::string(1u << 19, 'p') + "\"}"));
  auto token = exchange_pkce_code(server.base_url(), "k", "c", "v");
  ASSERT_FALSE(token.has_value());
  // The message keeps the first 200 bytes of the body: the 26 before the padding and 174 letters
  // of it. The note after the cut names the full size.
  const std::string start = R"({"error":"no_team","pad":")" + std::string(174, 'p');
  EXPECT_EQ(token.error().message,
            "Supabase token exchange failed (400 Bad Request): " + start + "… [cut, " + std::to_string((1u << 19) + 28) +
                " bytes]");
  // The code is read from the whole body.
  EXPECT_EQ(auth::friendly_supabase_error(token.error()),
            "You're signed in, but not on a team yet. Finish setup in the web app first.");
}

// The code, its verifier and the service key never leave the auth service's
// origin, whatever it answers.
TEST(PkceExchange, RedirectsToAnotherOriginAreRefusedAndTheTargetReceivesNothing) {
  HttpServer server;
  HttpServer other_port;
  // The same port on another loopback address. Together with the server above, which differs in
  // its port, this shows that host and port both count towards the origin.
  HttpServer other_host({}, "127.0.0.2", server.port());
  // These two statuses tell a client to repeat the request with its method and body, so following
  // one would hand the code and the verifier to the target.
  for (int status : {307, 308}) {
    for (const HttpServer* target : {&other_port, &other_host}) {
      SCOPED_TRACE(std::to_string(status) + " to " + target->base_url());
      HttpReply moved = HttpReply::empty(status);
      moved.headers.emplace_back("Location", target->base_url() + "/auth/v1/token?grant_type=pkce");
      server.enqueue(moved);
      auto token = exchange_pkce_code(server.base_url(), "anon-key", "the-code", "the-verifier");
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().message, "supabase token request");
      ASSERT_NE(token.error().cause, nullptr);
      EXPECT_EQ(token.error().cause->message, "redirect to another origin refused (" + http::status_text(status) +
                                                  " to " + target->base_url() + ") for url (" + server.base_url() +
                                                  "/auth/v1/token?grant_type=pkce)");
      // The server did answer, so the failure is not reported as a connection problem, and the
      // outermost text remains.
      EXPECT_EQ(auth::friendly_supabase_error(token.error()), "supabase token request");
    }
  }
  // Connections are counted, not requests: the target is not even contacted.
  EXPECT_EQ(other_port.connection_count(), 0);
  EXPECT_EQ(other_host.connection_count(), 0);
  // Two statuses times two targets, one request for each, so a refused redirect is not tried again
  // either.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(PkceExchange, UnreachableServiceIsATokenRequestFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  auto token = exchange_pkce_code(base, "k", "c", "v");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message, "supabase token request");
  ASSERT_NE(token.error().cause, nullptr);
  EXPECT_EQ(token.error().cause->message, "error sending request for url (" + base + "/auth/v1/token?grant_type=pkce)");
  // The system's reason lies deeper in the chain, below the cause checked above, hence the search
  // through all of it.
  EXPECT_TRUE(token.error().chain_contains("Connection refused")) << token.error().debug();
  EXPECT_EQ(auth::friendly_supabase_error(token.error()),
            "Couldn't reach the server. Check your connection and try again.");

  // An address that is not http fails while the request is being built, so the chain names the
  // builder and not a connection.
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
    // Needs two characters after the percent sign; a shorter rest is copied as it stands. stoi
    // throws on characters that are not hex, so this is meant for URLs with well-formed escapes.
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits, and the loop's own step skips the percent sign: "%2F" gives one
      // slash and moves on by three.
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Finds the first piece of the query whose key matches and returns its decoded value. nullopt
// means that the key is absent; a key without a value gives an empty text.
std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    // Without "=" eq is npos, so the first substr takes the whole piece as the key and the value
    // is empty. The key itself is compared undecoded.
    if (piece.substr(0, eq) == key) return unescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::uint16_t redirect_port(const std::string& authorize_url) {
  auto redirect = query_value(authorize_url, "redirect_to");
  // Zero marks a URL without a loopback redirect.
  if (!redirect || !redirect->starts_with("http://127.0.0.1:")) return 0;
  return static_cast<std::uint16_t>(std::stoi(redirect->substr(17)));
}

// The binding the authorize URL's redirect target names.
CallbackBinding redirect_binding(const std::string& authorize_url) {
  std::string redirect = query_value(authorize_url, "redirect_to").value_or("");
  const std::string scheme = "http://";
  std::size_t slash = redirect.find('/', scheme.size());
  if (!redirect.starts_with(scheme) || slash == std::string::npos) return {};
  return {redirect.substr(slash), redirect.substr(scheme.size(), slash - scheme.size())};
}

// Sends this sign-in's callback with `query` to the listener the URL names.
std::string answer_callback(const std::string& authorize_url, std::string_view query) {
  // Port, path and Host are all read from the URL the command sent out, so the answer succeeds
  // only if that URL is right.
  return browse(redirect_port(authorize_url), callback(redirect_binding(authorize_url), query));
}

const std::string kLoginAnswer =
    R"({"access_token":"acc","expires_in":3600,"refresh_token":"rt-1","team_id":"team-9","team_slug":"nine","team_name":"Nine"})";

using corvane::testing::Agent;
using corvane::testing::AgentOptions;
using corvane::testing::LogCapture;

// Runs the whole command with auth_service as the auth service and the agent's own server as the
// backend. A test queues replies on both, calls start, and answers the callback itself.
struct ProviderFlow : ::testing::Test {
  HttpServer auth_service;
  std::optional<corvane::testing::EnvVar> supabase_env;
  corvane::testing::EnvVar anon_env{"CORVANE_SUPABASE_ANON_KEY", "anon-test-key"};
  std::optional<Agent> agent;
  // Receives the URL the command wants opened. A promise can be fulfilled once, so a test that
  // starts several attempts has to put in a new one before each.
  std::promise<std::string> opened;

  void SetUp() override {
    // The slash is added so that the flow also proves it is dropped: the URL expected later has
    // none before /auth.
    supabase_env.emplace("CORVANE_SUPABASE_URL", (auth_service.base_url() + "/").c_str());
    use_backend(std::nullopt);
  }

  // A fresh agent on the real clock; `base` replaces its backend's URL.
  void use_backend(std::optional<std::string> base) {
    agent.reset();
    agent.emplace(AgentOptions{.base = std::move(base), .real_clock = true});
    // Runs on the command's thread, where the URL is announced; other kinds of notice are ignored.
    // It reaches the promise through the fixture, so it also sees one that was replaced later.
    agent->app->set_observer([this](const HeadlessNotice& n) {
      if (n.kind == HeadlessNotice::Kind::OpenUrl) opened.set_value(n.name);
    });
  }

  // Starts the command, waits for the browser to be sent to the authorize
  // URL, and hands back that URL together with the running command.
  std::pair<std::string, std::future<Result<LoginResult>>> start(std::string provider = "google") {
    // The future is taken before the command starts, and can be taken once per promise, so start
    // works a single time until opened is replaced.
    auto url_future = opened.get_future();
    // The command blocks until the callback arrives, and the test's own thread sends that
    // callback, so the two must run side by side.
    auto command =
        std::async(std::launch::async, [this, provider] { return sign_in_with_provider(*agent->state, provider); });
    // An empty URL tells the caller that no browser was opened in time. The command is handed back
    // in any case, because dropping its future here would block until it ends.
    if (url_future.wait_for(10s) != std::future_status::ready) return {"", std::move(command)};
    return {url_future.get(), std::move(command)};
  }

  // Looks in three places for traces of a session: the stored refresh token, the team in the
  // running state, and the state file on disk.
  bool stored_nothing() {
    auto token = session_files::load_refresh();
    bool no_team = agent->state->device.with([](DeviceConfig& d) { return !d.team_id.has_value(); });
    // The outer has_value says that the lookup worked, the inner one whether a token was found, so
    // a failed lookup does not pass for an empty store.
    return token.has_value() && !token->has_value() && no_team && !std::filesystem::exists(agent->state->state_file());
  }
};

TEST_F(ProviderFlow, SignsInAndStoresTheSession) {
  LogCapture logged("info");
  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb-access","refresh_token":"ignored"})"));
  agent->server.enqueue(HttpReply::json(200, kLoginAnswer));
  // The blank in the provider's name has to arrive in the URL as %20.
  auto [url, command] = start("git hub");
  ASSERT_FALSE(url.empty());
  std::uint16_t port = redirect_port(url);
  const CallbackBinding binding = redirect_binding(url);
  const std::string secret = binding.path.substr(std::string("/callback/").size());
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(binding.host, "127.0.0.1:" + std::to_string(port));
  // The URL is compared as a whole. Port, secret and challenge differ on each run and are taken
  // from the URL itself; the challenge is checked against the verifier further down.
  EXPECT_EQ(url, auth_service.base_url() + "/auth/v1/authorize?provider=git%20hub&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(port) + "%2Fcallback%2F" + secret + "&code_challenge=" +
                     *query_value(url, "code_challenge") + "&code_challenge_method=s256");
  EXPECT_EQ(browse(port, get("/favicon.ico")), kNotFoundAnswer);
  // A callback without the path's secret, as any local program could send it.
  EXPECT_EQ(browse(port, get("/callback?code=forged", binding.host)), error_response(kForeignCallback));
  EXPECT_EQ(answer_callback(url, "?code=the-code"), success_response());

  auto result = command.get();
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->team_id, "team-9");
  EXPECT_EQ(result->team_slug, "nine");
  EXPECT_EQ(result->team_name, "Nine");
  // The log names the redirect address with "*" in place of the secret. The refused callback
  // leaves a line, the stray favicon request none, and neither the code nor a token appears.
  EXPECT_EQ(logged.take("oauth"), (std::vector<std::string>{
                               "INFO oauth: loopback bound [redirect_uri=http://127.0.0.1:" + std::to_string(port) +
                                   "/callback/*]",
                               "INFO oauth: browser opened []",
                               "WARN oauth: a callback without this sign-in's binding was refused []",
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
  // Ties both ends together: the URL was sent before the code existed, the verifier after it, and
  // they must come from one pair.
  EXPECT_EQ(pkce_challenge(body->members[1].value.string), *query_value(url, "code_challenge"));

  auto exchange = agent->server.wait_for_request(1);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->target, "/api/auth/device/exchange-supabase");
  // There is no device session yet, so the request carries the auth service's token in its body
  // and no Authorization header.
  EXPECT_EQ(exchange->header("authorization"), std::nullopt);
  EXPECT_EQ(exchange->body, R"({"supabase_access_token":"sb-access","device_id":")" + *session_files::device_id() +
                                R"(","device_label":"Linux agent","client_version":"0.1.0"})");

  // The session must be in place in each store: the refresh token, the running state and the
  // persisted device label.
  EXPECT_EQ(session_files::load_refresh().value(), "rt-1");
  EXPECT_EQ(agent->state->device.with([](DeviceConfig& d) { return d.team_id; }), "team-9");
  EXPECT_EQ(agent->state->load_persisted().device_label, "Linux agent");
  auto rows = agent->state->audit.recent(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().event_type, "signed_in_oauth");
  EXPECT_TRUE(agent->app->window_exists(kWidgetLabel));
  // The forged callback reached nobody; the listener is gone once the code was answered.
  EXPECT_EQ(auth_service.request_count(), 1u);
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
      // A provider's text decides nothing, whatever it holds.
      {"provider error naming 401", std::nullopt, std::nullopt, "/callback?error=http_401", "http_401"},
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
    LogCapture logged("info");
    // The promise of the previous case has been used up, and setting its value again would throw,
    // so each case gets a new one before the command starts.
    opened = {};
    // A reply is queued only where the case expects that server to be reached; the counts below
    // check that the flow stopped at the right step.
    if (c.token) auth_service.enqueue(*c.token);
    if (c.session) agent->server.enqueue(*c.session);
    // Both servers live through all the cases, so requests are counted as a difference from here.
    std::size_t auth_before = auth_service.request_count(), backend_before = agent->server.request_count();
    auto [url, command] = start();
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(c.callback.starts_with("/callback"));
    // The table writes a plain /callback for legibility. Only the query is taken from it, and
    // answer_callback puts it on this attempt's real path.
    answer_callback(url, c.callback.substr(std::string("/callback").size()));
    auto result = command.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.want);
    // The field e is listed without its value, so one expected line fits every case.
    auto lines = logged.take("oauth", {"e"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WARN oauth: failed [e,provider=google]");
    EXPECT_EQ(auth_service.request_count() - auth_before, c.token ? 1u : 0u);
    EXPECT_EQ(agent->server.request_count() - backend_before, c.session ? 1u : 0u);
    // The agent is shared as well, so this also makes sure that the next case starts with nothing
    // stored.
    EXPECT_TRUE(stored_nothing());
    EXPECT_FALSE(agent->app->window_exists(kWidgetLabel));
  }
}

TEST_F(ProviderFlow, UnreachableBackendIsReported) {
  // Replaces the agent made in SetUp and has to come before start, which runs the command on the
  // current one.
  use_backend("http://127.0.0.1:" + std::to_string(closed_port()));
  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb"})"));
  auto [url, command] = start();
  ASSERT_FALSE(url.empty());
  answer_callback(url, "?code=c");
  auto result = command.get();
  ASSERT_FALSE(result.has_value());
  // The auth service has answered by then, so this sentence comes from the second exchange, the
  // one with the backend.
  EXPECT_EQ(result.error().display(), "Couldn't reach the server. Check your connection and try again.");
  EXPECT_TRUE(stored_nothing());
}

TEST_F(ProviderFlow, ABrowserThatCannotBeOpenedEndsTheAttemptBeforeAnyRequest) {
  agent->app->set_open_url_fails(true);
  // Called directly and not through start: the command gives up without waiting for a callback, so
  // no second thread is needed.
  auto result = sign_in_with_provider(*agent->state, "google");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "open browser");
  EXPECT_TRUE(stored_nothing());
  EXPECT_EQ(auth_service.request_count(), 0u);
  EXPECT_EQ(agent->server.request_count(), 0u);
}

TEST_F(ProviderFlow, FailedAuditWriteDoesNotFailTheSignIn) {
  // Another connection drops the table, so the one audit write of the flow fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((agent->state->data_dir / kAuditFileName).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Confirms that writing to the audit now fails; otherwise the sign-in below would prove nothing.
  ASSERT_FALSE(agent->state->audit.record("probe").has_value());

  auth_service.enqueue(HttpReply::json(200, R"({"access_token":"sb"})"));
  agent->server.enqueue(HttpReply::json(200, kLoginAnswer));
  auto [url, command] = start();
  ASSERT_FALSE(url.empty());
  answer_callback(url, "?code=c");
  auto result = command.get();
  // The audit record is a side matter: the session is still returned and stored, and the widget
  // window opens.
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->team_id, "team-9");
  EXPECT_EQ(session_files::load_refresh().value(), "rt-1");
  EXPECT_TRUE(agent->app->window_exists(kWidgetLabel));
}

// The base SetUp must run as well, since it starts the agent and points the command at the test's
// auth service. The limit is put back afterwards because it would otherwise apply to later tests.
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
  // The right path without a code or an error gets the bare 400 and leaves the attempt open, so
  // the limit is what ends it.
  EXPECT_EQ(answer_callback(url, "?state=x"), kBadRequestAnswer);
  // A provider's error without the binding is not this sign-in's: it neither
  // ends the wait nor reaches the form.
  EXPECT_EQ(browse(port, get("/callback?error=x&error_description=Your%20account%20is%20locked.%20Call%20support",
                             redirect_binding(url).host)),
            error_response(kForeignCallback));
  // Blocks until the 400 ms have run out. Neither of the two requests above may end the attempt
  // early or lend it a text.
  auto result = command.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Sign-in timed out. Try again.");
  EXPECT_EQ(browse(port, get("/callback?code=late")), "<refused>");
  // Without a code there is nothing to exchange, so the auth service is not contacted.
  EXPECT_EQ(auth_service.request_count(), 0u);
  EXPECT_TRUE(stored_nothing());
}

}  // namespace
}  // namespace corvane::oauth
