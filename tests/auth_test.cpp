/*
 * Runs password sign-in, sign-out, access-token refresh and the session files end to end, and
 * compares what is answered, sent, stored, audited and logged. The sign-in and refresh tests build
 * an Agent, queue replies on its local HTTP server, then call a bridge command or an auth
 * function. Queued replies are served in order, so the queueing order has to match the order of
 * the requests expected. Token expiry and the retry pause follow the agent's clock, which tests
 * advance by hand. The race tests hold a refresh in that pause while a sign-out or another sign-in
 * runs. The file tests need no Agent: they work in a scratch home and vary HOME and XDG_DATA_HOME.
 */
#include "auth.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_records.hpp"
#include "bridge/dispatch.hpp"
#include "json.hpp"
#include "desktop/widget.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "sign_in.hpp"
#include "platform/headless/headless.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "support/http_server.hpp"
#include "support/agent.hpp"
#include "support/log_capture.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace auth = corvane::auth;
namespace session_files = corvane::session_files;
namespace sign_in = corvane::sign_in;
namespace commands = corvane::commands;
using corvane::AppState;
using corvane::HeadlessApp;
using corvane::HeadlessNotice;
using corvane::testing::Agent;
using corvane::testing::EnvVar;
using corvane::testing::eventually;
using corvane::testing::LogCapture;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::ScratchHome;
using corvane::testing::StrayFolders;

namespace {

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// Tests that must tell these apart check fs::exists as well.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can place a file before the agent has made its data
// folder. The stream is a temporary that closes at the end of the statement, so the bytes can be
// read back as soon as this returns.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The names in `dir` that a writer uses for a moment ("<name>.tmp...").
std::vector<std::string> temporary_names(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator throws if `dir` does not exist, which fails the calling test instead of passing
  // for an empty list. Its order is unspecified, and the callers expect at most one name.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// Answers the permission bits together with setuid, setgid and sticky, so comparing with 0600 also
// rules those three out. A failed stat gives 0, which matches none of the expected modes. Links
// are followed.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Builds a login answer by pasting text, with no escaping. A caller can therefore pass a JSON
// escape, as in "ref-1\\n", which the agent decodes to a token ending in a newline. `expires` is
// text, so it can hold a number as large as 18446744073709551615. Without `refresh` the key is
// left out, not set to null.
std::string login_json(std::string_view access, std::optional<std::string_view> refresh, std::string_view expires = "3600",
                       std::string_view team = "team-1") {
  std::string out = R"({"access_token":")" + std::string(access) + R"(","expires_in":)" + std::string(expires);
  if (refresh) out += R"(,"refresh_token":")" + std::string(*refresh) + "\"";
  out += R"(,"team_id":")" + std::string(team) + R"(","team_slug":"acme","team_name":"Acme Inc"})";
  return out;
}

// The refresh endpoint's counterpart of login_json, without the team fields. Leaving out `refresh`
// stands for a backend that did not rotate the token. The default lifetime is 600 seconds, where a
// login has 3600.
std::string refresh_json(std::string_view access, std::optional<std::string_view> refresh,
                         std::string_view expires = "600") {
  std::string out = R"({"access_token":")" + std::string(access) + R"(","expires_in":)" + std::string(expires);
  if (refresh) out += R"(,"refresh_token":")" + std::string(*refresh) + "\"";
  return out + "}";
}

// Sent with each 409 in these tests. The agent writes the body into its warnings, and
// EachPathWritesItsLines builds its expected lines from this same constant, so both sides change
// together.
const char* kConflictBody = R"({"error":{"code":"rotation_conflict"}})";

// Flattens a Result into one string, so that a single comparison covers success or failure and the
// value or message with it. A string value is printed raw and a void one as a bare "ok", whereas a
// bridge command without a value answers "ok null".
template <typename T>
std::string outcome(const corvane::Result<T>& r) {
  if (!r) return "err " + r.error().display();
  // The branches must be `if constexpr`: dereferencing a void Result or calling to_json on a type
  // without an overload would not compile, and the discarded branches are not instantiated.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else {
    return "ok " + corvane::json::to_json(*r);
  }
}

// Runs ensure_access_token on a thread of its own.
std::future<corvane::Result<std::string>> refresh_async(Agent& a) {
  // The launch policy is explicit because a deferred call would run only at get(), and the tests
  // need the refresh to reach its pause while they carry on. The agent is captured by reference
  // and must outlive the future. Callers declare the future after the agent, so it is destroyed
  // first, and its destructor waits for the thread.
  return std::async(std::launch::async, [&a] { return auth::ensure_access_token(*a.state); });
}

// ---------------------------------------------------------------------------
// Password sign-in

TEST(PasswordSignIn, StoresAndVerifiesTheSessionAndShowsTheWidget) {
  // Follows one successful sign-in through each place it leaves a trace: the request, the token
  // file, the settings file, the state in memory, the widget, the audit log and the access-token
  // cache.
  Agent a;
  std::string answer = a.sign_in_with(login_json("acc-1", "ref-1"));
  EXPECT_EQ(answer, R"(ok {"ok":true,"team_id":"team-1","team_slug":"acme","team_name":"Acme Inc"})");

  auto id = session_files::device_id();
  ASSERT_TRUE(id);
  ASSERT_EQ(a.server.request_count(), 1u);
  // Requests are numbered from 1. The count was asserted just before, so this returns at once and
  // the dereference holds a request.
  auto req = *a.server.wait_for_request(1);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/auth/device/login");
  EXPECT_FALSE(req.header("authorization").has_value());
  EXPECT_EQ(req.header("content-type"), "application/json");
  // The body is compared as exact text, so the order of the keys counts as well as their values.
  // The device id in it is the one session_files::device_id() answers, which ties the login to the
  // file on disk.
  EXPECT_EQ(req.body, R"({"email":"ann@example.com","password":"pw","device_id":")" + *id +
                          R"(","device_label":"Ann's laptop","client_version":"0.1.0"})");

  EXPECT_EQ(read_text(a.token_file()), "ref-1");
  EXPECT_EQ(file_mode(a.token_file()), 0600u);
  EXPECT_FALSE(fs::exists(a.home.data_dir() / "refresh-token.tmp"));

  // Reads the settings back from disk, while the checks on `device` look at memory. A sign-in has
  // to update both, or the team would be lost at the next start.
  auto saved = corvane::load_persisted(a.home.data_dir());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->team_id, "team-1");
  EXPECT_EQ(saved->device_label, "Ann's laptop");
  EXPECT_TRUE(saved->widget_visible);
  EXPECT_EQ(a.state->device.lock()->team_id, "team-1");
  EXPECT_TRUE(a.widget_visible());

  // The order shows the steps: the token is written, read back and compared, and only then is the
  // sign-in recorded.
  EXPECT_EQ(a.audit_kinds(), (std::vector<std::string>{"keychain_write_ok", "keychain_readback_ok", "signed_in"}));
  EXPECT_EQ(a.command("is_signed_in"), "ok true");

  // The sign-in seeded the access token: no refresh is needed.
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-1");
  EXPECT_EQ(a.server.request_count(), 1u);
}

TEST(PasswordSignIn, EmptiesTheRealtimeCache) {
  Agent a;
  {
    // The lock lives in a block of its own so that it is released before the sign-in, which has to
    // reach this same cache to empty it.
    auto rt = a.state->realtime_cache.lock();
    rt->cached_token = "old-realtime";
    rt->valid_until = a.clock->now() + 1h;
  }
  // Answers start with "ok" or "err", so two characters are enough to tell that a setup step
  // worked. The assertion stops the test here if it did not.
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1")).substr(0, 2), "ok");
  auto rt = a.state->realtime_cache.lock();
  EXPECT_FALSE(rt->cached_token);
  EXPECT_FALSE(rt->valid_until);
}

