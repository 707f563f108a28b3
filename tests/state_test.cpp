/*
 * Exercises the agent's settings, start-up state and environment overrides, from the parse and
 * serialize functions on plain strings up to an AppState built over a scratch home folder. The
 * StateTest fixture calls app_state_new with a headless app and a manual clock, then compares what
 * the setters return with the bytes, inodes and modes found on disk. Files and variables a test
 * depends on must be in place before the state is made, because the start reads them. Many tests
 * are tables run in one loop with SCOPED_TRACE naming the row, so a new rule often needs only a
 * new row.
 */
#include "state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/headless/headless.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::LogCapture;
using testing::ScratchHome;
using testing::StrayFolders;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
// an exception, so comparing it with non-empty text still fails the test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders first, so a test can plant a file before the agent has ever started.
// The temporary stream closes at the end of the statement, so the bytes are on disk when this
// returns.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Settings are written by renaming a new file over the old one, so an unchanged inode shows that
// no write took place. If stat fails, the test is marked failed and the zeroed struct gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Arguments follow the order of the keys in the file: team, label, widget, tray, online, locale.
// The three booleans stand side by side and the compiler will not notice a swap; {} for a text
// means null.
PersistedConfig config(std::optional<std::string> team, std::optional<std::string> label, bool widget, bool tray,
                       bool online, std::optional<std::string> locale) {
  return PersistedConfig{std::move(team), std::move(label), widget, tray, online, std::move(locale)};
}

// Online is true here, the other two booleans are false and the texts are null, as the first row
// of WritesTheExactBytes pins down.
const PersistedConfig kDefaults{};

// ---------------------------------------------------------------------------
// Reading state.json

