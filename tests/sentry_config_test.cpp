// The error-report client: its DSN, the bytes it puts on the wire, the level
// table of the log layer, the breadcrumb trail, the image list, and what a
// real sink on 127.0.0.1 receives from it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "crash.hpp"
#include "json.hpp"
#include "log.hpp"
#include "sentry_config.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/sentry_sink.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace sc = corvane::sentry_config;
namespace json = corvane::json;
namespace log = corvane::log;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::LogCapture;
using corvane::testing::Envelope;
using corvane::testing::RecordedRequest;
using corvane::testing::read_envelope;
using corvane::testing::unused_port;

namespace {

// Reads each recorded body as an envelope again and keeps those holding an item of `type`, in the
// order the sink lists them. The result counts envelopes, not items: one with two matching items
// appears once.
std::vector<Envelope> envelopes_of(const HttpServer& sink, std::string_view type) {
  std::vector<Envelope> out;
  for (const auto& r : sink.requests()) {
    Envelope e = read_envelope(r.body);
    if (e.payload(type)) out.push_back(std::move(e));
  }
  return out;
}

// Plain http is accepted here only because the host is loopback; the table below refuses it for a
// remote host. The "/42" becomes the request path "/api/42/envelope/".
std::string dsn_for(const HttpServer& sink) {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(sink.port()) + "/42";
}

// Both dereferences are unchecked, so pass only envelopes that envelopes_of picked for "event" and
// whose payload is expected to parse.
json::Value event_of(const Envelope& e) { return *json::parse(*e.payload("event")); }

// A missing field and one that is not a string both give "", so comparing with a non-empty text
// also proves that the field is there, and a wrong shape fails the test instead of crashing it.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->string : std::string();
}

}  // namespace

TEST(SentryDsn, ParsesTheFormsTheClientAccepts) {
  struct Row {
    const char* dsn;
    bool ok;
    const char* url;  // envelope URL when ok
  };
  // The last path segment is the project and must be a number; whatever precedes it stays in front
  // of "api". So "/sub/path/12/" loses its trailing slash, gives project 12 and prefix
  // "/sub/path", and ends as "/sub/path/api/12/envelope/".
  const Row rows[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507", true,
       "https://o1.ingest.example.io/api/4507/envelope/"},
      {"https://key@reports.example.org:8443/sub/path/12/", true, "https://reports.example.org:8443/sub/path/api/12/envelope/"},
      {"http://key@127.0.0.1:9123/7", true, "http://127.0.0.1:9123/api/7/envelope/"},
      {"http://key@localhost/7", true, "http://localhost/api/7/envelope/"},
      {"http://key@reports.example.org/7", false, ""},  // clear text off the machine
      {"ftp://key@reports.example.org/7", false, ""},
      {"https://reports.example.org/7", false, ""},      // no key
      {"https://@reports.example.org/7", false, ""},
      {"https://key@reports.example.org", false, ""},    // no project
      {"https://key@reports.example.org/", false, ""},
      {"https://key@reports.example.org/abc", false, ""},
      {"https://key@/7", false, ""},
      {"", false, ""},
      {"not a dsn", false, ""},
  };
  for (const Row& r : rows) {
    auto d = sc::parse_dsn(r.dsn);
    EXPECT_EQ(d.has_value(), r.ok) << r.dsn;
    // The URL is compared only for a row that should parse and did; a row wrongly accepted or
    // refused is reported once, by the check above.
    if (d && r.ok) {
      EXPECT_EQ(d->envelope_url(), r.url) << r.dsn;
    }
  }
  // The key does not show in the envelope URL, so the table cannot catch a wrong one; the parsed
  // parts are checked here by themselves.
  auto d = sc::parse_dsn("https://abc123@o1.ingest.example.io/4507");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "abc123");
  EXPECT_EQ(d->project_id, "4507");
}

