#include "audit.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.hpp"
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

// A log as builds before the kept counts wrote it: the table and its index.
void create_old_log(const fs::path& path) {
  fs::create_directories(path.parent_path());
  RawDb(path).exec(
      "CREATE TABLE events (\n"
      "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "                event_type TEXT NOT NULL,\n"
      "                created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      "            );\n"
      "            CREATE INDEX events_at_idx ON events(created_at);");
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
  for (int i = 0; i < 250; ++i) rows.emplace_back(std::to_string(i).insert(0, 1, 'k'), "2024-05-01 13:45:10");
  RawDb(path).seed(rows);

  auto recent = recent_audit(log);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*recent)[i].event_type, std::to_string(249 - i).insert(0, 1, 'k'));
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
  for (int i = 0; i < 10001; ++i) rows.emplace_back(std::to_string(i).insert(0, 1, 'k'), "2024-05-01 13:45:10");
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

TEST_F(AuditTest, AnUnreadableLogIsMovedAsideAndAFreshOneStarts) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", std::string(4096, 'x')},
      {"a cut database header", std::string("SQLite format 3\0", 16) + std::string(200, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << c.bytes;
    testing::LogLines lines("audit", {"moved_to", "error"});
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.has_value()) << log.error().debug();
    EXPECT_TRUE(log->record("after").has_value());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("audit.sqlite.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(audit\.sqlite\.corrupt-\d{8}T\d{6}Z)")));
    std::ifstream kept(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.bytes);
    EXPECT_EQ(lines.take(), std::vector<std::string>{"WARN unreadable audit log moved aside, starting a fresh one [path=" +
                                                     path.string() + ",moved_to,error]"});
  }
}

TEST_F(AuditTest, OpenRefusesASymbolicLinkAndCreatesNothingThroughIt) {
  fs::create_directories(path.parent_path());
  fs::path target = home.root / "elsewhere.sqlite";
  fs::create_symlink(target, path);
  auto log = AuditLog::open(path);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message, "refusing audit log " + path.string() + ": it is a symbolic link");
  EXPECT_FALSE(fs::exists(target));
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
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(log.record(std::to_string(t).insert(0, 1, 't')).has_value());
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

// ---------------------------------------------------------------------------
// The log on disk: write-ahead mode, owner-only side files, kept statements