TEST(PersistedReader, AcceptsAndRefusesByTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<PersistedConfig> expected;  // none: an error
  };
  // Objects may leave out keys, but arrays go by position and need at least two elements.
  // ["t",null] gives the team and the label, and the missing tail keeps its defaults, so online
  // stays true. One element or seven are refused. A repeated known key is an error, while a
  // repeated unknown key is ignored like any other unknown one.
  const Case cases[] = {
      {"empty object is the defaults", "{}", kDefaults},
      {"every key", R"({"team_id":"t1","device_label":"mac","widget_visible":true,"tray_detached":true,"online":false,"locale":"pt-BR"})",
       config("t1", "mac", true, true, false, "pt-BR")},
      {"keys in any order", R"({"locale":"en","online":false,"team_id":"t"})", config("t", {}, false, false, false, "en")},
      {"null for the texts", R"({"team_id":null,"device_label":null,"locale":null})", kDefaults},
      {"unknown key of any value ignored", R"({"extra":[1,{"x":null}],"online":false})",
       config({}, {}, false, false, false, {})},
      {"duplicate key", R"({"online":true,"online":false})", std::nullopt},
      {"duplicate unknown key is still ignored", R"({"x":1,"x":2})", kDefaults},
      {"null for a boolean", R"({"online":null})", std::nullopt},
      {"text for a boolean", R"({"widget_visible":"true"})", std::nullopt},
      {"number for a text", R"({"team_id":5})", std::nullopt},
      {"text after the closing brace", R"({"team_id":"t"} x)", std::nullopt},
      {"second value after the first", "{}{}", std::nullopt},
      {"blanks after the closing brace", "{\"team_id\":\"t\"} \r\n\t ", config("t", {}, false, false, true, {})},
      {"array of two", R"(["t",null])", config("t", {}, false, false, true, {})},
      {"array of three", R"([null,"mac",true])", config({}, "mac", true, false, true, {})},
      {"array of six", R"(["t","mac",true,true,false,"pt-BR"])", config("t", "mac", true, true, false, "pt-BR")},
      {"array of one", R"(["t"])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array of seven", R"(["t","mac",true,true,false,"pt-BR",1])", std::nullopt},
      {"array with null for a boolean", R"([null,null,null])", std::nullopt},
      {"a bare string", R"("state")", std::nullopt},
      {"null", "null", std::nullopt},
      {"nothing", "", std::nullopt},
      {"cut short", R"({"team_id":"t")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_persisted(c.text);
    if (c.expected) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result. ASSERT rather than EXPECT keeps the next line from dereferencing an
      // error.
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// A missing file is a normal first start, not a failure. The argument is the folder, to which the
// loader adds the file name, and reading must not create that folder.
TEST(PersistedReader, FolderWithoutTheFileGivesTheDefaultsAndCreatesNothing) {
  ScratchHome home;
  auto got = load_persisted(home.root / "missing");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kDefaults);
  EXPECT_FALSE(fs::exists(home.root / "missing"));
}

// An absent file and an unreadable one must stay distinct in the free function: the first gives
// the defaults, the second an error that the caller can log.
TEST(PersistedReader, AFileThatCannotBeReadIsAnError) {
  ScratchHome home;
  fs::create_directories(home.root / "state.json");  // metadata fine, read fails
  EXPECT_FALSE(load_persisted(home.root).has_value());
}

// ---------------------------------------------------------------------------
// Writing state.json

TEST(PersistedWriter, WritesTheExactBytes) {
  struct Case {
    PersistedConfig config;
    std::string bytes;
  };
  const Case cases[] = {
      {kDefaults,
       "{\n"
       "  \"team_id\": null,\n"
       "  \"device_label\": null,\n"
       "  \"widget_visible\": false,\n"
       "  \"tray_detached\": false,\n"
       "  \"online\": true,\n"
       "  \"locale\": null\n"
       "}"},
      {config("team-1", "Jo\xc3\xa3o's \"Mac\"\\", true, true, false, ""),
       "{\n"
       "  \"team_id\": \"team-1\",\n"
       "  \"device_label\": \"Jo\xc3\xa3o's \\\"Mac\\\"\\\\\",\n"
       "  \"widget_visible\": true,\n"
       "  \"tray_detached\": true,\n"
       "  \"online\": false,\n"
       "  \"locale\": \"\"\n"
       "}"},
      {config("a/b", {}, false, false, true, "tab\there\nline\x01"),
       "{\n"
       "  \"team_id\": \"a/b\",\n"
       "  \"device_label\": null,\n"
       "  \"widget_visible\": false,\n"
       "  \"tray_detached\": false,\n"
       "  \"online\": true,\n"
       "  \"locale\": \"tab\\there\\nline\\u0001\"\n"
       "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_persisted(c.config), c.bytes);
    // Parsing the expected bytes, not the serializer's output, ties reader and writer to the same
    // text even when one of them changes.
    auto back = parse_persisted(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, c.config);
  }
}

// ---------------------------------------------------------------------------
// AppState over a scratch home

struct StateTest : ::testing::Test {
  // Built before and destroyed after the members below it. app_state_new is not given this folder;
  // it resolves the same path from the environment, which the fresh start test checks.
  ScratchHome home;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::shared_ptr<rt::Clock> clock = rt::Clock::manual();

  fs::path state_file() const { return home.data_dir() / "state.json"; }

  // Returns null after recording the failure, so each caller needs ASSERT_TRUE on the result
  // before using it. Tests that expect the start to fail call app_state_new directly, since this
  // helper would count that as a failure.
  std::shared_ptr<AppState> make_state() {
    auto state = app_state_new(app, clock);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().debug());
    return state ? *state : nullptr;
  }

  // Sorted because directory_iterator gives no fixed order. Comparing the whole listing also
  // catches temporary files a write might leave behind. It throws if the folder does not exist.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.data_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StateTest, FreshStartIsOnlineWithoutTeamAndWritesNoSettings) {
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, home.data_dir());
  EXPECT_EQ(state->clock, clock);
  {
    // The guard holds the device lock until the block closes, so it is released before the other
    // guarded values are locked below.
    auto device = state->device.lock();
    EXPECT_TRUE(device->online);
    EXPECT_TRUE(device->connected);
    EXPECT_FALSE(device->team_id);
    EXPECT_FALSE(device->manual_status);
    EXPECT_FALSE(device->away_reason);
    EXPECT_FALSE(device->last_online_toggle);
  }
  auto activity = state->activity.lock();
  // One sum covers the six counters; a failure says that some counter is not zero, but not which.
  EXPECT_EQ(activity->active_seconds + activity->idle_seconds + activity->today_active_seconds +
                activity->today_idle_seconds + activity->task_active_seconds + activity->task_idle_seconds,
            0u);
  EXPECT_FALSE(activity->task_present);
  EXPECT_FALSE(state->token_cache.lock()->cached_token);
  EXPECT_FALSE(state->realtime_cache.lock()->valid_until);
  // The start creates the audit log but no settings file. That file appears only with the first
  // real change, so its absence means nothing was ever stored.
  EXPECT_TRUE(fs::exists(home.data_dir() / "audit.sqlite"));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(StateTest, StartTakesTeamAndOnlineFromTheSettings) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> team;
    bool online;
  };
  // Reading is all or nothing: in the second row the team t1 is well formed, yet the null for
  // online discards the whole file, leaving no team and online true.
  const Case cases[] = {
      {"stored team and offline", R"({"team_id":"t1","online":false,"locale":"pt-BR"})", "t1", false},
      {"online null counts as unreadable", R"({"team_id":"t1","online":null})", std::nullopt, true},
      {"online twice counts as unreadable", R"({"team_id":"t1","online":false,"online":false})", std::nullopt, true},
      {"text after the brace counts as unreadable", R"({"team_id":"t1","online":false}!)", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to be there before make_state, because team and online are copied into the
    // device state at the start.
    write_file(state_file(), c.file);
    auto state = make_state();
    ASSERT_TRUE(state);
    auto device = state->device.lock();
    EXPECT_EQ(device->team_id, c.team);
    EXPECT_EQ(device->online, c.online);
  }
}