TEST(SentryWire, AuthHeaderAndEnvelopeBytes) {
  auto d = sc::parse_dsn("https://abc123@o1.ingest.example.io/4507");
  ASSERT_TRUE(d);
  EXPECT_EQ(sc::auth_header(*d), "Sentry sentry_version=7, sentry_client=corvane.native/0.1.0, sentry_key=abc123");

  // The attachment is built with an explicit length because its second byte is NUL: from a plain C
  // string only "d" would remain. Its three bytes, 'd', NUL and newline, show that payloads are
  // written raw, without escaping.
  std::vector<sc::Item> items{
      {.type = "event", .payload = R"({"a":1})", .content_type = "application/json"},
      {.type = "attachment", .payload = std::string("d\0\n", 3), .filename = "corvane.dump",
       .content_type = "application/octet-stream", .attachment_type = "event.attachment"},
      {.type = "log", .payload = R"({"items":[]})", .item_count = 1},
  };
  // The comparison is byte for byte, so the order of keys in an item header counts, and fields
  // left unset, such as the log item's content type, must not appear. Each "length" is the
  // payload's byte count without the newline that follows it: 7 for {"a":1}, 3 for the dump, 12
  // for {"items":[]}.
  std::string expected = std::string(R"({"event_id":"x"})") + "\n" +
                         R"({"type":"event","length":7,"content_type":"application/json"})" + "\n" + R"({"a":1})" + "\n" +
                         R"({"type":"attachment","length":3,"filename":"corvane.dump","content_type":"application/octet-stream","attachment_type":"event.attachment"})" +
                         "\n" + std::string("d\0\n", 3) + "\n" + R"({"type":"log","length":12,"item_count":1})" + "\n" +
                         R"({"items":[]})" + "\n";
  EXPECT_EQ(sc::envelope(R"({"event_id":"x"})", items), expected);
}

TEST(SentryWire, ReadsTheItemsOfAPagesEnvelope) {
  struct Row {
    std::string body;
    bool ok;
    std::vector<std::pair<std::string, std::string>> items;  // type, payload
  };
  // With a "length" the payload is cut by count, so "a\nb" keeps its inner newline; without one it
  // runs to the end of the line. A header alone is a valid envelope with no items. A length beyond
  // the body (99 with two bytes there), a first line that is not JSON, or an item header that is
  // not an object refuses the whole envelope.
  const Row rows[] = {
      {"{}\n{\"type\":\"event\",\"length\":7}\n{\"a\":1}\n{\"type\":\"client_report\"}\n{\"b\":2}\n", true,
       {{"event", R"({"a":1})"}, {"client_report", R"({"b":2})"}}},
      {"{\"event_id\":\"x\"}", true, {}},
      {"{}\n{\"type\":\"attachment\",\"length\":3}\na\nb\n", true, {{"attachment", "a\nb"}}},
      {"{}\n{\"type\":\"event\",\"length\":99}\n{}\n", false, {}},
      {"not json\n{}\n", false, {}},
      {"{}\n[1]\n{}\n", false, {}},
  };
  for (const Row& r : rows) {
    auto items = sc::read_items(r.body);
    ASSERT_EQ(items.has_value(), r.ok) << r.body;
    // A row refused as expected has no items to dereference.
    if (!items) continue;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& it : *items) got.emplace_back(it.type, it.payload);
    EXPECT_EQ(got, r.items) << r.body;
  }
}

TEST(SentryLayer, LevelTable) {
  struct Row {
    log::Level level;
    bool breadcrumb, event, log_item;
    sc::Level sent_as;
  };
  // Error is the one level that makes an event, and it is not a breadcrumb as well. Debug and
  // Trace are not reported at all, yet event_level still has an answer for them, and both map to
  // Debug.
  const Row rows[] = {
      {log::Level::Error, false, true, true, sc::Level::Error},
      {log::Level::Warn, true, false, true, sc::Level::Warning},
      {log::Level::Info, true, false, true, sc::Level::Info},
      {log::Level::Debug, false, false, false, sc::Level::Debug},
      {log::Level::Trace, false, false, false, sc::Level::Debug},
  };
  for (const Row& r : rows) {
    sc::LogHandling h = sc::handling_for(r.level);
    EXPECT_EQ(h.breadcrumb, r.breadcrumb) << static_cast<int>(r.level);
    EXPECT_EQ(h.event, r.event) << static_cast<int>(r.level);
    EXPECT_EQ(h.log_item, r.log_item) << static_cast<int>(r.level);
    EXPECT_EQ(sc::event_level(r.level), r.sent_as) << static_cast<int>(r.level);
  }
}

