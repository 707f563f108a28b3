#include "audit.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A second connection to the same file, for what the agent never does itself:
// seeding rows with chosen times, bulk inserts, odd stored values, locks.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  }
  ~RawDb() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out.emplace_back(t ? t : "<null>");
    }
    sqlite3_finalize(s);
    return out;
  }
  // Rows of (kind, created_at) in one transaction.
  void seed(const std::vector<std::pair<std::string, std::string>>& rows) {
    exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(event_type, created_at) VALUES(?1, ?2)", -1, &s, nullptr);
    for (const auto& [kind, at] : rows) {
      sqlite3_bind_text(s, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, at.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    exec("COMMIT");
  }
};

struct AuditTest : ::testing::Test {
  testing::ScratchHome home;
  fs::path path = home.root / "data" / "nested" / "audit.sqlite";

  AuditLog open_log() {
    auto log = AuditLog::open(path);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().debug());
    return log ? *log : AuditLog{};
  }
};

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(AuditTest, OpeningAFreshFolderCreatesTheSchemaOwnerOnly) {
  auto log = open_log();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(file_mode(path), 0600u);

  RawDb raw(path);
  // SQLite keeps the creating statement's text, minus "IF NOT EXISTS".
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE type='table' AND name='events'"),
            std::vector<std::string>{"CREATE TABLE events (\n"
                                     "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                     "                event_type TEXT NOT NULL,\n"
                                     "                created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
                                     "            )"});
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master WHERE type='index' AND name='events_at_idx'"),
            std::vector<std::string>{"CREATE INDEX events_at_idx ON events(created_at)"});
}

TEST_F(AuditTest, FileIsNeverReadableByOthers) {
  struct Case {
    const char* name;
    bool preexisting;  // a file left world-readable by an older build
    mode_t umask_value;
  };
  const Case cases[] = {
      {"fresh file, permissive umask", false, 0000},
      {"fresh file, usual umask", false, 0022},
      {"existing 0644 file", true, 0022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    if (c.preexisting) {
      fs::create_directories(path.parent_path());
      { std::ofstream(path).flush(); }
      fs::permissions(path, fs::perms(0644));
    }
    mode_t old = ::umask(c.umask_value);
    auto log = AuditLog::open(path);
    ::umask(old);
    ASSERT_TRUE(log.has_value()) << log.error().debug();
    EXPECT_EQ(file_mode(path), 0600u);
    ASSERT_TRUE(log->record("x").has_value());
  }
}

TEST_F(AuditTest, ReopeningKeepsRowsAndIdsAreNotReused) {
  {
    auto log = open_log();
    ASSERT_TRUE(log.record("first").has_value());
    ASSERT_TRUE(log.record("second").has_value());
  }
  auto log = open_log();
  ASSERT_TRUE(log.record("third").has_value());
  auto rows = log.recent(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].event_type, "third");
  EXPECT_EQ((*rows)[2].event_type, "first");
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(AuditTest, RecordStampsTheCurrentUtcSecondAndStoresTheKindUnchanged) {
  auto log = open_log();
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(log.record("").has_value());
  ASSERT_TRUE(log.record("keychain_write_fail: \"quoted\" ção").has_value());
  std::time_t after = std::time(nullptr);

  auto rows = log.recent(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].event_type, "keychain_write_fail: \"quoted\" ção");
  EXPECT_EQ((*rows)[1].event_type, "");
  for (const AuditRow& row : *rows) {
    ASSERT_TRUE(std::regex_match(row.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << row.created_at;
    std::tm tm{};
    ASSERT_NE(strptime(row.created_at.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    std::time_t at = timegm(&tm);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }
}

TEST_F(AuditTest, RecentAuditAnswersTheNewest200HighestIdFirst) {
  auto log = open_log();
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 250; ++i) rows.emplace_back("k" + std::to_string(i), "2024-05-01 13:45:10");
  RawDb(path).seed(rows);

  auto recent = recent_audit(log);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*recent)[i].event_type, "k" + std::to_string(249 - i));
}

TEST_F(AuditTest, ExportIsThePrettyArrayOfTheNewestRows) {
  auto log = open_log();
  auto empty = export_audit_json(log);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "[]");
  auto none = recent_audit(log);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  RawDb(path).seed({{"signed_in", "2024-05-01 13:45:10"}, {"say \"hi\"\\ção", "2024-05-01 13:45:11"}});
  auto text = export_audit_json(log);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"event_type\": \"say \\\"hi\\\"\\\\ção\",\n"
            "    \"created_at\": \"2024-05-01 13:45:11\"\n"
            "  },\n"
            "  {\n"
            "    \"event_type\": \"signed_in\",\n"
            "    \"created_at\": \"2024-05-01 13:45:10\"\n"
            "  }\n"
            "]");
}

TEST_F(AuditTest, ExportStopsAt10000Rows) {
  auto log = open_log();
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 10001; ++i) rows.emplace_back("k" + std::to_string(i), "2024-05-01 13:45:10");
  RawDb(path).seed(rows);

  auto text = export_audit_json(log);
  ASSERT_TRUE(text.has_value());
  std::size_t objects = 0;
  for (std::size_t at = 0; (at = text->find("\"event_type\"", at)) != std::string::npos; ++at) ++objects;
  EXPECT_EQ(objects, 10000u);
  EXPECT_EQ(text->rfind("[\n  {\n    \"event_type\": \"k10000\",", 0), 0u);
  EXPECT_NE(text->find("\"k1\""), std::string::npos);
  EXPECT_EQ(text->find("\"k0\""), std::string::npos);  // the oldest is the one left out
  EXPECT_EQ(text->back(), ']');

  auto recent = recent_audit(log);
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(recent->size(), 200u);
}