// Each setter loads the settings, compares its own value and writes only on a difference. A call
// that changes nothing still returns success.
TEST_F(StateTest, SettersWriteOnlyWhenTheValueChanges) {
  using Setter = std::function<Result<void>(AppState&)>;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    Setter set;
    std::optional<PersistedConfig> after;  // none: nothing written
  };
  // Differs from the defaults in the team, label, online and locale, so a row can tell a key that
  // was kept from one that was reset.
  const std::string offline = serialize_persisted(config("t", "mac", false, false, false, "pt-BR"));
  // The comparison is with the loaded value, and no file loads as the defaults. So online true
  // without a file writes nothing, while an empty locale differs from null and creates the file.
  const Case cases[] = {
      {"online true, no file", {}, [](AppState& s) { return s.set_online_persisted(true); }, {}},
      {"online false, no file", {}, [](AppState& s) { return s.set_online_persisted(false); },
       config({}, {}, false, false, false, {})},
      {"tray false, no file", {}, [](AppState& s) { return s.set_tray_detached(false); }, {}},
      {"tray true, no file", {}, [](AppState& s) { return s.set_tray_detached(true); },
       config({}, {}, false, true, true, {})},
      {"widget false, no file", {}, [](AppState& s) { return s.set_widget_visible(false); }, {}},
      {"widget true, no file", {}, [](AppState& s) { return s.set_widget_visible(true); },
       config({}, {}, true, false, true, {})},
      {"empty locale, no file", {}, [](AppState& s) { return s.set_locale_persisted(""); },
       config({}, {}, false, false, true, "")},
      {"same locale", offline, [](AppState& s) { return s.set_locale_persisted("pt-BR"); }, {}},
      {"locale differing by a blank is stored untrimmed", offline,
       [](AppState& s) { return s.set_locale_persisted(" pt-BR"); }, config("t", "mac", false, false, false, " pt-BR")},
      {"same online", offline, [](AppState& s) { return s.set_online_persisted(false); }, {}},
      {"other keys kept", offline, [](AppState& s) { return s.set_widget_visible(true); },
       config("t", "mac", true, false, false, "pt-BR")},
      {"extra key dropped at the next write", R"({"team_id":"t","extra":1})",
       [](AppState& s) { return s.set_tray_detached(true); }, config("t", {}, false, true, true, {})},
      // An unreadable file counts as the defaults: equal to them, nothing is
      // written; different, the defaults plus the change replace it.
      {"unreadable file, default value", R"({"team_id":"t","online":null})",
       [](AppState& s) { return s.set_online_persisted(true); }, {}},
      {"unreadable file, new value", R"({"team_id":"t","online":null})",
       [](AppState& s) { return s.set_online_persisted(false); }, config({}, {}, false, false, false, {})},
  };
  // One state serves all rows while the file is swapped beneath it, so the rows pass only if
  // setters read the disk on each call and do not trust a copy in memory.
  auto state = make_state();
  ASSERT_TRUE(state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. Removing a file that does not exist is no error here,
    // which the first row relies on.
    fs::remove(state_file());
    if (c.before) write_file(state_file(), *c.before);
    std::optional<ino_t> inode;
    // Taken after the file is planted and before the setter runs, so a later difference can only
    // come from the setter.
    if (c.before) inode = inode_of(state_file());

    auto r = c.set(*state);
    ASSERT_TRUE(r.has_value()) << r.error().debug();

    if (!c.after) {
      // No write: still absent, or the very same file with the same bytes.
      if (!c.before) {
        EXPECT_FALSE(fs::exists(state_file()));
      } else {
        // Equal bytes alone would not reveal a rewrite with the same content; the inode does.
        EXPECT_EQ(inode_of(state_file()), *inode);
        EXPECT_EQ(read_file(state_file()), *c.before);
      }
    } else {
      EXPECT_EQ(read_file(state_file()), serialize_persisted(*c.after));
    }
  }
}