TEST(SentryBreadcrumbs, TheHundredAndFirstPushesOutTheOldest) {
  sc::BreadcrumbRing ring;
  // One push more than the ring holds: "crumb 1" is dropped, and the snapshot runs from the oldest
  // left, "crumb 2", to the newest, "crumb 101".
  for (int i = 1; i <= 101; ++i) ring.push({.message = "crumb " + std::to_string(i)});
  auto all = ring.snapshot();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().message, "crumb 2");
  EXPECT_EQ(all.back().message, "crumb 101");
}

TEST(SentryImages, ListHoldsTheExecutableWithItsBuildId) {
  char buf[4096];
  // readlink does not end the buffer with a NUL, so the string is built from the returned count.
  // The check on `n` must come first, since a -1 cast to size_t would become a huge length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<std::size_t>(n));
  auto images = sc::loaded_images();
  auto it = std::find_if(images.begin(), images.end(), [&](const sc::Image& i) { return i.path == exe; });
  ASSERT_NE(it, images.end());
  // 32 hex digits are 16 bytes, as many as the debug id below is made from.
  EXPECT_GE(it->build_id.size(), 32u);
  EXPECT_GT(it->size, 0u);
  // The image covers this very function.
  auto here = reinterpret_cast<std::uint64_t>(&unused_port);
  // The range is half open: base + size is the first address past the image.
  EXPECT_TRUE(here >= it->base && here < it->base + it->size);
  // libc is there too.
  EXPECT_TRUE(std::any_of(images.begin(), images.end(),
                          [](const sc::Image& i) { return i.path.find("libc.so") != std::string::npos; }));
  // The first three groups have their bytes reversed (00112233 becomes 33221100, 4455 becomes
  // 5544, 6677 becomes 7766), the next eight bytes keep their order, and what follows the
  // sixteenth byte, here "0011", is dropped.
  EXPECT_EQ(sc::debug_id_from_build_id("00112233445566778899aabbccddeeff0011"),
            "33221100-5544-7766-8899-aabbccddeeff");
}

// ---- a real sink ----

// A client that receives the log for as long as it lives; at its end it is
// closed and the log has no crash layer again, however the test left.
struct LayeredClient {
  std::shared_ptr<sc::Client> client;
  // The client must exist before the layer is made from it, hence the member initializer first and
  // set_crash_layer in the body.
  explicit LayeredClient(sc::Options options) : client(std::make_shared<sc::Client>(std::move(options))) {
    log::set_crash_layer(sc::tracing_layer(client));
  }
  // The `client` member is destroyed only after this body has run, so this object's reference
  // keeps the client alive through both calls.
  ~LayeredClient() {
    client->close();
    log::set_crash_layer(nullptr);
  }
  // A copy's destructor would close the shared client and take the layer away while the first
  // object is still in use.
  LayeredClient(const LayeredClient&) = delete;
  LayeredClient& operator=(const LayeredClient&) = delete;
  sc::Client* operator->() const { return client.get(); }
};

struct SinkFixture : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so every test starts with a sink that has
  // recorded nothing. As a member it also outlives the clients made in the test body.
  HttpServer sink{[](const RecordedRequest&) { return HttpReply::json(200, R"({"id":"1"})"); }};
};

