/*
 * Checks how a named command call with a JSON payload becomes an answer: reading its arguments,
 * finding its row in a table, running the body inline or as a task, and writing replies in call
 * order. Most tests build a Call with call_with, hand it to commands::dispatch together with a
 * responder from Answers, and compare the collected texts, which start with "ok " or "err ". A
 * small table of test bodies covers timing and failures, while the fixture runs a few commands of
 * the real table against a headless app. Tests that dispatch the gated body must first point
 * g_release at a live latch, and clear it once the bodies are done.
 */
#include "bridge/dispatch.hpp"
#include "reply_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_records.hpp"
#include "json.hpp"
#include "platform/headless/headless.hpp"
#include "state.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
using corvane::Result;
using corvane::commands::Answer;
using corvane::commands::Call;
using corvane::commands::CommandIndex;
using corvane::commands::Mode;
using corvane::commands::Row;
namespace commands = corvane::commands;
namespace json = corvane::json;

namespace {

// Throws on malformed JSON, so a typo in a test payload surfaces as an exception instead of
// passing for a refusal by the code under test. The payload is parsed even when raw is true, so
// raw cases need valid JSON as well.
Call call_with(std::string name, std::string_view payload_json, bool raw = false) {
  Call call;
  call.name = std::move(name);
  auto parsed = json::parse(payload_json);
  if (!parsed) throw std::runtime_error("bad test payload: " + std::string(payload_json));
  call.payload = std::move(*parsed);
  call.raw = raw;
  return call;
}

// "ok <compact JSON of the value>" or "err <display text>".
template <typename T>
std::string outcome(const Result<T>& r) {
  // An optional holding nothing prints as null, so a reader that found no value yields "ok null",
  // distinct from any error text.
  if (!r) return "err " + r.error().display();
  return "ok " + json::to_json(*r);
}

// Collects every answer a call gets, from whatever thread.
struct Answers {
  // Guards the fields below, because a task body answers from another thread than the one reading
  // the results.
  std::mutex mu;
  std::vector<std::string> texts;
  // Runs parallel to texts: threads[i] is the thread that delivered texts[i].
  std::vector<std::thread::id> threads;
  // Fulfilled by the first answer only; tests wait on its future with a timeout instead of
  // polling.
  std::promise<void> first;
  bool got_first = false;