TEST_F(StateTest, SameLocaleTwiceWritesOnce) {
  auto state = make_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->set_locale_persisted("pt-BR").has_value());
  // Here the first setter makes the file itself, so the second call is compared with a file in the
  // agent's own format, not with one planted by the test.
  ino_t first = inode_of(state_file());
  ASSERT_TRUE(state->set_locale_persisted("pt-BR").has_value());
  EXPECT_EQ(inode_of(state_file()), first);
  EXPECT_EQ(state->load_persisted().locale, "pt-BR");
}

TEST_F(StateTest, SaveLoadClearRoundTrip) {
  auto state = make_state();
  ASSERT_TRUE(state);
  // Clearing is idempotent: deleting an absent file counts as success.
  EXPECT_TRUE(state->clear_persisted().has_value());  // nothing to delete

  PersistedConfig stored = config("t9", "Linux agent", true, false, false, "en");
  ASSERT_TRUE(state->save_persisted(stored).has_value());
  EXPECT_EQ(read_file(state_file()), serialize_persisted(stored));
  EXPECT_EQ(state->load_persisted(), stored);

  // The callback edits the settings as loaded, and the result is written back. Keys it does not
  // touch survive, here the visible widget, the offline flag and the locale en.
  ASSERT_TRUE(state->update_persisted([](PersistedConfig& c) {
                 c.team_id = "t10";
                 c.device_label = "other";
               }).has_value());
  EXPECT_EQ(state->load_persisted(), config("t10", "other", true, false, false, "en"));

  ASSERT_TRUE(state->clear_persisted().has_value());
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(state->load_persisted(), kDefaults);
}

// The member returns plain settings rather than a Result, so its callers cannot tell a broken file
// from an absent one.
TEST_F(StateTest, UnreadableFileLoadsAsTheDefaults) {
  auto state = make_state();
  ASSERT_TRUE(state);
  write_file(state_file(), "{not json");
  EXPECT_EQ(state->load_persisted(), kDefaults);
}

TEST_F(StateTest, WriteAndDeleteFailuresAreReturnedAndLeaveNoTemporaryFile) {
  auto state = make_state();
  ASSERT_TRUE(state);
  // A folder in the file's place: the rename over it and the delete both fail.
  fs::create_directories(state_file() / "inside");
  // The nested folder keeps the directory from being empty, so a delete that accepts empty
  // directories fails as well.
  EXPECT_FALSE(state->save_persisted(kDefaults).has_value());
  // The value must be true to reach the disk: the folder reads as the defaults, so false would
  // equal them and return success without a write.
  EXPECT_FALSE(state->set_tray_detached(true).has_value());
  EXPECT_FALSE(state->clear_persisted().has_value());
  // A temporary file left by either failed write would show up as a third entry.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"audit.sqlite", "state.json"}));
}