TEST_F(SinkFixture, LoggedErrorIsAnEventAndALogItemAndWarningsAreItsBreadcrumbs) {
  {
    // Declared before the client so that it is destroyed after it: the capture is still in place
    // while the client closes.
    LogCapture capture(nullptr);  // filter unset: errors only
    LayeredClient client(sc::Options{.dsn = dsn_for(sink), .session = false});
    log::warn("heartbeat", "beat failed");  // filtered out: nothing at all
    log::error("api", "bootstrap failed", {{"status", "502"}});
    // The sink is read only after a successful flush; otherwise the counts below would depend on
    // how far sending had got.
    ASSERT_TRUE(client->flush(5s));
  }
  auto events = envelopes_of(sink, "event");
  ASSERT_EQ(events.size(), 1u);
  json::Value ev = event_of(events[0]);
  EXPECT_EQ(str(ev, "level"), "error");
  EXPECT_EQ(str(ev, "release"), "corvane-agent@0.1.0");
  EXPECT_EQ(str(ev, "logger"), "api");
  EXPECT_EQ(str(*ev.find("message"), "formatted"), "bootstrap failed");
  EXPECT_EQ(str(*ev.find("extra"), "status"), "502");
  // Empty for two reasons: the filter dropped the warning before it could become a breadcrumb, and
  // the error is not a breadcrumb of its own event.
  EXPECT_TRUE(ev.find("breadcrumbs")->find("values")->items.empty());
  for (const char* ctx : {"os", "device", "app"}) EXPECT_NE(ev.find("contexts")->find(ctx), nullptr) << ctx;
  EXPECT_FALSE(ev.find("debug_meta")->find("images")->items.empty());
  // The event id stands twice, in the envelope's header and in the event itself, and the two must
  // agree.
  EXPECT_EQ(str(events[0].header, "event_id"), str(ev, "event_id"));

  auto logs = envelopes_of(sink, "log");
  ASSERT_EQ(logs.size(), 1u);
  json::Value items = *json::parse(*logs[0].payload("log"));
  EXPECT_EQ(str(items.find("items")->items.at(0), "body"), "bootstrap failed");
  EXPECT_EQ(str(items.find("items")->items.at(0), "level"), "error");

  auto first = sink.wait_for_request(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/api/42/envelope/");
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=corvane.native/0.1.0, sentry_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(first->header("content-type"), "application/x-sentry-envelope");
}

TEST_F(SinkFixture, WarningsAndInfoBecomeBreadcrumbsOfTheNextEventNotEvents) {
  {
    LogCapture capture("info");
    LayeredClient client(sc::Options{.dsn = dsn_for(sink), .session = false});
    log::warn("heartbeat", "beat failed", {{"attempt", "2"}});
    log::info("shell", "set-up finished");
    log::debug("shell", "not for reporting");
    ASSERT_TRUE(client->flush(5s));
    // The flush before this line gives the check its meaning: whatever the warning and the info
    // line caused has been sent by now, and none of it is an event.
    EXPECT_TRUE(envelopes_of(sink, "event").empty());
    log::error("api", "bootstrap failed");
    ASSERT_TRUE(client->flush(5s));
  }
  auto events = envelopes_of(sink, "event");
  ASSERT_EQ(events.size(), 1u);
  json::Value ev = event_of(events[0]);
  const auto& crumbs = ev.find("breadcrumbs")->find("values")->items;
  // The two crumbs are the warning and the info line, oldest first. The log target turns up as
  // "category" and the log fields as "data".
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(str(crumbs[0], "message"), "beat failed");
  EXPECT_EQ(str(crumbs[0], "level"), "warning");
  EXPECT_EQ(str(crumbs[0], "category"), "heartbeat");
  EXPECT_EQ(str(*crumbs[0].find("data"), "attempt"), "2");
  EXPECT_EQ(str(crumbs[1], "message"), "set-up finished");
  EXPECT_EQ(str(crumbs[1], "level"), "info");
  // warn, info and error each a log item; debug nothing.
  EXPECT_EQ(envelopes_of(sink, "log").size(), 3u);
}

TEST_F(SinkFixture, CredentialFieldsNeverLeaveTheProcess) {
  {
    LogCapture capture("info");
    LayeredClient client(sc::Options{.dsn = dsn_for(sink), .session = false});
    // Each value is a distinct text, so a failure names the field that got through. The keys
    // differ in case and form to exercise the matching by name.
    log::Fields secrets{{"password", "hunter2-pw"},
                        {"refresh_token", "rt-secret-1"},
                        {"Authorization", "Bearer at-secret-2"},
                        {"access_token", "at-secret-3"}};
    // The warning takes the fields along two ways, as a log item and as a breadcrumb of the error
    // that follows; the error takes them as event data and as its own log item.
    log::warn("auth", "odd answer", secrets);
    log::error("auth", "sign-in failed", secrets);
    ASSERT_TRUE(client->flush(5s));
  }
  // One event and two log items make at least three requests, so the search below cannot pass
  // merely because nothing was sent. It covers raw bodies, wherever in them a value might stand.
  ASSERT_GE(sink.request_count(), 3u);
  for (const auto& r : sink.requests())
    for (const char* s : {"hunter2-pw", "rt-secret-1", "at-secret-2", "at-secret-3"})
      EXPECT_EQ(r.body.find(s), std::string::npos) << s << " in " << r.body;
}

TEST_F(SinkFixture, OneSessionFromStartToClose) {
  {
    sc::Client client(sc::Options{.dsn = dsn_for(sink), .session = true});
    // This one error is what the closing session update counts as "errors": 1.
    client.capture_event({.level = sc::Level::Error, .message = "boom"});
    client.close();
    client.close();  // a second close sends nothing
  }
  auto sessions = envelopes_of(sink, "session");
  // Two envelopes of one session: the first has init true and status "ok", the last init false and
  // "exited", and both carry the same "sid".
  ASSERT_EQ(sessions.size(), 2u);
  json::Value start = *json::parse(*sessions[0].payload("session"));
  json::Value end = *json::parse(*sessions[1].payload("session"));
  EXPECT_TRUE(start.find("init")->boolean);
  EXPECT_EQ(str(start, "status"), "ok");
  EXPECT_FALSE(end.find("init")->boolean);
  EXPECT_EQ(str(end, "status"), "exited");
  EXPECT_EQ(end.find("errors")->number.u, 1u);
  EXPECT_EQ(str(start, "sid"), str(end, "sid"));
  EXPECT_EQ(str(*end.find("attrs"), "release"), "corvane-agent@0.1.0");
}

TEST_F(SinkFixture, PageEventIsSentAgainAsJavascriptWithTheNativeScope) {
  sc::Client client(sc::Options{.dsn = dsn_for(sink), .session = false});
  client.add_breadcrumb({.category = "shell", .message = "native crumb"});
  // The page's event id and release are there to be replaced by the client's own, while its
  // exception and request must come through unchanged.
  client.capture_page_event(
      R"({"event_id":"pageid","platform":"javascript","release":"page@9","level":"error",)"
      R"("exception":{"values":[{"type":"Error","value":"from a timer"}]},"request":{"url":"corvane://localhost/tray"}})");
  ASSERT_TRUE(client.flush(5s));
  auto events = envelopes_of(sink, "event");
  ASSERT_EQ(events.size(), 1u);
  json::Value ev = event_of(events[0]);
  EXPECT_EQ(str(ev, "platform"), "javascript");
  EXPECT_EQ(str(ev, "release"), "corvane-agent@0.1.0");
  EXPECT_NE(str(ev, "event_id"), "pageid");
  EXPECT_EQ(str(ev.find("exception")->find("values")->items.at(0), "value"), "from a timer");
  EXPECT_EQ(str(*ev.find("request"), "url"), "corvane://localhost/tray");
  EXPECT_EQ(str(ev.find("breadcrumbs")->find("values")->items.at(0), "message"), "native crumb");
}

// An endpoint that refuses or is not there costs the user nothing: logging
// goes on at once with the same lines, and the close keeps its limit.
TEST(SentrySinkDown, RefusingOrMissingEndpointChangesNothingForTheUser) {
  HttpServer refusing([](const RecordedRequest&) { return HttpReply::text(500, "down"); });
  std::optional<std::vector<std::string>> baseline;
  // The first entry sets the baseline that the other two are compared with, so the disabled client
  // has to stay first.
  const std::vector<std::string> dsns = {
      "",  // disabled
      dsn_for(refusing),
      "http://0123456789abcdef@127.0.0.1:" + std::to_string(unused_port()) + "/42",
  };
  for (const auto& dsn : dsns) {
    std::vector<std::string> lines;
    {
      LogCapture capture("info");
      LayeredClient client(sc::Options{.dsn = dsn, .session = true});
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) log::error("api", "bootstrap failed", {{"n", std::to_string(i)}});
      log::warn("heartbeat", "beat failed");
      // Logging never waits for the network.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << dsn;
      auto close_start = std::chrono::steady_clock::now();
      client->close();
      EXPECT_LT(std::chrono::steady_clock::now() - close_start, 4s) << dsn;
      // Time stamps differ from run to run, so everything before the first space is cut off. A
      // line without a space would make substr throw std::out_of_range.
      for (auto& l : capture.lines()) lines.push_back(l.substr(l.find(' ')));  // without the time stamp
    }
    // Twenty errors and one warning.
    ASSERT_EQ(lines.size(), 21u) << dsn;
    if (!baseline) baseline = lines;
    EXPECT_EQ(lines, *baseline) << dsn;
  }
  // Shows that the refusing endpoint was really contacted, so its round tested refusals and not
  // silence.
  EXPECT_GT(refusing.request_count(), 0u);
}

// What a page hands over, through the agent's own client as start-up makes it.
TEST_F(SinkFixture, PageHandOversAreCheckedRecapturedOrPassedOn) {
  // Has to be set before start_client, which takes no arguments and finds its DSN in the
  // environment.
  corvane::testing::EnvVar dsn("SENTRY_DSN", dsn_for(sink).c_str());
  corvane::crash::Client client = corvane::crash::start_client();
  ASSERT_TRUE(client.client && client.client->enabled());

  EXPECT_TRUE(corvane::crash::forward_page_breadcrumb(
      R"({"category":"fetch","data":{"url":"https://x.example/a","access_token":"tok-secret-9"}})"));
  EXPECT_FALSE(corvane::crash::forward_page_breadcrumb("[1]"));
  // Leading blanks are valid JSON, so it is the size of about 20,000 bytes that gets this refused,
  // not the syntax.
  EXPECT_FALSE(corvane::crash::forward_page_breadcrumb(std::string(20000, ' ') + "{}"));

  const std::string report = "{\"sent_at\":\"x\"}\n{\"type\":\"client_report\",\"length\":2}\n{}\n";
  EXPECT_TRUE(corvane::crash::forward_page_envelope(report));
  // The item header gives no length, so the payload runs to the end of its line.
  const std::string event = "{\"event_id\":\"p\"}\n{\"type\":\"event\"}\n{\"level\":\"error\",\"message\":\"page\"}\n";
  EXPECT_TRUE(corvane::crash::forward_page_envelope(event));
  EXPECT_FALSE(corvane::crash::forward_page_envelope("not an envelope\n{}"));
  EXPECT_FALSE(corvane::crash::forward_page_envelope("{}\n" + std::string(2u << 20, 'x')));
  // Closing comes before the sink is read, so that the events and the closing session update have
  // been sent. No LayeredClient is at work here, so the crash layer is removed by hand afterwards.
  corvane::crash::close_client(client);
  log::set_crash_layer(nullptr);

  bool passed_on = false;
  for (const auto& r : sink.requests()) {
    // Whole bodies are compared: an envelope without an event must arrive byte for byte as the
    // page gave it.
    if (r.body == report) passed_on = true;
    EXPECT_EQ(r.body.find("tok-secret-9"), std::string::npos);
  }
  EXPECT_TRUE(passed_on);
  auto events = envelopes_of(sink, "event");
  ASSERT_EQ(events.size(), 1u);
  json::Value ev = event_of(events[0]);
  EXPECT_EQ(str(ev, "platform"), "javascript");
  EXPECT_EQ(str(ev, "message"), "page");
  const auto& crumbs = ev.find("breadcrumbs")->find("values")->items;
  // Only the accepted breadcrumb is there; the two refused ones left no trace. Filtering replaces
  // the value and keeps the key, and the field beside it stays as it was.
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(str(*crumbs[0].find("data"), "access_token"), "[Filtered]");
  EXPECT_EQ(str(*crumbs[0].find("data"), "url"), "https://x.example/a");
  // One session from start to close.
  EXPECT_EQ(envelopes_of(sink, "session").size(), 2u);
}