TEST_F(AuditTest, HourlySummariesGroupByKindAndHourNewestHourFirst) {
  auto log = open_log();
  RawDb(path).seed({
      {"heartbeat_sent", "2024-05-01 13:45:10"},
      {"task_selected", "2024-05-01 13:10:00"},
      {"heartbeat_sent", "2024-05-01 13:59:59"},
      {"heartbeat_sent", "2024-05-01 12:00:00"},
      {"heartbeat_sent", "2024-04-30 23:30:00"},
  });
  auto rows = log.hourly_summaries();
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  ASSERT_EQ(rows->size(), 4u);
  std::set<std::pair<std::string, std::uint32_t>> newest;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*rows)[i].hour, "2024-05-01T13:00:00Z");
    newest.emplace((*rows)[i].event_type, (*rows)[i].count);
  }
  EXPECT_EQ(newest, (std::set<std::pair<std::string, std::uint32_t>>{{"heartbeat_sent", 2}, {"task_selected", 1}}));
  EXPECT_EQ((*rows)[2].hour, "2024-05-01T12:00:00Z");
  EXPECT_EQ((*rows)[2].count, 1u);
  EXPECT_EQ((*rows)[3].hour, "2024-04-30T23:00:00Z");
}

TEST_F(AuditTest, HourlySummariesKeepTheNewest200Groups) {
  auto log = open_log();
  std::vector<std::pair<std::string, std::string>> rows;
  // 250 distinct hours, inserted oldest first.
  for (int h = 0; h < 250; ++h) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-%02d %02d:15:00", 1 + h / 24, h % 24);
    rows.emplace_back("heartbeat_sent", at);
  }
  RawDb(path).seed(rows);
  auto groups = log.hourly_summaries();
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 200u);
  EXPECT_EQ(groups->front().hour, "2024-05-11T09:00:00Z");  // hour 249
  EXPECT_EQ(groups->back().hour, "2024-05-03T02:00:00Z");   // hour 50
}

TEST_F(AuditTest, AStoredValueThatIsNotTextFailsTheWholeRead) {
  struct Case {
    const char* name;
    const char* insert;
    const char* recent_error;  // nullptr: the read succeeds
    const char* hourly_error;
  };
  const Case cases[] = {
      {"blob kind", "INSERT INTO events(event_type) VALUES(x'6869')",
       "Invalid column type Blob at index: 0, name: event_type",
       "Invalid column type Blob at index: 0, name: event_type"},
      {"kind not valid UTF-8", "INSERT INTO events(event_type) VALUES(CAST(x'61ff61' AS TEXT))",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1"},
      {"kind cut inside a character", "INSERT INTO events(event_type) VALUES(CAST(x'61e282' AS TEXT))",
       "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 1",
       "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 1"},
      {"time that is no time", "INSERT INTO events(event_type, created_at) VALUES('ok', 'yesterday')", nullptr,
       "Invalid column type Null at index: 1, name: strftime('%Y-%m-%dT%H:00:00Z', created_at)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    auto log = open_log();
    ASSERT_TRUE(log.record("fine").has_value());
    RawDb(path).exec(c.insert);
    auto recent = log.recent(200);
    auto exported = export_audit_json(log);
    auto hourly = log.hourly_summaries();
    if (c.recent_error == nullptr) {
      EXPECT_TRUE(recent.has_value());
      EXPECT_TRUE(exported.has_value());
    } else {
      ASSERT_FALSE(recent.has_value());
      EXPECT_EQ(recent.error().display(), c.recent_error);
      ASSERT_FALSE(exported.has_value());
      EXPECT_EQ(exported.error().display(), c.recent_error);
    }
    ASSERT_FALSE(hourly.has_value());
    EXPECT_EQ(hourly.error().display(), c.hourly_error);
  }
}

TEST_F(AuditTest, OpenFailsOnAFileThatIsNotADatabase) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(4096, 'x');
  auto log = AuditLog::open(path);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().display(), "file is not a database");
}

TEST_F(AuditTest, OpenFailsWhenTheParentCannotBeCreated) {
  fs::create_directories(home.root / "data");
  std::ofstream(home.root / "data" / "nested") << "a file where the folder should be";
  EXPECT_FALSE(AuditLog::open(path).has_value());
}

TEST_F(AuditTest, ConcurrentRecordsShareOneConnectionSafely) {
  auto log = open_log();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([log, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(log.record("t" + std::to_string(t)).has_value());
    });
  for (auto& th : threads) th.join();
  auto rows = log.recent(1000);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 100u);
}

// A writer elsewhere holding the lock is waited for about five seconds, then
// the record fails with SQLite's own text.
TEST_F(AuditTest, ALockHeldElsewhereFailsARecordAfterTheBusyWait) {
  auto log = open_log();
  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");
  auto start = std::chrono::steady_clock::now();
  auto r = log.record("heartbeat_sent");
  auto waited = std::chrono::steady_clock::now() - start;
  other.exec("ROLLBACK");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_TRUE(log.record("heartbeat_sent").has_value());
}

TEST(Utf8, ValidatorTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"a\xc3\xa7\xc3\xa3o", true},        // ação
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"\x80", false},                     // stray continuation
      {std::string("a\0b", 3), true},      // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(corvane::text::valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace corvane