TEST_F(StateTest, RepeatedWritesLeaveOnlyTheSettingsFile) {
  auto state = make_state();
  ASSERT_TRUE(state);
  // The values alternate from true at 0 to false at 19, and the default is false, so each of the
  // 20 calls is a change and really writes.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(state->set_tray_detached(i % 2 == 0).has_value());
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"audit.sqlite", "state.json"}));
  EXPECT_FALSE(state->load_persisted().tray_detached);
}

// Each setter re-reads before it writes; without one lock around that, two
// setters racing on different keys write back each other's stale copy.
TEST_F(StateTest, ConcurrentSettersLoseNoUpdate) {
  auto state = make_state();
  ASSERT_TRUE(state);
  // Each thread sets one of four different keys, so whatever order they run in, this is the only
  // correct end state. A lost update shows as a key still at its starting value.
  const PersistedConfig all_set = config("t", {}, true, true, false, "pt-BR");
  // A race may not show in a single round, so the same start is repeated.
  for (int round = 0; round < 30; ++round) {
    // Puts the four keys back to the opposite values; otherwise the setters would find nothing to
    // change from the second round on and would not write.
    ASSERT_TRUE(state->save_persisted(config("t", {}, false, false, true, {})).has_value());
    // Holds the four threads until all have arrived, so the setters overlap instead of running in
    // the order of creation.
    std::barrier start(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { start.arrive_and_wait(); EXPECT_TRUE(state->set_tray_detached(true).has_value()); });
    threads.emplace_back([&] { start.arrive_and_wait(); EXPECT_TRUE(state->set_widget_visible(true).has_value()); });
    threads.emplace_back([&] { start.arrive_and_wait(); EXPECT_TRUE(state->set_online_persisted(false).has_value()); });
    threads.emplace_back([&] { start.arrive_and_wait(); EXPECT_TRUE(state->set_locale_persisted("pt-BR").has_value()); });
    // The threads use the barrier and the state by reference, so they must end before the round's
    // locals go and before the file is read.
    for (auto& t : threads) t.join();
    ASSERT_EQ(state->load_persisted(), all_set) << "round " << round;
  }
}

TEST_F(StateTest, StartFailsWhenTheDataFolderCannotBeCreated) {
  write_file(home.root / "blocker", "a file");
  // The variable is an absolute path and so is used, but it names a plain file, and no folder can
  // be created beneath a file.
  EnvVar xdg("XDG_DATA_HOME", (home.root / "blocker").c_str());
  EXPECT_FALSE(app_state_new(app, clock).has_value());
}

// A damaged log is replaced at start; one that cannot be opened at all (a
// folder in its place) stops the start with an error naming the file.
TEST_F(StateTest, StartFailsWhenTheAuditLogCannotBeOpened) {
  fs::create_directories(home.data_dir() / "audit.sqlite");
  auto state = app_state_new(app, clock);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().chain_contains("open audit log " + (home.data_dir() / "audit.sqlite").string()))
      << state.error().debug();
}

TEST_F(StateTest, StartReplacesAnUnreadableAuditLog) {
  // An SQLite database begins with a fixed header, so a page of x cannot pass for one.
  write_file(home.data_dir() / "audit.sqlite", std::string(4096, 'x'));
  auto state = app_state_new(app, clock);
  ASSERT_TRUE(state.has_value()) << state.error().debug();
  // A successful record shows that the replacement is a working log with its tables, not just a
  // file that opens.
  EXPECT_TRUE((*state)->audit.record("x").has_value());
}

// ---------------------------------------------------------------------------
// Without a usable HOME