TEST_F(AuditTest, OpensInWriteAheadModeWithoutASyncPerCommit) {
  auto log = open_log();
  auto mode = audit_detail::query_text(log, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value()) << mode.error().debug();
  EXPECT_EQ(*mode, "wal");
  // NORMAL: the write-ahead log is synced at checkpoints, not at each commit.
  EXPECT_EQ(audit_detail::query_text(log, "PRAGMA synchronous").value_or("?"), "1");
  ASSERT_TRUE(log.record("heartbeat_sent").has_value());
  // The mode is the file's own: another connection, and the next run, see it.
  EXPECT_EQ(RawDb(path).column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(AuditTest, SideFilesAreOwnerOnlyToo) {
  struct Case {
    const char* name;
    mode_t umask_value;
    bool old_world_readable;  // main file, -wal and -shm left 0644 by an earlier run
    bool old_rows = false;    // a log with rows and no kept counts, 0644: the open builds them
  };
  const Case cases[] = {
      {"fresh file, permissive umask", 0000, false},
      {"fresh file, usual umask", 0022, false},
      {"files left readable by others", 0022, true},
      {"an older build's log with rows, readable by others", 0022, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    mode_t old = ::umask(c.umask_value);
    if (c.old_world_readable) {
      fs::create_directories(path.parent_path());
      { std::ofstream(path).flush(); }
      // Side files that are not empty: SQLite itself only fixes the mode of
      // an empty one.
      for (const char* suffix : {"-wal", "-shm"}) std::ofstream(path.string() + suffix) << std::string(64, 'x');
      for (const char* suffix : {"", "-wal", "-shm"}) fs::permissions(path.string() + suffix, fs::perms(0644));
    }
    if (c.old_rows) {
      create_old_log(path);
      RawDb(path).seed({{"heartbeat_sent", "2024-05-01 13:45:10"}});
      ASSERT_EQ(file_mode(path), 0644u);
    }
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.has_value()) << log.error().debug();
    ASSERT_TRUE(log->record("x").has_value());
    ASSERT_TRUE(log->recent(1).has_value());
    {
      // A second connection in write-ahead mode, as a viewer of the log would be.
      RawDb other(path);
      EXPECT_EQ(other.column("SELECT count(*) FROM events"), std::vector<std::string>{c.old_rows ? "2" : "1"});
    }
    ::umask(old);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path p = path.string() + suffix;
      SCOPED_TRACE(p.filename().string());
      ASSERT_TRUE(fs::exists(p));
      EXPECT_EQ(file_mode(p), 0600u);
    }
  }
}

// Kept statements are reset after every use, failed ones included: one left
// open would pin its snapshot, and the write-ahead log could never be folded
// back into the file.
TEST_F(AuditTest, NoReadKeepsItsSnapshotOpen) {
  auto log = open_log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.record("heartbeat_sent").has_value());
  RawDb raw(path);
  raw.exec("INSERT INTO events(event_type) VALUES(x'6869')");  // a kind no read accepts
  EXPECT_FALSE(log.recent(10).has_value());
  EXPECT_FALSE(log.hourly_summaries().has_value());
  EXPECT_FALSE(export_audit_json(log).has_value());
  // busy, frames in the log, frames folded back: "0" first when no reader blocks.
  auto checkpoint = raw.column("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(checkpoint, std::vector<std::string>{"0"});
  raw.exec("DELETE FROM events WHERE typeof(event_type) = 'blob'");
  EXPECT_TRUE(log.recent(10).has_value());
  EXPECT_EQ(raw.column("PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0"});
}

TEST_F(AuditTest, KeptStatementsFollowASchemaChangedElsewhere) {
  auto log = open_log();
  ASSERT_TRUE(log.record("before").has_value());
  ASSERT_TRUE(log.hourly_summaries().has_value());
  RawDb raw(path);
  raw.exec("DROP TABLE events");
  auto gone = log.record("while dropped");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "no such table: events");
  raw.exec(
      "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
  ASSERT_TRUE(log.record("after").has_value());
  auto rows = log.recent(10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].event_type, "after");
}

// ---------------------------------------------------------------------------
// The hourly count reads only the newest hours, with the whole table's result

// The count over the whole table, as the log answered it before it was
// bounded, as "kind|hour|count" lines; `limit` "" for every group.
std::vector<std::string> whole_table_count(RawDb& raw, const std::string& limit) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  std::string sql =
      "SELECT event_type, strftime('%Y-%m-%dT%H:00:00Z', created_at), COUNT(*)\n"
      "             FROM events GROUP BY 1, 2 ORDER BY 2 DESC " + limit;
  EXPECT_EQ(sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string line;
    for (int col = 0; col < 3; ++col) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      if (col > 0) line += '|';
      line += t ? t : "<null>";
    }
    out.push_back(line);
  }
  sqlite3_finalize(s);
  return out;
}

// The counts the log keeps, every group, as "kind|hour|count" lines.
std::vector<std::string> kept_counts(RawDb& raw) {
  return raw.column(
      "SELECT event_type || '|' || coalesce(NULLIF(hour, ''), '<null>') || '|' || n FROM events_per_hour"
      " ORDER BY hour DESC, event_type");
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> summary_lines(const std::vector<HourlySummaryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.event_type + "|" + r.hour + "|" + std::to_string(r.count));
  return out;
}