  // Holds the collector alive for as long as the dispatcher keeps the responder.
  static commands::Responder responder(const std::shared_ptr<Answers>& self) {
    return [self](Answer a) {
      std::lock_guard lock(self->mu);
      self->record(std::move(a));
    };
  }
  void record(Answer a) {  // under mu
    texts.push_back(a ? "ok " + *a : "err " + a.error().display());
    threads.push_back(std::this_thread::get_id());
    // A promise can be fulfilled only once and throws on a second try. The flag lets a surplus
    // answer still be recorded, so that tests counting answers can see it. The text is stored
    // before the promise is fulfilled, so a woken waiter finds it in place.
    if (!got_first) {
      got_first = true;
      first.set_value();
    }
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Argument readers

struct ArgCase {
  // Selects the reader in read_arg; the accepted values are the ones compared there.
  const char* kind;  // text, bool, u32, opt_text, opt_u32, login
  const char* key;
  const char* payload;
  bool raw;
  // The full text that outcome produces, success or error.
  const char* expected;
};

// Runs one reader on a fresh call. The command name is fixed because the expected errors, built
// with PREFIX, quote it.
std::string read_arg(const ArgCase& c) {
  Call call = call_with("some_command", c.payload, c.raw);
  std::string kind = c.kind;
  if (kind == "text") return outcome(commands::arg_text(call, c.key));
  if (kind == "bool") return outcome(commands::arg_bool(call, c.key));
  if (kind == "u32") return outcome(commands::arg_u32(call, c.key));
  if (kind == "opt_text") return outcome(commands::arg_opt_text(call, c.key));
  if (kind == "opt_u32") return outcome(commands::arg_opt_u32(call, c.key));
  if (kind == "login") return outcome(commands::arg_record<corvane::LoginArgs>(call, c.key));
  // A misspelt kind in the table ends the test with an exception rather than skipping the case
  // unnoticed.
  throw std::logic_error("unknown reader kind");
}

// Relies on the compiler joining adjacent string literals, so key has to be a literal and the rest
// of the message must follow as another literal.
#define PREFIX(key) "err invalid args `" key "` for command `some_command`: "

// The u32 rows probe both sides of the limit. 4294967295 is the largest value that fits, and
// 4294967296 is still reported as an integer, only out of range. 18446744073709551616 is 2^64, one
// more than an unsigned 64-bit integer holds, and is reported as a floating point number. 12.0 and
// 1e3 are refused although their values are whole, because the number's written form decides.
TEST(CommandArgs, EachReaderAcceptsExactlyItsJsonTypeAndNamesKeyAndCommandWhenItRefuses) {
  const ArgCase cases[] = {
      // Unsigned 32-bit: JSON integers 0..4294967295 only.
      {"u32", "n", R"({"n":0})", false, "ok 0"},
      {"u32", "n", R"({"n":4294967295})", false, "ok 4294967295"},
      {"u32", "n", R"({"n":4294967296})", false, PREFIX("n") "invalid value: integer `4294967296`, expected u32"},
      {"u32", "n", R"({"n":18446744073709551616})", false,
       PREFIX("n") "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {"u32", "n", R"({"n":-1})", false, PREFIX("n") "invalid value: integer `-1`, expected u32"},
      {"u32", "n", R"({"n":12.0})", false, PREFIX("n") "invalid type: floating point `12.0`, expected u32"},
      {"u32", "n", R"({"n":12.5})", false, PREFIX("n") "invalid type: floating point `12.5`, expected u32"},
      {"u32", "n", R"({"n":1e3})", false, PREFIX("n") "invalid type: floating point `1000.0`, expected u32"},
      {"u32", "n", R"({"n":"12"})", false, PREFIX("n") "invalid type: string \"12\", expected u32"},
      {"u32", "n", R"({"n":null})", false, PREFIX("n") "invalid type: null, expected u32"},
      {"u32", "n", R"({})", false, PREFIX("n") "command some_command missing required key n"},
      // Strict booleans.
      {"bool", "online", R"({"online":true})", false, "ok true"},
      {"bool", "online", R"({"online":false})", false, "ok false"},
      {"bool", "online", R"({"online":0})", false, PREFIX("online") "invalid type: integer `0`, expected a boolean"},
      {"bool", "online", R"({"online":1})", false, PREFIX("online") "invalid type: integer `1`, expected a boolean"},
      {"bool", "online", R"({"online":"true"})", false,
       PREFIX("online") "invalid type: string \"true\", expected a boolean"},
      {"bool", "online", R"({"online":null})", false, PREFIX("online") "invalid type: null, expected a boolean"},
      // Texts are taken unchanged, blanks and empty included.
      {"text", "label", R"({"label":" tray "})", false, "ok \" tray \""},
      {"text", "label", R"({"label":""})", false, "ok \"\""},
      {"text", "label", R"({"label":5})", false, PREFIX("label") "invalid type: integer `5`, expected a string"},
      {"text", "label", R"({"label":["tray"]})", false, PREFIX("label") "invalid type: sequence, expected a string"},
      {"text", "label", R"({"Label":"tray"})", false, PREFIX("label") "command some_command missing required key label"},
      // The payload is a map: of a repeated key the last one counts.
      {"text", "label", R"({"label":5,"label":"tray"})", false, "ok \"tray\""},
      // Optionals: absent and null are none; a present value must fit.
      {"opt_text", "stopTransition", R"({})", false, "ok null"},
      {"opt_text", "stopTransition", R"({"stopTransition":null})", false, "ok null"},
      {"opt_text", "stopTransition", R"({"stopTransition":"done"})", false, "ok \"done\""},
      {"opt_text", "stopTransition", R"({"stopTransition":false})", false,
       PREFIX("stopTransition") "invalid type: boolean `false`, expected a string"},
      {"opt_u32", "taskActive", R"({})", false, "ok null"},
      {"opt_u32", "taskActive", R"({"taskActive":null})", false, "ok null"},
      {"opt_u32", "taskActive", R"({"taskActive":7})", false, "ok 7"},
      {"opt_u32", "taskActive", R"({"taskActive":-1})", false,
       PREFIX("taskActive") "invalid value: integer `-1`, expected u32"},
      {"opt_u32", "taskActive", R"({"taskActive":1.5})", false,
       PREFIX("taskActive") "invalid type: floating point `1.5`, expected u32"},
      // Records: an object by field name (unknown keys ignored) or an array in declaration order.
      {"login", "args", R"({"args":{"email":"a@b.c","password":"pw","device_label":"mac","extra":1}})", false,
       R"(ok {"email":"a@b.c","password":"pw","device_label":"mac"})"},
      {"login", "args", R"({"args":["a@b.c","pw","mac"]})", false,
       R"(ok {"email":"a@b.c","password":"pw","device_label":"mac"})"},
      {"login", "args", R"({"args":{"email":"a@b.c","password":"pw"}})", false,
       PREFIX("args") "missing field `device_label`"},
      {"login", "args", R"({"args":{"email":"a@b.c","password":1,"device_label":"mac"}})", false,
       PREFIX("args") "invalid type: integer `1`, expected a string"},
      {"login", "args", R"({"args":["a@b.c","pw"]})", false,
       PREFIX("args") "invalid length 2, expected struct LoginArgs with 3 elements"},
      {"login", "args", R"({"args":"a@b.c"})", false,
       PREFIX("args") "invalid type: string \"a@b.c\", expected struct LoginArgs"},
      {"login", "args", R"({"email":"a@b.c","password":"pw","device_label":"mac"})", false,
       PREFIX("args") "command some_command missing required key args"},
      // A payload that is not an object has no keys: required ones are missing, optionals none.
      {"text", "label", R"(["tray"])", false, PREFIX("label") "command some_command missing required key label"},
      {"u32", "n", R"(null)", false, PREFIX("n") "command some_command missing required key n"},
      {"opt_text", "path", R"("x")", false, "ok null"},
      // A raw payload carries no keys at all, whatever the reader.
      {"text", "label", R"({"label":"tray"})", true,
       PREFIX("label") "command some_command expected a value for key label but the IPC call used a bytes payload"},
      {"opt_u32", "taskActive", R"({})", true,
       PREFIX("taskActive") "command some_command expected a value for key taskActive but the IPC call used a bytes payload"},
      {"login", "args", R"({})", true,
       PREFIX("args") "command some_command expected a value for key args but the IPC call used a bytes payload"},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run shows every failing row; the
  // streamed kind and payload tell which row it was. read_arg returns a std::string, so the
  // comparison is by content, not by pointer.
  for (const ArgCase& c : cases) EXPECT_EQ(read_arg(c), c.expected) << c.kind << " " << c.payload;
}

// ---------------------------------------------------------------------------
// Dispatch through a table of test rows

namespace {

// Reads two counters in order, like sync_activity.
Answer two_counters(const Call& call) {
  // A failed read leaves the function with that error at once, so "second" is not looked at when
  // "first" is bad. The dispatch test depends on this order.
  auto a = CV_TRY(commands::arg_u32(call, "first"));
  auto b = CV_TRY(commands::arg_u32(call, "second"));
  // Widened to 64 bits before adding, so two large u32 values cannot wrap: 4294967295 + 1 gives
  // 4294967296, not 0.
  return commands::answer(std::uint64_t{a} + b);
}

// Wraps an inner error in an outer message, to let a test check that only "not paired" is shown
// and the sqlite text stays out of the answer.
Answer fails_with_context(const Call&) {
  return std::unexpected(corvane::context("not paired", corvane::Error("sqlite: disk I/O error")));
}

// Leaves by exception instead of returning an error. It is listed in both modes, and each time the
// dispatcher is expected to turn it into the answer "err boom".
Answer throws(const Call&) { throw std::runtime_error("boom"); }

// A task that waits until the test lets it go, so the test can see what the
// dispatcher did before the body ran.
std::latch* g_release = nullptr;
// Counts gated bodies that have read their label and are about to wait. The side-by-side test
// resets it before use, as the value carries over between tests in one process.
std::atomic<int> g_started{0};
// Blocks its thread until the latch opens, so g_release must be set before dispatching and the
// latch must outlive the wait. It is listed as a task because a sync body would block the very
// caller that is to open the latch. The label comes back as the answer, which tells the calls
// apart.
Answer gated(const Call& call) {
  auto label = CV_TRY(commands::arg_text(call, "label"));
  g_started.fetch_add(1);
  g_release->wait();
  return commands::answer(label);
}

// two_counters appears under both modes so that the same payloads can be checked for the same
// results. The row with a null body stands for a command that is listed but has no implementation,
// which dispatch treats as unknown.
constexpr Row kTestRows[] = {
    {"add_counters", Mode::Sync, two_counters},
    {"add_counters_later", Mode::Task, two_counters},
    {"not_paired_sync", Mode::Sync, fails_with_context},
    {"throws_sync", Mode::Sync, throws},
    {"throws_task", Mode::Task, throws},
    {"gated_task", Mode::Task, gated},
    {"not_built_yet", Mode::Sync, nullptr},
};
// Built at compile time: a table the index refuses would stop the build here, since the exception
// it throws is not allowed in a constant expression.
constexpr CommandIndex kTestIndex{kTestRows};

// Dispatches and, for a handled call, waits for its first answer.
struct Dispatched {
  // What dispatch returned; false means that no row took the call and no answer is expected.
  bool handled;
  std::vector<std::string> answers;
};
// Works for both modes: a sync body has already fulfilled the promise when dispatch returns, a
// task body does so later. An unhandled call skips the wait, which would otherwise run into the
// timeout.
Dispatched run(const Call& call) {
  auto answers = std::make_shared<Answers>();
  auto done = answers->first.get_future();
  bool handled = commands::dispatch(kTestIndex, call, Answers::responder(answers));
  if (handled) {
    // The ASSERT macros need a function returning void, so a timeout is only noted here and the
    // caller's check on the number of answers fails afterwards.
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << call.name;
  }
  std::this_thread::sleep_for(20ms);  // a second answer would have come by now
  // Copies the texts under the lock, because a surplus answer could still be arriving from a task
  // thread.
  std::lock_guard lock(answers->mu);
  return {handled, answers->texts};
}

}  // namespace

TEST(CommandDispatch, AnswersEveryHandledCallExactlyOnceWithResultOrFirstFailingArgument) {
  struct Case {
    const char* name;
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {"add_counters", R"({"first":2,"second":3})", "ok 5"},
      {"add_counters_later", R"({"first":2,"second":3})", "ok 5"},
      // The first key read is the one named, also when a later one is wrong too.
      {"add_counters", R"({})", "err invalid args `first` for command `add_counters`: command add_counters missing required key first"},
      {"add_counters", R"({"second":"x"})", "err invalid args `first` for command `add_counters`: command add_counters missing required key first"},
      {"add_counters_later", R"({"first":1,"second":"x"})",
       "err invalid args `second` for command `add_counters_later`: invalid type: string \"x\", expected u32"},
      // Only the outermost message of a body's error reaches the page.
      {"not_paired_sync", R"({})", "err not paired"},
      {"throws_sync", R"({})", "err boom"},
      {"throws_task", R"({})", "err boom"},
  };
  for (const Case& c : cases) {
    Dispatched d = run(call_with(c.name, c.payload));
    EXPECT_TRUE(d.handled) << c.name;
    // Stops before the index below when there is no answer; a size of 2 would mean that the call
    // was answered twice.
    ASSERT_EQ(d.answers.size(), 1u) << c.name << " " << c.payload;
    EXPECT_EQ(d.answers[0], c.expected) << c.name << " " << c.payload;
  }
}

TEST(CommandDispatch, NamesMatchWholeAndByteForByteAndUnbuiltRowsCountAsUnknown) {
  // Near misses of a real row: other case, a blank at either end, one character less or more.
  // Added to them are the empty name, the row without a body and a name far longer than those in
  // the table.
  const char* refused[] = {"Add_counters", "add_counters ", " add_counters", "add_counter", "add_counters_", "ADD_COUNTERS",
                           "", "not_built_yet", "no_such_command_with_a_very_long_name_indeed"};
  for (const char* name : refused) {
    Dispatched d = run(call_with(name, "{}"));
    EXPECT_FALSE(d.handled) << '"' << name << '"';
    // Refusing also means staying silent: the responder must not be called, so that the caller can
    // send its own not-found reply without answering twice.
    EXPECT_TRUE(d.answers.empty()) << '"' << name << '"';
  }
  // An embedded NUL is part of the name, not its end.
  Dispatched nul = run(call_with(std::string("add_counters\0", 13), R"({"first":1,"second":1})"));
  // The length 13 counts the twelve characters of add_counters plus the NUL. Without it the string
  // would end at the NUL, the name would match the row and the call would be handled.
  EXPECT_FALSE(nul.handled);
  // The name is quoted unchanged, so its trailing blank and the one before "not found" give two
  // blanks in a row.
  EXPECT_EQ(commands::not_found_text("Is_online "), "Command Is_online  not found");
}

TEST(CommandDispatch, SyncBodiesAnswerOnTheCallingThreadBeforeDispatchReturns) {
  auto answers = std::make_shared<Answers>();
  bool handled = commands::dispatch(kTestIndex, call_with("add_counters", R"({"first":1,"second":1})"),
                                    Answers::responder(answers));
  EXPECT_TRUE(handled);
  // Checked without waiting on the promise, since any wait would hide an answer that came only
  // after dispatch had returned.
  ASSERT_EQ(answers->count(), 1u);
  EXPECT_EQ(answers->threads[0], std::this_thread::get_id());
}

// Uses a closed latch to freeze two task bodies midway. If dispatch ran a task body inline, the
// first call would never return, because the latch is opened further down on this same thread.
TEST(CommandDispatch, TaskBodiesRunOnTheRuntimeAfterDispatchReturnedAndSideBySide) {
  // A count of one is enough for both bodies: a latch at zero stays open and releases all its
  // waiters.
  std::latch release(1);
  g_release = &release;
  g_started = 0;
  auto first = std::make_shared<Answers>();
  auto second = std::make_shared<Answers>();
  auto first_done = first->first.get_future();
  auto second_done = second->first.get_future();

  EXPECT_TRUE(commands::dispatch(kTestIndex, call_with("gated_task", R"({"label":"one"})"), Answers::responder(first)));
  EXPECT_TRUE(commands::dispatch(kTestIndex, call_with("gated_task", R"({"label":"two"})"), Answers::responder(second)));
  // Both bodies are running at once, and neither has answered.
  for (int i = 0; i < 500 && g_started.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The loop above polls up to 500 times at 5 ms, about 2.5 seconds, and ends early at 2. Reaching
  // 2 with the latch still closed shows that the second body did not have to wait for the first to
  // finish.
  EXPECT_EQ(g_started.load(), 2);
  EXPECT_EQ(first->count() + second->count(), 0u);

  release.count_down();
  ASSERT_EQ(first_done.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second_done.wait_for(5s), std::future_status::ready);
  // Leaves time for a surplus answer to arrive before the counts are checked.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(first->count(), 1u);
  ASSERT_EQ(second->count(), 1u);
  EXPECT_EQ(first->texts[0], "ok \"one\"");
  EXPECT_EQ(second->texts[0], "ok \"two\"");
  EXPECT_NE(first->threads[0], std::this_thread::get_id());
  // The latch is a local of this test, so the global must not keep pointing at it after the
  // return.
  g_release = nullptr;
}

// Six different names of eight characters overfill one length bucket, and a single 42-character
// name exceeds the longest length held. The null bodies play no part: rows count towards the
// limits even when unbuilt. These indexes are built at run time, so the exception can be caught.
TEST(CommandDispatch, IndexRefusesATableThatDoesNotFitItsLengthBuckets) {
  const Row six_of_a_length[] = {{"aaaaaaaa", Mode::Sync, nullptr}, {"bbbbbbbb", Mode::Sync, nullptr},
                                 {"cccccccc", Mode::Sync, nullptr}, {"dddddddd", Mode::Sync, nullptr},
                                 {"eeeeeeee", Mode::Sync, nullptr}, {"ffffffff", Mode::Sync, nullptr}};
  EXPECT_THROW(CommandIndex{six_of_a_length}, std::length_error);
  const Row too_long[] = {{"a_command_name_longer_than_the_index_holds", Mode::Sync, nullptr}};
  EXPECT_THROW(CommandIndex{too_long}, std::length_error);
}

// ---------------------------------------------------------------------------
// The real table

TEST(CommandTable, ListsThe39CommandsWithTheirModes) {
  // The two sets share no name and hold 15 and 24 entries, 39 together. A command added to the
  // table or moved to another mode has to be changed here too.
  const std::set<std::string> sync = {"api_base",        "open_url",          "is_online",         "hide_window",
                                      "recent_audit",    "sync_activity",     "toggle_widget",     "open_dashboard",
                                      "set_tray_locale", "session_activity",  "is_tray_detached",  "export_audit_json",
                                      "set_tray_detached", "sync_online_silent", "notify_update_ready"};
  const std::set<std::string> task = {
      "sign_in_with_password", "sign_in_with_provider", "request_password_reset", "sign_out", "is_signed_in",
      "set_online", "set_manual_status", "force_presence_beat", "select_task", "import_and_select_task",
      "create_and_select_manual_task", "clear_task", "resume_task", "unpause_task", "search_tasks",
      "list_suggested_tasks", "list_assigned_tasks", "fetch_bootstrap", "current_status", "fetch_standup",
      "save_standup", "fetch_transition_config", "set_locale", "get_realtime_bootstrap"};
  const auto& index = commands::command_index();
  std::set<std::string> seen;
  for (const Row& row : index.rows()) {
    std::string name(row.name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    // Compares addresses, so the lookup must lead to this very row and not merely to one with an
    // equal name.
    EXPECT_EQ(index.find(row.name), &row) << name;
    if (row.mode == Mode::Sync) {
      EXPECT_TRUE(sync.contains(name)) << name << " should be a task command";
    } else {
      EXPECT_TRUE(task.contains(name)) << name << " should be a sync command";
    }
  }
  // The loop has shown that the names are distinct and belong to the sets above, so a count of 39
  // also proves that none of them is absent from the table.
  EXPECT_EQ(seen.size(), 39u);
}

// Gives each test its own headless app and app state, and runs calls through the dispatch overload
// that takes no index. home_ and api_url_ are constructed with the fixture, before SetUp creates
// the state. Being declared first, they are also destroyed after app_ and state_, so keep that
// order.
class RealCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<corvane::HeadlessApp>();
    auto state = corvane::app_state_new(app_, corvane::rt::Clock::real());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use state_
    // without checking it.
    ASSERT_TRUE(state) << state.error().debug();
    state_ = *state;
  }

  // Returns the answers as soon as dispatch does, with no wait, so it suits sync commands only; a
  // task command could still be running and give an empty list. "not handled" cannot be mistaken
  // for an answer, as those start with "ok " or "err ".
  std::vector<std::string> call(std::string name, std::string_view payload, bool raw = false) {
    Call c = call_with(std::move(name), payload, raw);
    c.state = state_;
    c.app = app_;
    auto answers = std::make_shared<Answers>();
    bool handled = commands::dispatch(c, Answers::responder(answers));
    if (!handled) return {"not handled"};
    std::lock_guard lock(answers->mu);
    return answers->texts;  // the registered rows here are all sync
  }

  corvane::testing::ScratchHome home_;
  // The trailing slash matters: api_base is expected to return the address exactly as set here.
  corvane::testing::EnvVar api_url_{"CORVANE_API_URL", "http://127.0.0.1:9/base/"};
  std::shared_ptr<corvane::HeadlessApp> app_;
  std::shared_ptr<corvane::AppState> state_;
};

// api_base is expected to ignore its payload, so an array, null and even a raw call succeed where
// an argument reader would report a missing key. Name matching stays exact, as with the test
// table.
TEST_F(RealCommands, ArgumentFreeCommandsAcceptAnyPayloadAndAnswerOnce) {
  const std::vector<std::string> base = {R"(ok "http://127.0.0.1:9/base/")"};
  EXPECT_EQ(call("api_base", "{}"), base);
  EXPECT_EQ(call("api_base", R"([1,2])"), base);
  EXPECT_EQ(call("api_base", "null"), base);
  EXPECT_EQ(call("api_base", R"({"ignored":true})", /*raw=*/true), base);
  EXPECT_EQ(call("Api_base", "{}"), std::vector<std::string>{"not handled"});
  EXPECT_EQ(call("api_base ", "{}"), std::vector<std::string>{"not handled"});
}

TEST_F(RealCommands, AuditCommandsAnswerTheNewestRowsFirst) {
  ASSERT_TRUE(state_->audit.record("first_kind"));
  ASSERT_TRUE(state_->audit.record("second_kind"));

  auto recent = call("recent_audit", "{}");
  ASSERT_EQ(recent.size(), 1u);
  ASSERT_TRUE(recent[0].starts_with("ok ")) << recent[0];
  // Drops the three characters of "ok " to leave the JSON.
  auto rows = json::parse(recent[0].substr(3));
  ASSERT_TRUE(rows && rows->is_array()) << recent[0];
  // Exactly the two rows recorded above, so creating the state must not add audit rows of its own.
  ASSERT_EQ(rows->items.size(), 2u);
  EXPECT_EQ(rows->items[0].find("event_type")->string, "second_kind");
  EXPECT_EQ(rows->items[1].find("event_type")->string, "first_kind");

  // The export is one JSON string holding the same rows, pretty-printed.
  auto exported = call("export_audit_json", "{}");
  ASSERT_EQ(exported.size(), 1u);
  ASSERT_TRUE(exported[0].starts_with("ok ")) << exported[0];
  auto text = json::parse(exported[0].substr(3));
  ASSERT_TRUE(text && text->is_string()) << exported[0];
  // A line break, two blanks and an opening brace mark an array element on its own indented line,
  // which compact output would not contain.
  EXPECT_NE(text->string.find("\n  {"), std::string::npos) << text->string;
  auto inner = json::parse(text->string);
  ASSERT_TRUE(inner);
  // The export is parsed twice, first to unwrap the string and then to read the rows inside it.
  // Writing both sides with the same writer removes the layout, so only the content is compared.
  EXPECT_EQ(json::write(*inner), json::write(*rows));
}

// ---------------------------------------------------------------------------
// Replies in call order

TEST(ReplyQueue, WritesRepliesInCallOrderAndNoticesAtOnce) {
  // Declared before the queue because the queue's writer holds a reference to it.
  std::vector<std::string> lines;
  corvane::tools::ReplyQueue q([&](std::string_view line) { lines.emplace_back(line); });

  // A slow task call, then a fast sync one: the fast answer waits its turn.
  std::latch release(1);
  g_release = &release;
  // The slot is reserved before dispatching, since the order of reservations, not of completions,
  // decides the order of the replies. The callback copies the slot but refers to q, so q must
  // still exist when the task answers.
  auto slow = q.reserve();
  ASSERT_TRUE(commands::dispatch(kTestIndex, call_with("gated_task", R"({"label":"slow"})"),
                                 [&q, slow](Answer a) { q.complete(slow, corvane::tools::reply_line(a)); }));
  auto fast = q.reserve();
  ASSERT_TRUE(commands::dispatch(kTestIndex, call_with("add_counters", R"({"first":1,"second":2})"),
                                 [&q, fast](Answer a) { q.complete(fast, corvane::tools::reply_line(a)); }));
  // Stands for a call that no row handled: its error reply takes a slot like any other and has to
  // wait its turn.
  auto failing = q.reserve();
  q.complete(failing, corvane::tools::reply_line(Answer(std::unexpected(corvane::Error("Command \"x\" not found")))));
  q.notice(R"({"event":"cv:online-changed","payload":{"online":true}})");
  // At this point fast and failing are complete but held behind slow, whose body still waits on
  // the latch. Only the notice, which uses no slot, has been written.
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"cv:online-changed","payload":{"online":true}})"});

  // A second completion of a slot is ignored; a slot never handed out too.
  q.complete(fast, "{\"ok\":\"again\"}");
  // Three slots have been reserved so far, and this is none of them. Neither "again" nor "stray"
  // may show up in the final list.
  q.complete(99, "{\"ok\":\"stray\"}");

  release.count_down();
  // Returns once the reserved slots have been answered and written, so lines can be read in full
  // afterwards.
  q.wait_all();
  // Opening the latch completes slow, which frees the held replies in order: "slow", then 3 from 1
  // + 2, then the error with its quotes escaped for JSON. The notice stays first because it was
  // written earlier.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"cv:online-changed","payload":{"online":true}})",
                                             R"({"ok":"slow"})", R"({"ok":3})",
                                             R"({"err":"Command \"x\" not found"})"}));
  g_release = nullptr;
}