// The data folder never falls back to the working folder or the temporary
// one, where the session would part from its settings: without an absolute
// XDG_DATA_HOME, a HOME that is unset, empty, relative or not UTF-8 stops the
// start with an error that says so, and nothing is made anywhere.
TEST_F(StateTest, WithoutAUsableHomeTheStartFailsAndMakesNothing) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string_view why;
  };
  // Each row gives the reason expected after the common prefix. The last one is absolute, so only
  // its 0xff byte, which never occurs in UTF-8, can make it fail.
  const Case cases[] = {
      {nullptr, "HOME is not set"},
      {"", "HOME is empty"},
      {"relative/home", "HOME is not an absolute path"},
      {"/home/\xff", "HOME is not valid UTF-8"},
  };
  // Set up before the first start, so that the check after the loop covers all four attempts.
  StrayFolders stray(home.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "<unset>");
    EnvVar unusable("HOME", c.home);
    auto state = app_state_new(app, clock);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().display(), "could not resolve a local data directory: " + std::string(c.why));
  }
  EXPECT_TRUE(stray.untouched());
  EXPECT_FALSE(fs::exists(home.data_dir()));
}

// lstat reports on a link itself, not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so comparing with 0600 also shows those are clear.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Environment

TEST(Environment, UnsetEmptyOrNonUtf8GiveTheBuiltInValueOtherwiseUnchanged) {
  struct Resolver {
    const char* variable;
    std::string (*resolve)();
    std::string_view fallback;
  };
  const Resolver resolvers[] = {
      {"CORVANE_API_URL", resolve_api_base, kDefaultApiBase},
      {"CORVANE_SUPABASE_URL", resolve_supabase_url, kDefaultSupabaseUrl},
      {"CORVANE_SUPABASE_ANON_KEY", resolve_supabase_anon_key, kDefaultSupabaseAnonKey},
  };
  struct Case {
    const char* value;  // nullptr: unset
    bool use_value;
  };
  // Blanks count as a value: nothing is trimmed, so two spaces are returned as two spaces. Only
  // unset, empty and text that is not UTF-8 fall back.
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"\xff\xfe", false},
      {"http://127.0.0.1:8080/", true}, {"  ", true}, {" padded ", true},
  };
  for (const Resolver& r : resolvers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.variable) + "=" + (c.value ? c.value : "<unset>"));
      EnvVar var(r.variable, c.value);
      // The string is built from the value only when it is to be used, so the null of the unset
      // row never reaches the std::string constructor.
      EXPECT_EQ(r.resolve(), c.use_value ? std::string(c.value) : std::string(r.fallback));
    }
  }
}

// Pins length and form without repeating the values, so a truncated or mistyped constant fails
// here.
TEST(Environment, BuiltInValuesHaveTheirDeploymentShape) {
  EXPECT_EQ(kDefaultApiBase.size(), 26u);
  EXPECT_TRUE(kDefaultApiBase.starts_with("https://"));
  EXPECT_EQ(kDefaultSupabaseUrl.size(), 40u);
  EXPECT_TRUE(kDefaultSupabaseUrl.starts_with("https://"));
  EXPECT_EQ(kDefaultSupabaseAnonKey.size(), 208u);
  EXPECT_EQ(std::count(kDefaultSupabaseAnonKey.begin(), kDefaultSupabaseAnonKey.end(), '.'), 2);
  // npos means that no character lies outside the set, so a stray blank, line break or padding
  // sign in the key would be caught.
  EXPECT_EQ(kDefaultSupabaseAnonKey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string_view::npos);
}

TEST_F(StateTest, ApiBaseAnswersTheBaseResolvedAtStart) {
  // Declared outside the block so the state outlives the variable it was started with.
  std::shared_ptr<AppState> state;
  {
    EnvVar api("CORVANE_API_URL", "http://127.0.0.1:9/with-slash/");
    state = make_state();
  }
  ASSERT_TRUE(state);
  EnvVar later("CORVANE_API_URL", "http://changed.example");
  // The base is fixed at the start, trailing slash included, while resolve_api_base reads the
  // variable again on each call. Code that talks to the backend for a state should therefore ask
  // api_base.
  EXPECT_EQ(api_base(*state), "http://127.0.0.1:9/with-slash/");
  EXPECT_EQ(resolve_api_base(), "http://changed.example");
}

TEST_F(StateTest, EmptyApiUrlGivesTheBuiltInOrigin) {
  EnvVar api("CORVANE_API_URL", "");
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(api_base(*state), kDefaultApiBase);
}

// ---------------------------------------------------------------------------
// Guarded values