std::string stamp_at(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// For each hour from `first` (Unix seconds at an hour start), the kinds that
// `kinds_of(hour index)` names, each once at a second of the hour that
// `second_of` picks; then all rows in a shuffled order, so ids are not in
// time order.
Rows hours_of(std::int64_t first, int hours, const std::function<std::vector<std::string>(int)>& kinds_of,
              unsigned seed) {
  std::mt19937 rng(seed);
  Rows rows;
  for (int h = 0; h < hours; ++h) {
    const std::vector<std::string> kinds = kinds_of(h);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      // The first and last second of the hour, and some in between.
      for (std::int64_t sec : {std::int64_t{0}, std::int64_t{3599}, std::int64_t(rng() % 3600)})
        if (sec != 3599 || (k + h) % 2 == 0) rows.emplace_back(kinds[k], stamp_at(first + h * 3600 + sec));
    }
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

// The hourly count reads at most 200 kept rows and sorts nothing, and answers
// exactly the rows, in the order, of the grouped count over the whole table;
// whether the counts were kept as the rows came (by whichever connection) or
// built at the open of a log written before them, and after rows are added,
// removed and changed.
TEST_F(AuditTest, HourlySummariesReadTheKeptCountsAndAnswerTheWholeTableCount) {
  constexpr std::int64_t k2024_05_01 = 1714521600;  // 2024-05-01 00:00:00 UTC
  constexpr std::int64_t k2024_12_31_20h = 1735675200;  // 2024-12-31 20:00:00 UTC
  const std::vector<std::string> seven = {"zeta", "Alpha", "alpha", "", "ção", "task_done", "heartbeat_sent"};
  auto beats = [](int) { return std::vector<std::string>{"heartbeat_sent"}; };
  auto all_seven = [&](int) { return seven; };
  // Some kinds in some hours, and some hours without rows at all.
  auto patchy = [&](int h) {
    std::vector<std::string> kinds;
    if (h % 5 == 3) return kinds;
    for (std::size_t k = 0; k < seven.size(); ++k)
      if ((h * 7 + static_cast<int>(k) * 3) % 4 != 0) kinds.push_back(seven[k]);
    return kinds;
  };

  struct Case {
    const char* name;
    Rows rows;
  };
  std::vector<Case> cases;
  cases.push_back({"an empty log", {}});
  cases.push_back({"fewer than 200 groups", hours_of(k2024_05_01, 28, all_seven, 1)});
  cases.push_back({"exactly 200 groups", hours_of(k2024_05_01, 200, beats, 2)});
  cases.push_back({"201 groups, one an hour", hours_of(k2024_05_01, 201, beats, 3)});
  // 28 whole hours give 196 groups; the 200th is the 4th of the 29th hour.
  cases.push_back({"ties in the hour holding the 200th group", hours_of(k2024_05_01, 40, all_seven, 4)});
  cases.push_back({"beats only for 300 hours", hours_of(k2024_05_01, 300, beats, 5)});
  {
    Rows rows = hours_of(k2024_12_31_20h - 90 * 3600, 100, patchy, 6);
    std::size_t groups = 0;
    for (int h = 0; h < 100; ++h) groups += patchy(h).size();
    ASSERT_GT(groups, 200u);
    cases.push_back({"kinds coming and going, gaps, over the turn of the year", std::move(rows)});
  }
  {
    Rows rows = hours_of(k2024_05_01, 40, all_seven, 7);
    rows.emplace_back("heartbeat_sent", "2024-05-02T15:10:00");  // the newest hour, in another form
    cases.push_back({"a stamp of another form among the newest hours", std::move(rows)});
  }
  {
    Rows rows = hours_of(k2024_05_01, 40, all_seven, 8);
    rows.emplace_back("task_done", "2024-02-31 10:00:00");  // SQLite reads it as March 2
    rows.emplace_back("task_done", "2024-05-01 02:00:00+01:00");
    rows.emplace_back("task_done", "2024-05-01 12:00:00.250");
    cases.push_back({"stamps of other forms in older hours", std::move(rows)});
  }
  {
    // No hour at all: such a group sorts last, here below the newest 200.
    Rows rows = hours_of(k2024_05_01, 40, all_seven, 9);
    rows.emplace_back("task_done", "yesterday");
    rows.emplace_back("task_done", "yesterday");
    cases.push_back({"a stamp without an hour below the newest 200 groups", std::move(rows)});
  }

  for (const Case& c : cases) {
    for (bool old_log : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (old_log ? ", in a log from before the kept counts" : ""));
      fs::remove_all(path.parent_path());
      std::optional<AuditLog> log;
      testing::LogLines lines("audit", {});
      if (old_log) {
        create_old_log(path);
        RawDb(path).seed(c.rows);
        log = open_log();
      } else {
        log = open_log();
        RawDb(path).seed(c.rows);
      }
      RawDb raw(path);
      // Built once at the open of an old log that has rows, and said so.
      std::vector<std::string> said;
      if (old_log && !c.rows.empty())
        said.push_back("INFO hourly counts built from the existing rows [table=events_per_hour,groups=" +
                       std::to_string(whole_table_count(raw, "").size()) + "]");
      EXPECT_EQ(lines.take(), said);

      auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(sorted(kept_counts(raw)), sorted(whole_table_count(raw, "")));
        auto cost = audit_detail::hourly_read_cost(*log);
        ASSERT_TRUE(cost.has_value()) << cost.error().debug();
        EXPECT_LE(cost->rows_stepped, 200);
        EXPECT_EQ(cost->sorts, 0);
        auto bounded = log->hourly_summaries();
        ASSERT_TRUE(bounded.has_value()) << bounded.error().debug();
        EXPECT_EQ(summary_lines(*bounded), whole_table_count(raw, "LIMIT 200"));
        EXPECT_EQ(cost->rows, bounded->size());
      };
      check("as seeded");

      // Rows after the counts exist: the agent's own, and another
      // connection's that adds, removes and moves rows between groups.
      ASSERT_TRUE(log->record("heartbeat_sent").has_value());
      ASSERT_TRUE(log->record("task_done").has_value());
      raw.seed({{"zeta", "2024-05-01 05:30:00"}, {"zeta", "2024-05-01 05:31:00"}});
      raw.exec("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY created_at LIMIT 3)");
      raw.exec("UPDATE events SET event_type = 'renamed' WHERE id = (SELECT max(id) FROM events)");
      raw.exec("UPDATE events SET created_at = '2024-05-01 06:00:00' WHERE id = (SELECT min(id) FROM events)");
      raw.exec("UPDATE events SET id = id + 100000 WHERE id = (SELECT min(id) FROM events)");  // neither column
      check("after later writes");
      raw.exec("DELETE FROM events");
      check("after every row is gone");
      EXPECT_TRUE(kept_counts(raw).empty());
    }
  }
}