TEST(PasswordSignIn, FailuresAnswerFixedSentences) {
  struct Case {
    const char* name;
    std::optional<HttpReply> reply;  // none: the backend is unreachable
    std::string want;
  };
  // 401, 403 and 429 each have a sentence of their own, as does a connection that cannot be made.
  // Other statuses, such as 500, pass on the HTTP client's text. The last two rows are 200 answers
  // that still fail, one for lack of a refresh token and one because it does not decode.
  const std::vector<Case> cases = {
      {"401", HttpReply::json(401, R"({"error":"bad"})"), "Wrong email or password."},
      {"403", HttpReply::json(403, "{}"),
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"429", HttpReply::json(429, "{}"), "Too many sign-in attempts. Wait a minute and retry."},
      {"unreachable", std::nullopt, "Couldn't reach the Corvane server. Check your connection and try again."},
      {"500 keeps the client's text", HttpReply::json(500, "{}"),
       "HTTP status server error (500 Internal Server Error) for url (BASE/api/auth/device/login)"},
      {"no refresh token", HttpReply::json(200, login_json("acc-1", std::nullopt)),
       "Server did not return a refresh token. Try again."},
      {"unreadable answer", HttpReply::json(200, R"({"access_token":"a"})"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> base;
    if (!c.reply) {
      // The server is destroyed at the end of this block, which leaves an address that was valid a
      // moment ago and where nothing listens any more. That gives a refused connection without
      // relying on a fixed port.
      HttpServer gone;
      base = gone.base_url();
    }
    Agent a({.base = base});
    if (c.reply) a.server.enqueue(*c.reply);
    std::string want = c.want;
    // The server's address is known only once it runs, so the table holds the marker BASE and the
    // real URL replaces its 4 characters here. Rows without the marker stay as they are.
    if (auto at = want.find("BASE"); at != std::string::npos) want.replace(at, 4, a.server.base_url());
    EXPECT_EQ(a.command("sign_in_with_password", R"({"args":["ann@example.com","pw","laptop"]})"), "err " + want);
    // Whatever the failure, nothing may be left behind: no token, no settings file, no team in
    // memory and no widget. The row without a refresh token matters most, since there the backend
    // had accepted the password.
    EXPECT_FALSE(fs::exists(a.token_file()));
    EXPECT_FALSE(fs::exists(a.state_file()));
    EXPECT_FALSE(a.state->device.lock()->team_id);
    EXPECT_FALSE(a.app->window_exists(corvane::kWidgetLabel));
    EXPECT_EQ(a.command("is_signed_in"), "ok false");
  }
}

// The sentence follows what the exchange came to, never the text: the URL
// holds the base's path, host and port, which may read like a status.
TEST(PasswordSignIn, SentencesFollowTheAnswerNeverTheUrl) {
  struct Case {
    const char* name;
    const char* path;                // the base's path
    std::optional<HttpReply> reply;  // none: nothing listens
    std::string want;                // BASE stands for the base URL
  };
  const std::string unreachable = "Couldn't reach the Corvane server. Check your connection and try again.";
  // Each row puts a status-like number where a text search would find it, in the path or in the
  // body, and pairs it with a different real outcome. For example, a 500 under /v401 must keep the
  // client's text and not become "Wrong email or password."
  const std::vector<Case> cases = {
      {"nothing listening, 401 in the URL", "/v401", std::nullopt, unreachable},
      {"nothing listening, 403 in the URL", "/403", std::nullopt, unreachable},
      {"nothing listening, 429 in the URL", "/api429", std::nullopt, unreachable},
      {"500 with 401 in the URL", "/v401", HttpReply::json(500, "{}"),
       "HTTP status server error (500 Internal Server Error) for url (BASE/api/auth/device/login)"},
      {"404 with 429 in the URL", "/429", HttpReply::json(404, "{}"),
       "HTTP status client error (404 Not Found) for url (BASE/api/auth/device/login)"},
      {"a body naming 401", "", HttpReply::json(400, R"({"error":{"code":"401","message":"401 403 429"}})"),
       "HTTP status client error (400 Bad Request) for url (BASE/api/auth/device/login)"},
      {"an unreadable answer with 403 in the URL", "/403", HttpReply::json(200, "{}"), "error decoding response body"},
      {"401 with 403 in the URL", "/403", HttpReply::json(401, "{}"), "Wrong email or password."},
      {"403 with 429 in the URL", "/429", HttpReply::json(403, "{}"),
       "You're signed in, but not on a team yet. Finish setup in the web app first."},
      {"429 with 401 in the URL", "/401", HttpReply::json(429, "{}"),
       "Too many sign-in attempts. Wait a minute and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server apart from the agent's own, because the base URL needs a path added before the
    // agent is built. It also exists in the rows where nothing listens, and there it must see no
    // request at all.
    HttpServer backend;
    if (c.reply) backend.enqueue(*c.reply);
    std::string base;
    if (c.reply) {
      base = backend.base_url() + c.path;
    } else {
      HttpServer gone;
      base = gone.base_url() + c.path;
    }
    Agent a({.base = base});
    std::string want = c.want;
    if (auto at = want.find("BASE"); at != std::string::npos) want.replace(at, 4, base);
    EXPECT_EQ(a.command("sign_in_with_password", R"({"args":["ann@example.com","pw","laptop"]})"), "err " + want);
    EXPECT_EQ(backend.request_count(), c.reply ? 1u : 0u);
    EXPECT_FALSE(fs::exists(a.token_file()));
  }
}

// A refused redirect answers its own text: the password went nowhere else.
TEST(PasswordSignIn, ARedirectElsewhereIsRefusedWithItsText) {
  // The second loopback address makes this a different host, and so a different origin, without
  // leaving the machine.
  HttpServer elsewhere({}, "127.0.0.2");
  Agent a;
  // A 307 asks the client to repeat the same method and body, so following it would send the
  // password to the other server. Checking connections and not just requests shows that the agent
  // did not even connect.
  HttpReply moved = HttpReply::empty(307);
  moved.headers.emplace_back("Location", elsewhere.base_url() + "/api/auth/device/login");
  a.server.enqueue(moved);
  EXPECT_EQ(a.command("sign_in_with_password", R"({"args":["ann@example.com","pw","laptop"]})"),
            "err redirect to another origin refused (307 Temporary Redirect to " + elsewhere.base_url() +
                ") for url (" + a.server.base_url() + "/api/auth/device/login)");
  EXPECT_EQ(elsewhere.connection_count(), 0);
  EXPECT_FALSE(fs::exists(a.token_file()));
}

// A token that does not read back as written (the read-back is trimmed) did
// not sign anyone in: the session before the call is back as it was, or none.
TEST(PasswordSignIn, ReadBackMismatchIsReportedAndLeavesTheSessionAsItWas) {
  struct Case {
    const char* name;
    const char* token;  // as the login answer's JSON has it
    bool signed_in_before;
  };
  // The file holds exactly what the answer carried, for instance " ref-1 ", but reading trims it
  // to "ref-1", so the comparison after the write fails. The "\\n" rows reach the agent as a JSON
  // escape and become a real newline there.
  const Case cases[] = {
      {"blanks around, signed out before", " ref-1 ", false},
      {"a newline at the end, signed out before", "ref-1\\n", false},
      {"a newline at the end, signed in before", "ref-1\\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    std::vector<std::string> audit;
    if (c.signed_in_before) {
      ASSERT_EQ(a.sign_in_with(login_json("acc-0", "ref-0", "3600", "team-0")).substr(0, 2), "ok");
      // The first sign-in leaves records of its own. They are kept as a baseline, and the failed
      // attempt may add exactly two more, so putting the old session back leaves no record itself.
      audit = a.audit_kinds();
    }
    // When signed out before, there is no settings file and this is an empty string. The later
    // comparison then also holds for a missing file, which the fs::exists check in the signed-out
    // branch confirms.
    std::string state_before = read_text(a.state_file());
    EXPECT_EQ(a.sign_in_with(login_json("acc-1", c.token)),
              "err Credential storage returned a different value than what we wrote. Try signing out and back in.");
    audit.insert(audit.end(), {"keychain_write_ok", "keychain_readback_mismatch"});
    EXPECT_EQ(a.audit_kinds(), audit);
    EXPECT_EQ(read_text(a.state_file()), state_before);
    EXPECT_EQ(temporary_names(a.home.data_dir()), std::vector<std::string>{});
    if (c.signed_in_before) {
      EXPECT_EQ(read_text(a.token_file()), "ref-0");
      EXPECT_EQ(a.state->device.lock()->team_id, "team-0");
      EXPECT_EQ(a.command("is_signed_in"), "ok true");
    } else {
      EXPECT_FALSE(fs::exists(a.token_file()));
      EXPECT_FALSE(a.state->device.lock()->team_id);
      EXPECT_FALSE(fs::exists(a.state_file()));
      EXPECT_FALSE(a.app->window_exists(corvane::kWidgetLabel));
      EXPECT_EQ(a.command("is_signed_in"), "ok false");
    }
  }
}

TEST(PasswordSignIn, FailedTokenStoreLeavesNoTemporaryFile) {
  Agent a;
  // A regular file cannot be renamed over a folder: Linux answers EISDIR, which is error 21 in the
  // expected text. The new token has been written under its temporary name by then, so this also
  // shows that the temporary file is removed on failure.
  fs::create_directories(a.token_file());  // the rename over it must fail
  std::string answer = a.sign_in_with(login_json("acc-1", "ref-1"));
  EXPECT_EQ(answer, "err Could not store credentials: Is a directory (os error 21)");
  EXPECT_EQ(temporary_names(a.home.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(a.audit_kinds(), (std::vector<std::string>{"keychain_write_fail:Is a directory (os error 21)"}));
}

// A sign-in whose settings could not be written did not happen: the session
// before it, if any, is back as it was.
TEST(PasswordSignIn, FailedSettingsWriteLeavesTheSessionAsItWas) {
  struct Case {
    const char* name;
    bool signed_in_before;
  };
  for (const Case& c : {Case{"signed out before", false}, Case{"signed in before", true}}) {
    SCOPED_TRACE(c.name);
    Agent a;
    if (c.signed_in_before) {
      ASSERT_EQ(a.sign_in_with(login_json("acc-0", "ref-0", "3600", "team-0")).substr(0, 2), "ok");
      // The settings file has to go first, because create_directories cannot make a folder where a
      // regular file stands. The earlier session survives in the token file and in memory, and
      // those two are what the checks below look at.
      fs::remove(a.state_file());
    }
    fs::create_directories(a.state_file());  // state.json cannot be written
    std::string answer = a.sign_in_with(login_json("acc-1", "ref-1"));
    // The write error's own text, without its causes.
    EXPECT_EQ(answer, "err Is a directory (os error 21)");
    // Storing the token comes before writing the settings, so by the time this sign-in fails
    // "ref-1" has already replaced "ref-0". The checks prove that the old token is put back,
    // owner-only, or that the file is removed if there was none.
    auto signed_in = corvane::sign_in::is_signed_in(*a.state);
    ASSERT_TRUE(signed_in.has_value());
    if (c.signed_in_before) {
      EXPECT_EQ(read_text(a.token_file()), "ref-0");
      EXPECT_EQ(file_mode(a.token_file()), 0600u);
      EXPECT_EQ(a.state->device.lock()->team_id, "team-0");
      EXPECT_TRUE(*signed_in);
    } else {
      EXPECT_FALSE(fs::exists(a.token_file()));
      EXPECT_FALSE(a.state->device.lock()->team_id.has_value());
      EXPECT_FALSE(*signed_in);
    }
  }
}

// What the readers would refuse is never written: a label or token far too
// long for them is refused before anything is stored, and the session before
// the call stays.
TEST(PasswordSignIn, OversizedLabelOrTokenIsRefusedAndTheStoredSessionStays) {
  // 70 000 bytes is above both limits these tests show: 16 384 for a token to be stored and 65 536
  // for a token file to be read.
  const std::string huge_token(70'000, 'r');
  struct Case {
    const char* name;
    std::string label;
    std::string token;
    std::string want;
    bool reaches_backend;
  };
  // The label comes from the caller, so it is refused before a request is made. The token's length
  // is known only from the answer, so that row does reach the backend. 257 bytes is the first
  // length refused, and the 256-byte label after the loop is the longest accepted.
  const Case cases[] = {
      {"a 70 000-byte label", std::string(70'000, 'L'), "ref-1",
       "The device label is too long (at most 256 bytes).", false},
      {"a 257-byte label", std::string(257, 'L'), "ref-1", "The device label is too long (at most 256 bytes).", false},
      {"a 70 KB refresh token", "laptop", huge_token,
       "Could not store credentials: the refresh token is longer than 16384 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    ASSERT_EQ(a.sign_in_with(login_json("acc-0", "ref-0", "3600", "team-0")).substr(0, 2), "ok");
    const std::string state_before = read_text(a.state_file());
    const std::size_t requests_before = a.server.request_count();
    a.server.enqueue(HttpReply::json(200, login_json("acc-1", c.token)));
    std::string args = R"({"args":["ann@example.com","pw",")" + c.label + R"("]})";
    EXPECT_EQ(a.command("sign_in_with_password", args), "err " + c.want);
    // The earlier sign-in made one request, so the count stays at 1 for the label rows and becomes
    // 2 for the token row. The reply queued for a label row is simply left over.
    EXPECT_EQ(a.server.request_count(), requests_before + (c.reaches_backend ? 1 : 0));
    EXPECT_EQ(read_text(a.token_file()), "ref-0");
    EXPECT_EQ(read_text(a.state_file()), state_before);
    EXPECT_EQ(a.state->device.lock()->team_id, "team-0");
    EXPECT_EQ(temporary_names(a.home.data_dir()), std::vector<std::string>{});
  }
  // The longest label that is taken.
  Agent a;
  a.server.enqueue(HttpReply::json(200, login_json("acc-1", "ref-1")));
  std::string args = R"({"args":["ann@example.com","pw",")" + std::string(256, 'L') + R"("]})";
  EXPECT_EQ(a.command("sign_in_with_password", args).substr(0, 2), "ok");
  // Finding all 256 characters in the file shows that the longest label is stored whole and not
  // shortened.
  EXPECT_NE(read_text(a.state_file()).find(std::string(256, 'L')), std::string::npos);
}

// Unlike the browser sign-in, a failed "signed_in" record fails the command,
// with the recording error's own text; the stored session stays.
TEST(PasswordSignIn, FailedAuditRecordIsAnsweredAndTheWidgetStaysHidden) {
  Agent a;
  // Opens a second connection to the agent's audit database and drops its table, so later records
  // fail while the database itself still opens. The connection is closed before the agent writes
  // again, so the error comes from the lost table and not from a lock.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((a.home.data_dir() / corvane::kAuditFileName).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE events", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Provokes the same failure once directly to learn its exact text, so the test does not depend
  // on SQLite's wording.
  auto probe = a.state->audit.record("probe");
  ASSERT_FALSE(probe.has_value());

  EXPECT_EQ(a.sign_in_with(login_json("acc-1", "ref-1")), "err " + probe.error().display());
  EXPECT_EQ(read_text(a.token_file()), "ref-1");
  EXPECT_EQ(a.state->device.lock()->team_id, "team-1");
  EXPECT_FALSE(a.app->window_exists(corvane::kWidgetLabel));
}

TEST(PasswordSignIn, ArgumentsAreReadByTheBridge) {
  struct Case {
    const char* payload;
    const char* reason;
  };
  // The arguments may come as an object or as a list in field order. Fields are checked in the
  // order email, password, device_label: the second row lacks the first two, and the error names
  // only `email`. A list must have exactly three elements, and a longer one gets a different
  // message from a shorter one.
  const Case cases[] = {
      {R"({"args":{"email":null,"password":"p","device_label":"l"}})", "invalid type: null, expected a string"},
      {R"({"args":{"device_label":"l"}})", "missing field `email`"},
      {R"({"args":{"email":"e","device_label":"l"}})", "missing field `password`"},
      {R"({"args":{"email":"e","password":"p"}})", "missing field `device_label`"},
      {R"({"args":["e","p"]})", "invalid length 2, expected struct LoginArgs with 3 elements"},
      {R"({"args":["e","p","l","x"]})", "invalid length 4, expected fewer elements in array"},
      {R"({"args":"e"})", "invalid type: string \"e\", expected struct LoginArgs"},
  };
  Agent a;
  for (const auto& c : cases) {
    EXPECT_EQ(a.command("sign_in_with_password", c.payload),
              std::string("err invalid args `args` for command `sign_in_with_password`: ") + c.reason)
        << c.payload;
  }
  // One agent served all the rows, so a count of zero proves that none of the malformed calls got
  // as far as the backend.
  EXPECT_EQ(a.server.request_count(), 0u);

  // An extra key is ignored.
  a.server.enqueue(HttpReply::json(200, login_json("acc-1", "ref-1")));
  EXPECT_EQ(a.command("sign_in_with_password",
                      R"({"args":{"email":"e","password":"p","device_label":"l","remember":true}})")
                .substr(0, 2),
            "ok");
}

// ---------------------------------------------------------------------------
// Password reset

TEST(PasswordReset, ChecksTheAddressAndHidesTheCause) {
  struct Case {
    const char* email;
    std::optional<HttpReply> reply;  // none: nothing may be sent
    std::string want;
    std::string sent_body;
  };
  const std::string invalid = "err Enter a valid email address.";
  const std::string failed = "err Could not send the reset email. Check your connection and try again.";
  // The address is trimmed before it is checked and sent: "a@bc" passes with blanks around it,
  // while "a@b" is refused, as is "abcd" for want of an @. Any answer that is not an error status
  // counts as sent, so 202 with unreadable text and 304 both succeed. 404 and 500 give the same
  // sentence as a lost connection.
  const std::vector<Case> cases = {
      {"a@b", std::nullopt, invalid, ""},
      {"abcd", std::nullopt, invalid, ""},
      {"   ", std::nullopt, invalid, ""},
      {"  a@bc \n", HttpReply::json(200, "{}"), "ok null", R"({"email":"a@bc"})"},
      {"ann@example.com", HttpReply::text(202, "not json at all"), "ok null", R"({"email":"ann@example.com"})"},
      {"ann@example.com", HttpReply::empty(304), "ok null", R"({"email":"ann@example.com"})"},
      {"ann@example.com", HttpReply::json(404, "{}"), failed, R"({"email":"ann@example.com"})"},
      {"ann@example.com", HttpReply::json(500, "{}"), failed, R"({"email":"ann@example.com"})"},
  };
  Agent a;
  // The agent is shared by all the rows, so requests add up. This counts the ones expected so far,
  // picks the newest for inspection, and shows that a refused address adds none.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    if (c.reply) a.server.enqueue(*c.reply);
    // The address goes through the JSON writer because one row contains a newline, which must be
    // escaped to make a valid payload.
    std::string payload = R"({"email":)" + corvane::json::write(corvane::json::Value::from_string(c.email)) + "}";
    EXPECT_EQ(a.command("request_password_reset", payload), c.want);
    if (c.reply) {
      ++sent;
      auto req = a.server.wait_for_request(sent);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->target, "/api/auth/device/password-reset");
      EXPECT_FALSE(req->header("authorization").has_value());
      EXPECT_EQ(req->body, c.sent_body);
    }
    EXPECT_EQ(a.server.request_count(), sent);
  }
  std::string gone;
  {
    HttpServer closed;
    gone = closed.base_url();
  }
  Agent unreachable({.base = gone});
  EXPECT_EQ(unreachable.command("request_password_reset", R"({"email":"ann@example.com"})"), failed);
}

// ---------------------------------------------------------------------------
// Sign-out and the signed-in test

TEST(SignOut, RemovesTheSessionButKeepsTheDeviceAndPresence) {
  // Sets every kind of state a session can leave and then signs out, to draw the line between what
  // belongs to the session and what belongs to the device. The team, the manual status, the
  // settings file and both token caches go; the device id, the away reason and the online flag
  // stay.
  Agent a;
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1")).substr(0, 2), "ok");
  std::string id = *session_files::device_id();
  {
    auto d = a.state->device.lock();
    d->manual_status = "focus";
    d->away_reason = "lunch";
    d->online = false;
  }
  {
    auto rt = a.state->realtime_cache.lock();
    rt->cached_token = "rt";
    rt->valid_until = a.clock->now() + 1h;
  }
  ASSERT_TRUE(a.widget_visible());

  EXPECT_EQ(a.command("sign_out"), "ok null");
  EXPECT_FALSE(fs::exists(a.token_file()));
  EXPECT_FALSE(fs::exists(a.state_file()));
  EXPECT_EQ(read_text(a.device_id_file()), id);
  {
    auto d = a.state->device.lock();
    EXPECT_FALSE(d->team_id);
    EXPECT_FALSE(d->manual_status);
    EXPECT_EQ(d->away_reason, "lunch");
    EXPECT_FALSE(d->online);
  }
  EXPECT_TRUE(a.cache_empty());
  EXPECT_FALSE(a.state->realtime_cache.lock()->cached_token);
  EXPECT_FALSE(a.widget_visible());
  EXPECT_EQ(a.audit_kinds().back(), "sign_out");
  EXPECT_EQ(a.command("is_signed_in"), "ok false");
  // With the cache emptied and the file gone there is nothing to refresh with, so this fails
  // before any request. A cache left filled would still have answered "acc-1".
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err not signed in");

  // Signing out again, with nothing left to delete, still succeeds.
  EXPECT_EQ(a.command("sign_out"), "ok null");
}

TEST(SignOut, FailedDeletionStopsAndIsAnswered) {
  // Shows the order inside sign-out: the token file goes first, then the settings file. When the
  // second deletion fails the command stops there, so the team stays in memory and no "sign_out"
  // record is written.
  Agent a;
  a.stored_session("ref-1");
  fs::remove(a.state_file());
  fs::create_directories(a.state_file() / "inner");  // a folder that cannot be deleted as a file
  std::string answer = a.command("sign_out");
  EXPECT_EQ(answer.substr(0, 4), "err ");
  EXPECT_FALSE(fs::exists(a.token_file()));
  EXPECT_EQ(a.state->device.lock()->team_id, "team-1");
  EXPECT_EQ(a.audit_kinds(), std::vector<std::string>{});
}

TEST(IsSignedIn, NeedsBothTokenAndTeam) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // raw bytes of refresh-token
    bool team;
    std::string want;
  };
  // A file holding only blanks counts as no token, since the content is trimmed. Bytes that are
  // not UTF-8 are an error and not "false", so a damaged file is not mistaken for being signed
  // out.
  const std::vector<Case> cases = {
      {"both", "ref-1", true, "ok true"},
      {"token without team", "ref-1", false, "ok false"},
      {"team without token", std::nullopt, true, "ok false"},
      {"blank file", " \n\t ", true, "ok false"},
      {"not UTF-8", std::string("\xff\xfe"), true, "err stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    if (c.file) write_text(a.token_file(), *c.file);
    if (c.team) a.state->device.lock()->team_id = "team-1";
    EXPECT_EQ(a.command("is_signed_in"), c.want);
  }
}

// ---------------------------------------------------------------------------
// Access-token refresh

TEST(AccessToken, ReusedWithinTheMarginAndRefreshedPastIt) {
  // Walks one session through three access tokens. With a lifetime of 3600 seconds, advancing 3539
  // leaves 61 and the token is reused; one more second leaves exactly 60 and a refresh is sent.
  Agent a;
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1", "3600")).substr(0, 2), "ok");
  std::string id = *session_files::device_id();

  // 61 s before expiry the token is still good; at exactly 60 s it is not.
  a.clock->advance(3600s - 61s);
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-1");
  EXPECT_EQ(a.server.request_count(), 1u);

  a.clock->advance(1s);
  a.server.enqueue(HttpReply::json(200, refresh_json("acc-2", "ref-2", "600")));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-2");
  auto req = *a.server.wait_for_request(2);
  EXPECT_EQ(req.target, "/api/auth/device/refresh");
  EXPECT_FALSE(req.header("authorization").has_value());
  EXPECT_EQ(req.body, R"({"refresh_token":"ref-1","device_id":")" + id + R"("})");
  EXPECT_EQ(read_text(a.token_file()), "ref-2");
  EXPECT_EQ(file_mode(a.token_file()), 0600u);

  // An answer without a rotated token keeps the stored one.
  a.clock->advance(600s - 60s);
  a.server.enqueue(HttpReply::json(200, refresh_json("acc-3", std::nullopt, "600")));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-3");
  EXPECT_EQ(a.server.wait_for_request(3)->body, R"({"refresh_token":"ref-2","device_id":")" + id + R"("})");
  EXPECT_EQ(read_text(a.token_file()), "ref-2");
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-3");
  EXPECT_EQ(a.server.request_count(), 3u);
  EXPECT_EQ(a.audit_kinds().back(), "signed_in");  // refreshes record nothing on success
}

// No file and a file of blanks are treated alike, and in both cases the call fails before
// contacting the backend.
TEST(AccessToken, WithoutAStoredTokenNothingIsSent) {
  Agent a;
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err not signed in");
  write_text(a.token_file(), "  \n ");
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err not signed in");
  EXPECT_EQ(a.server.request_count(), 0u);
}

TEST(AccessToken, HugeLifetimesDoNotOverflowTheClock) {
  Agent a;
  // The lifetime is the largest unsigned 64-bit number. Added to the clock without a bound it
  // would wrap into the past, and the new token would look expired. Fifty years later the token
  // must still be reused, first for a login answer and then, after the cache is cleared, for a
  // refresh answer.
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1", "18446744073709551615")).substr(0, 2), "ok");
  a.clock->advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-1");

  auth::clear_access_cache(*a.state);
  a.server.enqueue(HttpReply::json(200, refresh_json("acc-2", std::nullopt, "18446744073709551615")));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-2");
  a.clock->advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "ok acc-2");
  // The login and the single refresh after the cache was cleared. A third request would mean that
  // one of the huge lifetimes had been taken as expired.
  EXPECT_EQ(a.server.request_count(), 2u);
}

// A rotated token the reader would refuse (70 KB) must not replace the good
// one: every later call would fail until a sign-out.
TEST(AccessToken, UnstorableRotatedTokenDropsTheAnswer) {
  Agent a;
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1", "100")).substr(0, 2), "ok");
  // Fifty of the 100 seconds are left, which is inside the 60-second margin, so the next call has
  // to refresh.
  a.clock->advance(50s);
  a.server.enqueue(HttpReply::json(200, refresh_json("acc-2", std::string(70'000, 'r'))));
  // The whole answer is given up, the new access token included. The storing error reaches the
  // caller as it is, without the "Could not store credentials" prefix a sign-in puts before it.
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err the refresh token is longer than 16384 bytes");
  EXPECT_EQ(read_text(a.token_file()), "ref-1");
  EXPECT_EQ(temporary_names(a.home.data_dir()), std::vector<std::string>{});
  // The cache is left as it was: the old token, no longer good enough to reuse.
  EXPECT_EQ(a.state->token_cache.lock()->cached_token, "acc-1");
  EXPECT_EQ(a.audit_kinds().back(), "signed_in");
}

TEST(AccessToken, TransientFailureLeavesTheSessionIntact) {
  // stored_session leaves a token and a team but no cached access token and no audit record, so
  // the first call goes straight to the backend and the audit list holds only what the refresh
  // wrote.
  Agent a;
  a.stored_session("ref-1");
  a.server.enqueue(HttpReply::text(500, "boom"));
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err refresh 500 Internal Server Error: boom");
  EXPECT_EQ(read_text(a.token_file()), "ref-1");
  EXPECT_EQ(a.state->device.lock()->team_id, "team-1");
  EXPECT_TRUE(a.cache_empty());
  EXPECT_EQ(a.audit_kinds(), std::vector<std::string>{"refresh_transient_error"});
  EXPECT_EQ(a.command("is_signed_in"), "ok true");
}

TEST(AccessToken, DefinitiveRefusalWipesTheSession) {
  // A 401 on refresh ends the session as a sign-out would: files, team, manual status, caches and
  // widget go, while the device id and the away reason stay. The caller sees "session_expired"
  // once, and later calls find no token and answer "not signed in" without a request.
  Agent a;
  ASSERT_EQ(a.sign_in_with(login_json("acc-1", "ref-1", "100")).substr(0, 2), "ok");
  std::string id = *session_files::device_id();
  {
    auto d = a.state->device.lock();
    d->manual_status = "focus";
    d->away_reason = "lunch";
  }
  ASSERT_TRUE(a.widget_visible());
  a.clock->advance(50s);
  a.server.enqueue(HttpReply::json(401, R"({"error":{"code":"revoked"}})"));

  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err session_expired");
  EXPECT_FALSE(fs::exists(a.token_file()));
  EXPECT_FALSE(fs::exists(a.state_file()));
  EXPECT_EQ(read_text(a.device_id_file()), id);
  {
    auto d = a.state->device.lock();
    EXPECT_FALSE(d->team_id);
    EXPECT_FALSE(d->manual_status);
    EXPECT_EQ(d->away_reason, "lunch");
  }
  EXPECT_TRUE(a.cache_empty());
  EXPECT_FALSE(a.widget_visible());
  EXPECT_EQ(a.audit_kinds().back(), "refresh_unauthorized_signed_out");
  EXPECT_EQ(outcome(auth::ensure_access_token(*a.state)), "err not signed in");
  EXPECT_EQ(a.server.request_count(), 2u);
}

// The retry after a rotation conflict waits one second of the agent's clock,
// sends the same token again, and its answer decides.
TEST(AccessToken, RotationConflictIsRetriedOnceAfterAPause) {
  struct Case {
    const char* name;
    HttpReply retry;
    std::string want;
    bool token_kept;
    std::vector<std::string> audit;
  };
  // The second answer is final, whatever it is. Only a 401 removes the token. Another conflict or
  // a 503 leaves the session for a later attempt, and after a retry neither adds an audit record
  // beyond the one for the conflict.
  const std::vector<Case> cases = {
      {"conflict again", HttpReply::json(409, kConflictBody), "err refresh_rotation_conflict", true,
       {"refresh_rotation_conflict_retried"}},
      {"success", HttpReply::json(200, refresh_json("acc-2", "ref-2")), "ok acc-2", true,
       {"refresh_rotation_conflict_retried"}},
      {"refused", HttpReply::json(401, "{}"), "err session_expired", false,
       {"refresh_rotation_conflict_retried", "refresh_unauthorized_signed_out"}},
      {"transient", HttpReply::text(503, "later"), "err refresh 503 Service Unavailable: later", true,
       {"refresh_rotation_conflict_retried"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.stored_session("ref-1");
    a.server.enqueue(HttpReply::json(409, kConflictBody));
    a.server.enqueue(c.retry);

    auto result = refresh_async(a);
    // The clock may move only once the refresh is asleep on it. Advanced earlier, the pause would
    // start from the later time and the remaining steps would not end it. The 5 seconds are real
    // time and only bound the wait.
    ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
    EXPECT_EQ(a.server.request_count(), 1u);
    // Stops one millisecond short of the pause. The real 50 ms sleep that follows gives a retry
    // sent too early time to arrive and be counted. A slow machine can hide such a retry but
    // cannot make a correct one fail.
    a.clock->advance(999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.server.request_count(), 1u) << "retried before a full second passed";
    a.clock->advance(1ms);
    EXPECT_EQ(outcome(result.get()), c.want);

    ASSERT_EQ(a.server.request_count(), 2u);
    // Equal bodies mean the same refresh token and device id were sent twice: the conflict alone
    // does not make the agent look for another token.
    EXPECT_EQ(a.server.wait_for_request(1)->body, a.server.wait_for_request(2)->body);
    EXPECT_EQ(fs::exists(a.token_file()), c.token_kept);
    EXPECT_EQ(a.audit_kinds(), c.audit);
  }
}

// ---------------------------------------------------------------------------
// A refresh in flight against a newer sign-out or sign-in

TEST(AccessTokenRace, RefreshInFlightNeverRestoresASignedOutSession) {
  // Holds the refresh in its pause, signs out meanwhile, and then lets the retry be answered with
  // a rotated token. Neither that token nor its access token may be kept, since either would bring
  // back a session the user has ended.
  Agent a;
  a.stored_session("ref-1");
  a.server.enqueue(HttpReply::json(409, kConflictBody));
  auto result = refresh_async(a);
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));

  // Sign-out deletes the files at once and then waits for the refresh.
  auto signed_out = std::async(std::launch::async, [&a] { return sign_in::sign_out(*a.state); });
  // Waits until sign-out has deleted the token before the refresh is let go. Without this the
  // retry could finish first, and the test would no longer cover the overlap.
  ASSERT_TRUE(eventually([&] { return !fs::exists(a.token_file()); }));

  a.server.enqueue(HttpReply::json(200, refresh_json("acc-2", "ref-rotated")));
  a.clock->advance(1s);
  EXPECT_EQ(outcome(result.get()), "err not signed in");
  EXPECT_EQ(outcome(signed_out.get()), "ok");
  EXPECT_FALSE(fs::exists(a.token_file()));
  EXPECT_TRUE(a.cache_empty());
  EXPECT_EQ(a.command("is_signed_in"), "ok false");
}

TEST(AccessTokenRace, RefreshInFlightNeverReplacesANewerSignIn) {
  struct Case {
    const char* name;
    HttpReply stale_answer;  // the answer to the old session's retry
  };
  // Either answer belongs to the old session and must not touch the new one: the rotated token may
  // not overwrite "ref-new", and the refusal may not wipe the files of team-2.
  const std::vector<Case> cases = {
      {"rotated token", HttpReply::json(200, refresh_json("acc-old", "ref-old-rotated"))},
      {"refused", HttpReply::json(401, "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.stored_session("ref-old");
    a.server.enqueue(HttpReply::json(409, kConflictBody));
    auto result = refresh_async(a);
    ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));

    // A new sign-in completes while the old refresh pauses; it cannot seed
    // the busy cache.
    ASSERT_EQ(a.sign_in_with(login_json("acc-new", "ref-new", "3600", "team-2")).substr(0, 2), "ok");
    // Queued only after the sign-in has used up its own reply, since otherwise the login would
    // have been given this one. The first answers the old session's retry, the second the new
    // refresh that follows.
    a.server.enqueue(c.stale_answer);
    a.server.enqueue(HttpReply::json(200, refresh_json("acc-new-2", "ref-new-2")));
    a.clock->advance(1s);

    EXPECT_EQ(outcome(result.get()), "ok acc-new-2");
    // The four requests are the first refresh, the login, the old session's retry, and a fresh
    // refresh with "ref-new". The last is needed because the sign-in could not place "acc-new" in
    // the cache, so the waiting call fetches a token for the session now stored.
    ASSERT_EQ(a.server.request_count(), 4u);
    EXPECT_NE(a.server.wait_for_request(4)->body.find(R"("refresh_token":"ref-new")"), std::string::npos);
    EXPECT_EQ(read_text(a.token_file()), "ref-new-2");
    EXPECT_EQ(a.state->device.lock()->team_id, "team-2");
    EXPECT_TRUE(fs::exists(a.state_file()));
  }
}

// A sign-in that could not store its token leaves the old session stored, so
// the refresh in flight for it still counts: its rotated token is kept and no
// second request goes out with the token the backend has just retired.
TEST(AccessTokenRace, FailedSignInStoreKeepsTheRefreshInFlight) {
  // The counterpart to the test above: here the login is answered, but its 70 000-byte token is
  // refused for storage, so no newer session exists. The paused refresh must then go on as if
  // nothing had happened and keep "ref-2".
  Agent a;
  a.stored_session("ref-1");
  a.server.enqueue(HttpReply::json(409, kConflictBody));
  auto result = refresh_async(a);
  ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));

  EXPECT_TRUE(a.sign_in_with(login_json("acc-new", std::string(70'000, 'n')))
                  .starts_with("err Could not store credentials: "));

  a.server.enqueue(HttpReply::json(200, refresh_json("acc-2", "ref-2")));
  a.clock->advance(1s);
  EXPECT_EQ(outcome(result.get()), "ok acc-2");
  EXPECT_EQ(a.server.request_count(), 3u);  // the refresh, the login, the retry
  EXPECT_EQ(read_text(a.token_file()), "ref-2");
}

// ---------------------------------------------------------------------------
// Files

TEST(DeviceId, CreatedOnceAndKeptAsWritten) {
  ScratchHome home;
  fs::path file = home.root / ".local" / "share" / "corvane" / "device-id";
  auto first = session_files::device_id();
  ASSERT_TRUE(first);
  // The id is lower-case hex in two groups joined by a dash. This pattern sets only minimum
  // lengths, while AnUnusableFileIsReplacedByANewId checks for exactly 16 and 8 digits.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{16,}-[0-9a-f]{8,}"))) << *first;
  EXPECT_EQ(read_text(file), *first);
  EXPECT_EQ(session_files::device_id(), *first);

  // One trailing newline is the most an editor adds.
  write_text(file, "0123456789abcdef-0000002a\n");
  EXPECT_EQ(session_files::device_id(), "0123456789abcdef-0000002a");
}

// Anything but a regular file holding one id of our own form is replaced by a
// new id, with a warning, and never sent.
TEST(DeviceId, AnUnusableFileIsReplacedByANewId) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& home)> make;
  };
  // Several rows hold a perfectly good id in a form that is still refused: with blanks, with a
  // second newline, in upper case or behind a link. The FIFO row would hang on an ordinary
  // blocking open, as nothing ever writes to it, so finishing at all is part of the check.
  const Case cases[] = {
      {"empty", [](const fs::path& f, const fs::path&) { write_text(f, ""); }},
      {"blanks around an id", [](const fs::path& f, const fs::path&) { write_text(f, "  0123456789abcdef-0000002a \n"); }},
      {"two newlines", [](const fs::path& f, const fs::path&) { write_text(f, "0123456789abcdef-0000002a\n\n"); }},
      {"another form", [](const fs::path& f, const fs::path&) { write_text(f, "dev-7"); }},
      {"upper case", [](const fs::path& f, const fs::path&) { write_text(f, "0123456789ABCDEF-0000002A"); }},
      {"huge", [](const fs::path& f, const fs::path&) { write_text(f, std::string(300'000, 'a')); }},
      {"a link to another file",
       [](const fs::path& f, const fs::path& h) {
         write_text(h / "secret", "0123456789abcdef-0000002a");
         fs::create_symlink(h / "secret", f);
       }},
      {"a dangling link", [](const fs::path& f, const fs::path& h) { fs::create_symlink(h / "nowhere", f); }},
      {"a FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    fs::path file = home.root / ".local" / "share" / "corvane" / "device-id";
    fs::create_directories(file.parent_path());
    c.make(file, home.root);
    // The path and the error text differ from run to run, so these two fields are reduced to their
    // names, which is why the expected line ends in "[path,e]".
    corvane::testing::LogLines lines("auth", {"path", "e"});
    auto id = session_files::device_id();
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}-[0-9a-f]{8}"))) << *id;
    // The link itself must be replaced by a regular file. Writing through it would have changed
    // the file it points to, and the check on "secret" at the end covers that.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_text(file), *id);
    // A second call answers the same id, and the log holds just one warning, so the replacement
    // was stored and accepted and not made anew on each call.
    EXPECT_EQ(session_files::device_id(), *id);
    EXPECT_EQ(lines.take(), std::vector<std::string>{"WARN device id unusable, making a new one [path,e]"});
    if (fs::exists(home.root / "secret")) {
      EXPECT_EQ(read_text(home.root / "secret"), "0123456789abcdef-0000002a");
    }
  }
}

TEST(DeviceId, ConcurrentFirstCallsAgree) {
  // A race may not show on one try, so it is repeated, each time in a new scratch home where no id
  // exists yet.
  for (int round = 0; round < 20; ++round) {
    ScratchHome home;
    constexpr int kThreads = 8;
    std::vector<std::future<corvane::Result<std::string>>> calls;
    std::promise<void> go;
    // The threads wait on one shared future and are released together, which makes their first
    // calls overlap as closely as possible. Without it the early threads could be done before the
    // last one starts.
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < kThreads; ++i)
      calls.push_back(std::async(std::launch::async, [start] {
        start.wait();
        return session_files::device_id();
      }));
    go.set_value();
    std::vector<std::string> ids;
    for (auto& f : calls) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().display();
      ids.push_back(*r);
    }
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_EQ(read_text(home.root / ".local" / "share" / "corvane" / "device-id"), ids.front());
    // Listing the folder shows that a thread that lost the race leaves nothing behind, neither a
    // temporary file nor a second id.
    std::vector<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(home.root / ".local" / "share" / "corvane"))
      leftovers.push_back(e.path().filename());
    EXPECT_EQ(leftovers, std::vector<std::string>{"device-id"});
  }
}

TEST(SessionFiles, PathsFollowHome) {
  ScratchHome home;
  EXPECT_EQ(*session_files::token_path(), home.root / ".local/share/app.corvane.agent/refresh-token");
  EXPECT_EQ(*session_files::device_id_path(), home.root / ".local/share/corvane/device-id");

  // The folder exists although nothing has been stored yet: asking for the token's path is enough
  // to create it, and it is made for the owner only.
  EXPECT_TRUE(fs::is_directory(home.root / ".local/share/app.corvane.agent"));
  EXPECT_EQ(file_mode(home.root / ".local/share/app.corvane.agent"), 0700u);

  // An absolute XDG_DATA_HOME holds the data folder, the token's included;
  // a relative one is ignored.
  {
    EnvVar xdg("XDG_DATA_HOME", (home.root / "xdg").c_str());
    EXPECT_EQ(*session_files::token_path(), home.root / "xdg/app.corvane.agent/refresh-token");
  }
  {
    EnvVar xdg("XDG_DATA_HOME", "relative/xdg");
    EXPECT_EQ(*session_files::token_path(), home.root / ".local/share/app.corvane.agent/refresh-token");
  }
}

// Without a usable HOME nothing lands in the working folder or the temporary
// one: the data folder, the token and the device id all fail with the one
// error that names what is wrong, unless an absolute XDG_DATA_HOME names the
// data folder; the device id lives under HOME whatever XDG_DATA_HOME says.
TEST(SessionFiles, WithoutAUsableHomeNothingIsMadeAnywhere) {
  struct Case {
    const char* home;  // nullptr: unset
    bool xdg;          // an absolute XDG_DATA_HOME is set
    std::string_view why;
  };
  // The first four rows have no data folder at all, so the token cannot be read either. In the
  // last two XDG_DATA_HOME supplies the data folder and the token path works, while the device id
  // still fails because it depends on HOME alone.
  const Case cases[] = {
      {nullptr, false, "HOME is not set"},
      {"", false, "HOME is empty"},
      {"relative/home", false, "HOME is not an absolute path"},
      {"/home/\xff", false, "HOME is not valid UTF-8"},
      {"", true, "HOME is empty"},
      {nullptr, true, "HOME is not set"},
  };
  ScratchHome home;
  StrayFolders stray(home.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "<unset>") + (c.xdg ? " with XDG_DATA_HOME" : ""));
    EnvVar unusable("HOME", c.home);
    // Held in an optional because only some rows set the variable. It is declared outside the `if`
    // so that the setting lasts until the end of the iteration.
    std::optional<EnvVar> xdg;
    if (c.xdg) xdg.emplace("XDG_DATA_HOME", (home.root / "xdg").c_str());
    const std::string error = "could not resolve a local data directory: " + std::string(c.why);
    if (c.xdg) {
      EXPECT_EQ(*session_files::data_dir(), home.root / "xdg/app.corvane.agent");
      EXPECT_EQ(*session_files::token_path(), home.root / "xdg/app.corvane.agent/refresh-token");
    } else {
      // The three ways to ask for a folder must fail with the same text, so a caller sees one
      // explanation whichever it used first.
      for (auto folder : {session_files::data_dir(), session_files::prepare_data_dir(), session_files::token_path()}) {
        ASSERT_FALSE(folder.has_value());
        EXPECT_EQ(folder.error().display(), error);
      }
      auto token = session_files::load_refresh();
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().display(), error);
    }
    auto id = session_files::device_id();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().display(), error);
  }
  EXPECT_TRUE(stray.untouched());
  EXPECT_FALSE(fs::exists(home.root / ".local"));
}

// A token stored where earlier versions kept it is moved once into the data
// folder named by XDG_DATA_HOME, owner-only, so the upgrade signs nobody out.
TEST(SessionFiles, ATokenAtTheOldPlaceMovesOnce) {
  struct Case {
    const char* name;
    bool new_exists;
    std::string want;  // the token answered
  };
  // If both places hold a token, the one in the new folder wins and the old file is removed all
  // the same. Left there, it would come back as soon as the new one was cleared.
  const Case cases[] = {
      {"only at the old place", false, "old-token"},
      {"at both places", true, "new-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    fs::path old = home.root / ".local/share/app.corvane.agent/refresh-token";
    fs::path now = home.root / "xdg/app.corvane.agent/refresh-token";
    write_text(old, "old-token");
    // Gives the old file read permission for others, so the 0600 found afterwards must come from
    // the move and was not carried over. The mode is checked only where a move took place, since
    // the other file was written by the test itself.
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    if (c.new_exists) write_text(now, "new-token");
    EnvVar xdg("XDG_DATA_HOME", (home.root / "xdg").c_str());
    EXPECT_EQ(session_files::load_refresh()->value_or(""), c.want);
    EXPECT_EQ(read_text(now), c.want);
    EXPECT_FALSE(fs::exists(old));
    if (!c.new_exists) {
      EXPECT_EQ(file_mode(now), 0600u);
    }
    ASSERT_TRUE(session_files::clear_refresh());
    EXPECT_FALSE(session_files::load_refresh()->has_value());  // nothing moves a second time
  }
}

// Only a small regular file is read as the token: a FIFO, a device, a link or
// a huge file is a clear error and never blocks.
TEST(SessionFiles, TheTokenIsReadFromASmallRegularFileOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::string why;
  };
  // /dev/zero never ends, so reading through that link would not finish; it is refused for being a
  // link. The huge file has 64 * 1024 + 1 = 65 537 bytes, one more than is accepted.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "it is a symbolic link"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "it is not a regular file"},
      {"huge", [](const fs::path& f) { write_text(f, std::string(64 * 1024 + 1, 't')); },
       "it is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    fs::path file = home.data_dir() / "refresh-token";
    fs::create_directories(file.parent_path());
    c.make(file);
    EXPECT_EQ(outcome(session_files::load_refresh()), "err refusing " + file.string() + ": " + c.why);
  }
}

TEST(SessionFiles, UncreatableFolderFailsEveryTokenOperation) {
  struct Case {
    const char* blocker;  // a file where a folder must be, under HOME
    std::string want;
  };
  // The file stands first where the data folder itself belongs, which gives EEXIST, and then where
  // a parent folder belongs, which gives ENOTDIR. Clearing fails too, although there is no token
  // to delete, because each operation needs the folder first.
  const Case cases[] = {
      {".local/share/app.corvane.agent", "err File exists (os error 17)"},
      {".local", "err Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    ScratchHome home;
    write_text(home.root / c.blocker, "a file, not a folder");
    EXPECT_EQ(outcome(session_files::load_refresh()), c.want);
    EXPECT_EQ(outcome(session_files::store_refresh("t")), c.want);
    EXPECT_EQ(outcome(session_files::clear_refresh()), c.want);
  }
}

// Covers the whole life of a stored token: write, read, clear, and clear again. The second clear
// succeeds with nothing there, as a repeated sign-out relies on.
TEST(SessionFiles, StoreReplacesOwnerOnlyAndClearForgets) {
  ScratchHome home;
  fs::path file = home.data_dir() / "refresh-token";
  // A leftover at an earlier version's fixed temporary name, with wide
  // permissions, is neither reused nor touched (the start sweeps it).
  fs::create_directories(home.data_dir());
  write_text(home.data_dir() / "refresh-token.tmp", "junk");
  fs::permissions(home.data_dir() / "refresh-token.tmp", fs::perms::all);
  ASSERT_TRUE(session_files::store_refresh("tok-1"));
  EXPECT_EQ(read_text(file), "tok-1");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(temporary_names(home.data_dir()), std::vector<std::string>{"refresh-token.tmp"});
  EXPECT_EQ(read_text(home.data_dir() / "refresh-token.tmp"), "junk");
  EXPECT_EQ(session_files::load_refresh()->value_or(""), "tok-1");

  ASSERT_TRUE(session_files::clear_refresh());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(session_files::load_refresh()->has_value());
  EXPECT_TRUE(session_files::clear_refresh());
}

// ---------------------------------------------------------------------------
// Secrets and the log

TEST(SessionLogging, NoSecretEverReachesTheLog) {
  LogCapture log("trace");
  {
    // The agent lives in an inner block, so whatever it logs while shutting down is captured as
    // well before the lines are read.
    Agent a;
    a.server.enqueue(HttpReply::json(200, login_json("acc-SECRET-1", "ref-SECRET-1", "100")));
    EXPECT_EQ(a.command("sign_in_with_password",
                        R"({"args":{"email":"secret.person@example.com","password":"pw-SECRET","device_label":"lab"}})")
                  .substr(0, 2),
              "ok");
    // Leaves 50 of the 100 seconds, which forces a refresh. The steps from here take the conflict,
    // the retry and the failed request in turn, as these log the answer's body or the error.
    a.clock->advance(50s);
    a.server.enqueue(HttpReply::json(409, kConflictBody));
    a.server.enqueue(HttpReply::json(200, refresh_json("acc-SECRET-2", "ref-SECRET-2")));
    auto result = refresh_async(a);
    ASSERT_TRUE(a.clock->wait_for_sleepers(1, 5s));
    a.clock->advance(1s);
    EXPECT_EQ(outcome(result.get()), "ok acc-SECRET-2");
    a.server.enqueue(HttpReply::text(500, "down"));
    // Drops the fresh "acc-SECRET-2", since otherwise the next call would be answered from the
    // cache and the 500 would never be requested.
    auth::clear_access_cache(*a.state);
    EXPECT_FALSE(auth::ensure_access_token(*a.state));
  }

  bool saw_begin = false;
  int conflict_warnings = 0;
  for (const auto& line : log.lines()) {
    SCOPED_TRACE(line);
    // The tokens and the password all carry the word SECRET, so one search covers them; the other
    // two strings stand for the e-mail address. The device label is not among them, as it is
    // logged on purpose.
    for (const char* secret : {"SECRET", "secret.person", "example.com"}) EXPECT_EQ(line.find(secret), std::string::npos);
    if (line.find("sign_in: begin") != std::string::npos) saw_begin = true;
    if (line.find("rotation_conflict, retrying once") != std::string::npos) ++conflict_warnings;
  }
  // An empty log would pass the search above without proving anything. Requiring one sign-in line
  // and exactly one conflict warning shows that the sensitive paths did run and did log.
  EXPECT_TRUE(saw_begin);
  EXPECT_EQ(conflict_warnings, 1);
}


// Every session path writes its own lines, at their levels, with their fields.
TEST(SessionLogging, EachPathWritesItsLines) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> run;
    std::vector<std::string> want;  // as LogCapture::take writes them
  };
  // Returns a function that runs later, when its row comes up, so the answer is captured by copy;
  // the parameter is gone by then.
  auto sign_in_with = [](std::string answer) { return [answer](Agent& a) { a.sign_in_with(answer); }; };
  auto refresh_with = [](std::vector<HttpReply> replies) {
    return [replies](Agent& a) {
      a.stored_session("ref-1");
      for (const auto& r : replies) a.server.enqueue(r);
      auto result = refresh_async(a);
      // More than one reply means that the first is a conflict and the refresh will pause. With a
      // single reply it never sleeps, and waiting for a sleeper would only run into the 5-second
      // limit.
      if (replies.size() > 1) {
        EXPECT_TRUE(a.clock->wait_for_sleepers(1, 5s));
        a.clock->advance(1s);
      }
      (void)result.get();
    };
  };
  // `device_id` appears without a value because the id is new in each scratch home and its value
  // is dropped when the lines are taken. The label is fixed and is compared in full.
  const std::string begin = "INFO sign_in: begin [device_id,device_label=Ann's laptop]";
  const std::string login_ok = "INFO sign_in: login ok [has_refresh=true,expires_in=3600,team_id=team-1]";
  // The rows that fail partway show how far a sign-in got: without a refresh token nothing is
  // stored, and with unwritable settings the token is stored and read back before the error. The
  // bodies of 10 << 20 = 10 485 760 bytes must appear as their first 200 characters and the full
  // size, so one answer cannot flood the log.
  const std::vector<Case> cases = {
      {"sign-in", sign_in_with(login_json("acc-1", "ref-1")),
       {begin, login_ok, "INFO persist_session: refresh stored []", "INFO persist_session: refresh readback ok []",
        "INFO persist_session: state.json saved []"}},
      {"no refresh token", sign_in_with(login_json("acc-1", std::nullopt)),
       {begin, "INFO sign_in: login ok [has_refresh=false,expires_in=3600,team_id=team-1]",
        "ERROR persist_session: server returned no refresh_token []"}},
      {"token store fails",
       [](Agent& a) {
         fs::create_directories(a.token_file());
         a.sign_in_with(login_json("acc-1", "ref-1"));
       },
       {begin, login_ok, "ERROR persist_session: refresh store failed [e]"}},
      {"settings write fails",
       [](Agent& a) {
         fs::create_directories(a.state_file());
         a.sign_in_with(login_json("acc-1", "ref-1"));
       },
       {begin, login_ok, "INFO persist_session: refresh stored []", "INFO persist_session: refresh readback ok []",
        "ERROR persist_session: save_persisted failed [e]"}},
      {"login refused",
       [](Agent& a) {
         a.server.enqueue(HttpReply::json(401, "{}"));
         a.sign_in_queued();
       },
       {begin, "WARN sign_in: login failed [e]"}},
      {"reset fails",
       [](Agent& a) {
         a.server.enqueue(HttpReply::json(500, "{}"));
         a.command("request_password_reset", R"({"email":"ann@example.com"})");
       },
       {"WARN password_reset: request failed [e]"}},
      {"conflict twice", refresh_with({HttpReply::json(409, kConflictBody), HttpReply::json(409, kConflictBody)}),
       {std::string("WARN refresh: 409 rotation_conflict, retrying once on grace path [body=") + kConflictBody + "]",
        std::string("WARN refresh: 409 rotation_conflict on retry, leaving session intact [body=") + kConflictBody +
            "]"}},
      {"transient", refresh_with({HttpReply::text(500, "boom")}),
       {"WARN refresh: transient error, leaving session intact [error=refresh 500 Internal Server Error: boom]"}},
      {"transient on retry", refresh_with({HttpReply::json(409, kConflictBody), HttpReply::text(500, "boom")}),
       {std::string("WARN refresh: 409 rotation_conflict, retrying once on grace path [body=") + kConflictBody +
        "]"}},
      {"refused", refresh_with({HttpReply::json(401, "gone")}),
       {"WARN refresh: definitive 401 from server, wiping local session [body=gone]"}},
      // A body of megabytes: its start, the same as in the answer.
      {"transient, huge body", refresh_with({HttpReply::text(500, std::string(10u << 20, 'b'))}),
       {"WARN refresh: transient error, leaving session intact [error=refresh 500 Internal Server Error: " +
        std::string(200, 'b') + "… [cut, 10485760 bytes]]"}},
      {"refused, huge body", refresh_with({HttpReply::text(401, std::string(10u << 20, 'g'))}),
       {"WARN refresh: definitive 401 from server, wiping local session [body=" + std::string(200, 'g') +
        "… [cut, 10485760 bytes]]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values of the error and of the device id vary; their presence is what counts.
    LogCapture log("info");
    {
      Agent a;
      c.run(a);
    }
    // Read after the agent is gone, so lines written during its shutdown count too. The whole list
    // is compared, which means an extra or repeated line fails the row as much as a missing one.
    EXPECT_EQ(log.take("auth", {"e", "device_id"}), c.want);
  }
}

// ---------------------------------------------------------------------------
// The widget after sign-in

TEST(ShowWidget, BuildsOrRaisesTheWidgetAndRemembersIt) {
  // The first call finds no window and has to build it; the second finds it hidden and must bring
  // back that same window. The visible flag is read from disk to show that the choice outlasts the
  // process.
  Agent a;
  corvane::show_widget(*a.app, *a.state);
  ASSERT_TRUE(a.widget_visible());
  EXPECT_TRUE(corvane::load_persisted(a.home.data_dir())->widget_visible);

  ASSERT_TRUE(a.app->hide_window(corvane::kWidgetLabel));
  // Remembers how many notices there were, so that only those caused by the second call are
  // examined. Exactly "show" and then "focus" means that no second window was built.
  std::size_t before = a.app->notices().size();
  corvane::show_widget(*a.app, *a.state);
  auto notices = a.app->notices();
  std::vector<std::string> ops;
  for (std::size_t i = before; i < notices.size(); ++i)
    if (notices[i].kind == HeadlessNotice::Kind::Window) ops.push_back(notices[i].payload);
  EXPECT_EQ(ops, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(a.widget_visible());
}

TEST(ShowWidget, FailedSettingsWriteIsOnlyLogged) {
  LogCapture log("warn");
  {
    Agent a;
    // A folder in the place of the settings file makes the write fail. show_widget returns
    // nothing, so the widget has to appear regardless, and the warning is the only trace of the
    // failure.
    fs::create_directories(a.state_file());
    corvane::show_widget(*a.app, *a.state);
    EXPECT_TRUE(a.widget_visible());
  }
  auto lines = log.lines();
  // Exactly one line at warning level or above, so the failure is reported once and neither the
  // sign-in path nor the shutdown adds another. The assertion also guards the use of lines[0]
  // below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("persist widget visibility"), std::string::npos);
  EXPECT_NE(lines[0].find(" e="), std::string::npos) << lines[0];
}

}  // namespace