TEST(Guarded, TryLockFailsWhileHeldAndWithReachesTheValue) {
  Guarded<AccessTokenCache, rt::AsyncMutex> cache;
  {
    auto held = cache.lock();
    held->cached_token = "tok";
    // Starts as true so that the check fails unless the thread really stored false. The attempt is
    // made from another thread, and join orders its write before the read.
    bool acquired = true;
    std::thread([&] { acquired = cache.try_lock().has_value(); }).join();
    EXPECT_FALSE(acquired);
  }
  auto again = cache.try_lock();
  ASSERT_TRUE(again.has_value());
  // Two dereferences: the optional first, then the guard inside it.
  EXPECT_EQ((**again).cached_token, "tok");
  // Gives the lock back before with() needs it; the guard would otherwise stay alive to the end of
  // the test.
  again.reset();
  EXPECT_EQ(cache.with([](AccessTokenCache& c) { return *c.cached_token; }), "tok");
}

// ---------------------------------------------------------------------------
// Files on disk, as a hostile or unlucky user leaves them

// Settings are owner-only from the first byte, whatever the file-creation
// mask, and so is the data folder we create.
TEST_F(StateTest, SettingsAndTheirFolderAreOwnerOnly) {
  struct Case {
    const char* name;
    mode_t mask;
    bool file_before;
  };
  // With mask 0 the requested mode reaches the disk unfiltered, so a file created with 0666 would
  // show up as such. The last row checks that an old 0777 file does not pass its mode on to the
  // new one.
  const Case cases[] = {{"usual mask, new file", 022, false},
                        {"open mask, new file", 0, false},
                        {"open mask, a world-readable file before", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.data_dir());
    // The mask belongs to the whole process, so the old one is put back once the writes are done.
    mode_t old = ::umask(c.mask);
    if (c.file_before) {
      write_file(state_file(), "{}");
      fs::permissions(state_file(), fs::perms::all);
    }
    auto state = make_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->set_widget_visible(true));
    ::umask(old);
    EXPECT_EQ(mode_of(state_file()), 0600u);
    // With a file planted first, write_file made the folder, so its mode says nothing about the
    // agent.
    if (!c.file_before) {
      EXPECT_EQ(mode_of(home.data_dir()), 0700u);
    }
  }
}