// Dropping the table drops its triggers with it: a table made again elsewhere
// gets its counts built at the next hourly count, from the rows it then has.
TEST_F(AuditTest, HourlyCountsAreBuiltAgainForATableMadeAgainElsewhere) {
  auto log = open_log();
  ASSERT_TRUE(log.record("before").has_value());
  RawDb raw(path);
  raw.exec("DROP TABLE events");
  raw.exec(
      "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
  raw.seed({{"task_done", "2024-05-01 13:10:00"}, {"task_done", "2024-05-01 13:20:00"}});
  ASSERT_TRUE(log.record("after").has_value());

  auto rows = log.hourly_summaries();
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_EQ(summary_lines(*rows), whole_table_count(raw, "LIMIT 200"));
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->back().event_type + "|" + std::to_string(rows->back().count), "task_done|2");
  // And kept from then on.
  raw.seed({{"task_done", "2024-05-01 13:30:00"}});
  rows = log.hourly_summaries();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(summary_lines(*rows), whole_table_count(raw, "LIMIT 200"));
}

// A writer elsewhere at the first open of an older build's log keeps the
// counts from being built then; the log opens all the same, and the next
// hourly count builds them.
TEST_F(AuditTest, AnOldLogOpensWhileAWriterElsewhereHoldsItAndIsCountedLater) {
  create_old_log(path);
  RawDb raw(path);
  raw.seed({{"heartbeat_sent", "2024-05-01 13:45:10"}, {"task_done", "2024-05-01 12:00:00"}});
  raw.exec("BEGIN IMMEDIATE");
  testing::LogLines lines("audit", {"e"});
  auto log = AuditLog::open(path);
  raw.exec("ROLLBACK");
  ASSERT_TRUE(log.has_value()) << log.error().debug();
  EXPECT_EQ(lines.take(), std::vector<std::string>{"WARN hourly counts not built yet [e]"});
  ASSERT_TRUE(log->record("heartbeat_sent").has_value());

  auto rows = log->hourly_summaries();
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_EQ(summary_lines(*rows), whole_table_count(raw, "LIMIT 200"));
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(sorted(kept_counts(raw)), sorted(whole_table_count(raw, "")));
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