// What stands at state.json never hangs or bloats the agent: a FIFO, a link
// to a device, a huge file or a folder read as the defaults at once. Each
// signs the user out, so the start says so once, with the path and the reason.
TEST_F(StateTest, OddFilesAsSettingsNeverBlockAndReadAsDefaults) {
  constexpr const char* kUnreadable = "settings file unreadable, using defaults";
  constexpr const char* kUnopened = "settings file could not be opened, using defaults";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool set_aside;  // kept as state.json.corrupt at the first change
    const char* warning;
    const char* reason;
  };
  // Opening a FIFO to read can wait forever for a writer, and /dev/zero never ends, so both must
  // be refused before any read. Only files that were opened and then rejected for their content
  // are set aside; the others are just replaced at the first change.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false, kUnopened,
       "it is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false, kUnopened,
       "it is a symbolic link"},
      {"a link to nowhere", [](const fs::path& f) { fs::create_symlink(f.string() + ".gone", f); }, false,
       kUnopened, "it is a symbolic link"},
      {"a denied open",
       [](const fs::path& f) {
         write_file(f, R"({"team_id":"t"})");
         fs::permissions(f, fs::perms::none);
       },
       false, kUnopened, "Permission denied"},
      {"300 KB of blanks", [](const fs::path& f) { write_file(f, std::string(300'000, ' ')); }, true, kUnreadable,
       "larger than"},
      {"garbage", [](const fs::path& f) { write_file(f, "\x01garbage"); }, true, kUnreadable, ""},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, true, kUnreadable, ""},
      {"cut", [](const fs::path& f) { write_file(f, R"({"team_id":"t","onl)"); }, true, kUnreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not hold root back.
    if (std::string_view(c.name) == "a denied open" && ::geteuid() == 0) continue;
    fs::remove_all(home.data_dir());
    fs::create_directories(home.data_dir());
    c.make(state_file());
    // Read only for rows that are set aside: reading the FIFO or the endless device here would
    // hang the test itself.
    std::string before = c.set_aside ? read_file(state_file()) : "";
    std::vector<LogCapture::Event> warnings;
    {
      LogCapture log("warn");
      auto state = make_state();
      ASSERT_TRUE(state);
      // Collected before the load and the setter below, so the single warning expected comes from
      // the start alone.
      for (const auto& e : log.events())
        if (e.target == "state") warnings.push_back(e);
      EXPECT_EQ(state->load_persisted(), kDefaults);
      // The value differs from the default, so this forces a write over the odd file; reading true
      // back shows a normal file has taken its place.
      ASSERT_TRUE(state->set_widget_visible(true));
      EXPECT_TRUE(state->load_persisted().widget_visible);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, c.warning);
    std::map<std::string, std::string> fields;
    for (const auto& f : warnings[0].fields) fields[f.name] = f.value;
    EXPECT_EQ(fields["path"], state_file().string());
    // An empty reason is found at position 0 of any text, so the rows that give none accept
    // whatever the parser says.
    EXPECT_NE(fields["e"].find(c.reason), std::string::npos) << fields["e"];
    fs::path aside = home.data_dir() / "state.json.corrupt";
    EXPECT_EQ(fs::exists(aside), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(read_file(aside), before);
    }
  }
}

// Settings the reader would refuse (a team id of tens of kilobytes from the
// backend) are never written: the file keeps what it held.
TEST_F(StateTest, SettingsTooLargeToReadBackAreRefusedAndTheFileStays) {
  auto state = make_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->update_persisted([](PersistedConfig& c) { c.team_id = "team-1"; }));
  const std::string before = read_file(state_file());
  // At 70,000 characters the value alone exceeds the limit of 65,536 bytes, before the keys and
  // braces are added.
  const std::string huge(70'000, 't');
  using Write = std::function<Result<void>(AppState&)>;
  // Each way of writing is tried, since a limit checked in only one of them would let the others
  // store a file the next start refuses.
  const std::pair<const char*, Write> writes[] = {
      {"update", [&](AppState& s) { return s.update_persisted([&](PersistedConfig& c) { c.team_id = huge; }); }},
      {"save", [&](AppState& s) { return s.save_persisted(config(huge, {}, false, false, true, {})); }},
      {"locale", [&](AppState& s) { return s.set_locale_persisted(huge); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    auto r = write(*state);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("the settings are larger than 65536 bytes"), std::string::npos)
        << r.error().display();
    EXPECT_EQ(read_file(state_file()), before);
    // The refusal must not leave a half-written temporary file either.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"audit.sqlite", "state.json"}));
  }
}

// A kill mid-write leaves a temporary file; the next start removes ours, and
// nothing else.
TEST_F(StateTest, StartRemovesTemporaryFilesOfDeadWriters) {
  fs::create_directories(home.data_dir());
  const std::string dead = "4000000";  // above any pid_max
  // The test's own process is certainly running, so a file bearing its id must count as in use.
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A settings leftover is removed only if its name ends in a process id and a counter, and that
  // process is gone. 4000000.17 fits; x.1 has no numeric id and a bare 4000000 has no counter, so
  // both stay. The token's temporary name carries no id and is removed regardless.
  const std::vector<Case> cases = {
      {"state.json.tmp." + dead + ".0", true},
      {"state.json.tmp." + dead + ".17", true},
      {"refresh-token.tmp", true},
      {"state.json.tmp." + live + ".3", false},  // a writer that still runs
      {"state.json.tmp.x.1", false},
      {"state.json.tmp." + dead, false},
      {"notes.txt", false},
      {"state.json.corrupt", false},
  };
  for (const auto& c : cases) write_file(home.data_dir() / c.name, "x");
  // The name has a dead id and a counter, but it is a directory, and the clean-up must leave it
  // standing.
  fs::create_directories(home.data_dir() / ("folder.tmp." + dead + ".1"));
  auto state = make_state();
  ASSERT_TRUE(state);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(home.data_dir() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(home.data_dir() / ("folder.tmp." + dead + ".1")));
}

}  // namespace
}  // namespace corvane
