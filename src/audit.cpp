#include "audit.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "json.hpp"
#include "log.hpp"
#include "text.hpp"

namespace corvane {

namespace audit_detail {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct Connection {
  std::mutex mu;
  sqlite3* db = nullptr;
  // Prepared on first use and kept: the beat's insert runs every 20 seconds.
  Stmt insert;
  Stmt recent;
  Stmt hourly;
  Stmt counts_present;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    insert.reset();
    recent.reset();
    hourly.reset();
    counts_present.reset();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace audit_detail

namespace {

// Run at every open; both statements are idempotent.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                event_type TEXT NOT NULL,\n"
    "                created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS events_at_idx ON events(created_at);";

constexpr const char* kInsert = "INSERT INTO events(event_type) VALUES(?1)";
constexpr const char* kRecent = "SELECT event_type, created_at FROM events ORDER BY id DESC LIMIT ?1";
// The hourly upload's counts per kind and hour are kept beside the rows, so
// reading them costs the same at one day of log as at one year. The triggers
// keep the counts in the transaction of every write to `events`, whoever
// writes (another connection, an older build, a viewer that deletes rows).
// A row's hour is its stamp through the very strftime the count groups by;
// a stamp SQLite cannot read has no hour, kept as '' (no strftime answer is
// empty) and read back as NULL, so it sorts last as NULL does.
// Each group sits in the table's key order, newest hour first and kinds in
// the order the grouped count gives ties, so the read stops after 200 rows
// and sorts nothing.
constexpr const char* kCountsTable = "events_per_hour";
constexpr const char* kCountTriggers[] = {"events_per_hour_insert", "events_per_hour_delete",
                                          "events_per_hour_update"};

constexpr const char* kCountsPresent =
    "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'events_per_hour')"
    " OR (type = 'trigger' AND tbl_name = 'events' AND name IN"
    " ('events_per_hour_insert', 'events_per_hour_delete', 'events_per_hour_update'))";

// Run inside one write transaction, so no row is written between the count of
// the rows there and the triggers that count the rows to come.
constexpr const char* kBuildCounts =
    "DROP TRIGGER IF EXISTS events_per_hour_insert;\n"
    "DROP TRIGGER IF EXISTS events_per_hour_delete;\n"
    "DROP TRIGGER IF EXISTS events_per_hour_update;\n"
    "DROP TABLE IF EXISTS events_per_hour;\n"
    "CREATE TABLE events_per_hour (\n"
    "  hour TEXT NOT NULL,\n"
    "  event_type TEXT NOT NULL,\n"
    "  n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (hour DESC, event_type)\n"
    ") WITHOUT ROWID;\n"
    "INSERT INTO events_per_hour(hour, event_type, n)\n"
    "  SELECT coalesce(strftime('%Y-%m-%dT%H:00:00Z', created_at), ''), event_type, COUNT(*)\n"
    "  FROM events GROUP BY 1, 2;\n"
    "CREATE TRIGGER events_per_hour_insert AFTER INSERT ON events BEGIN\n"
    "  INSERT INTO events_per_hour(hour, event_type, n)\n"
    "    VALUES (coalesce(strftime('%Y-%m-%dT%H:00:00Z', NEW.created_at), ''), NEW.event_type, 1)\n"
    "    ON CONFLICT (hour, event_type) DO UPDATE SET n = n + 1;\n"
    "END;\n"
    "CREATE TRIGGER events_per_hour_delete AFTER DELETE ON events BEGIN\n"
    "  UPDATE events_per_hour SET n = n - 1\n"
    "    WHERE hour = coalesce(strftime('%Y-%m-%dT%H:00:00Z', OLD.created_at), '') AND event_type = OLD.event_type;\n"
    "  DELETE FROM events_per_hour\n"
    "    WHERE hour = coalesce(strftime('%Y-%m-%dT%H:00:00Z', OLD.created_at), '') AND event_type = OLD.event_type\n"
    "      AND n <= 0;\n"
    "END;\n"
    "CREATE TRIGGER events_per_hour_update AFTER UPDATE OF event_type, created_at ON events BEGIN\n"
    "  INSERT INTO events_per_hour(hour, event_type, n)\n"
    "    VALUES (coalesce(strftime('%Y-%m-%dT%H:00:00Z', NEW.created_at), ''), NEW.event_type, 1)\n"
    "    ON CONFLICT (hour, event_type) DO UPDATE SET n = n + 1;\n"
    "  UPDATE events_per_hour SET n = n - 1\n"
    "    WHERE hour = coalesce(strftime('%Y-%m-%dT%H:00:00Z', OLD.created_at), '') AND event_type = OLD.event_type;\n"
    "  DELETE FROM events_per_hour\n"
    "    WHERE hour = coalesce(strftime('%Y-%m-%dT%H:00:00Z', OLD.created_at), '') AND event_type = OLD.event_type\n"
    "      AND n <= 0;\n"
    "END;";

// The columns are named as those of the grouped count over `events` that this
// read replaces: the names appear in read errors.
constexpr const char* kHourly =
    "SELECT event_type, hour AS \"strftime('%Y-%m-%dT%H:00:00Z', created_at)\", n\n"
    "             FROM events_per_hour ORDER BY hour DESC, event_type LIMIT 200";
constexpr std::size_t kHourlyGroups = 200;

std::unexpected<Error> sqlite_error(sqlite3* db) { return fail(std::string(sqlite3_errmsg(db))); }

using audit_detail::Stmt;

// The statement in `slot`, prepared when it is still empty. The caller holds
// the connection's mutex.
Result<sqlite3_stmt*> cached(sqlite3* db, Stmt& slot, const char* sql) {
  if (slot) return slot.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db);
  }
  slot.reset(raw);
  return raw;
}

// Resets a kept statement when the call is done with it, however it ends: a
// read left stepping would hold its snapshot of the log open.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error invalid_column_type(sqlite3_stmt* s, int col, int type) {
  const char* name = sqlite3_column_name(s, col);
  return Error(std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(col) +
               ", name: " + (name != nullptr ? name : ""));
}

// A column that must hold valid UTF-8 text, put in `out`; anything else is
// an error rather than a silently altered value.
Result<void> read_text(sqlite3_stmt* s, int col, std::string& out) {
  int type = sqlite3_column_type(s, col);
  if (type != SQLITE_TEXT) return fail(invalid_column_type(s, col, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!text::valid_utf8(text))
    return fail("Conversion error from type Text at index: " + std::to_string(col) + ", " + text::utf8_problem(text));
  out.assign(text);
  return {};
}

Result<std::uint32_t> count_column(sqlite3_stmt* s, int col) {
  int type = sqlite3_column_type(s, col);
  if (type != SQLITE_INTEGER) return fail(invalid_column_type(s, col, type));
  sqlite3_int64 v = sqlite3_column_int64(s, col);
  if (v < 0 || v > static_cast<sqlite3_int64>(std::numeric_limits<std::uint32_t>::max()))
    return fail("Integer " + std::to_string(v) + " out of range at index " + std::to_string(col));
  return static_cast<std::uint32_t>(v);
}

// A new database file is created owner-only before SQLite sees it, so it is
// never readable by others, not even for the moment before the chmod below.
void precreate_owner_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, or the folder refuses) is left to SQLite to report.
}

// SQLite creates its side files with the main file's mode; these are ones left
// behind by an earlier run, tightened by path. (Never open and close them here:
// closing any descriptor of a file drops this process's locks on it.)
void tighten_side_files(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)::chmod((path.string() + suffix).c_str(), 0600);
}

// Write-ahead logging with syncs only at checkpoints: a commit is a write to
// the -wal file and no disk sync, so a beat's row costs no more than that. A
// crash of the process loses nothing committed; a power loss may lose the
// rows since the last checkpoint but never corrupts the file. When the mode
// cannot be changed (a file system without shared memory, a lock held
// elsewhere) the log keeps SQLite's rollback journal and its full syncs.
void use_write_ahead_log(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  Stmt stmt(raw);
  bool wal = sqlite3_step(stmt.get()) == SQLITE_ROW &&
             sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)), "wal") == 0;
  stmt.reset();
  if (wal) (void)sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

// Every row of `stmt`, each filled in place by `fill_row`, with no copy of a
// row or its texts on the way: the hourly read answers the same few hundred
// rows every hour whatever the log's size, so their cost is most of its own.
// An error ends the read and no rows are answered.
template <typename Row, typename FillRow>
Result<std::vector<Row>> read_rows(sqlite3* db, sqlite3_stmt* stmt, FillRow fill_row, std::size_t expected = 0) {
  std::vector<Row> rows;
  rows.reserve(expected);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    CV_TRY_VOID(fill_row(stmt, rows.emplace_back()));
  }
  return rows;
}

Result<void> fill_summary(sqlite3_stmt* stmt, HourlySummaryRow& row) {
  CV_TRY_VOID(read_text(stmt, 0, row.event_type));
  CV_TRY_VOID(read_text(stmt, 1, row.hour));
  // A row whose time is not a date is counted under '' (a key cannot be
  // null), and reads as the null hour of the grouped count it replaces.
  if (row.hour.empty()) return fail(invalid_column_type(stmt, 1, SQLITE_NULL));
  row.count = CV_TRY(count_column(stmt, 2));
  return {};
}

Result<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

// A write transaction, rolled back unless committed.
struct Transaction {
  sqlite3* db;
  bool open = false;
  static Result<Transaction> begin_immediate(sqlite3* db) {
    CV_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    return Transaction{db, true};
  }
  Result<void> commit() {
    CV_TRY_VOID(exec(db, "COMMIT"));
    open = false;
    return {};
  }
  Transaction(sqlite3* d, bool o) : db(d), open(o) {}
  Transaction(Transaction&& other) noexcept : db(other.db), open(std::exchange(other.open, false)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// Whether the count table and its three triggers are all there.
Result<bool> counts_present(audit_detail::Connection& conn) {
  sqlite3* db = conn.db;
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn.counts_present, kCountsPresent));
  ResetOnExit done{stmt};
  if (sqlite3_step(stmt) != SQLITE_ROW) return sqlite_error(db);
  return sqlite3_column_int64(stmt, 0) == 1 + static_cast<sqlite3_int64>(std::size(kCountTriggers));
}

// Makes sure the hourly counts are kept, building them from the rows when
// they are not: a log from a build before them, or one whose table was made
// again elsewhere (dropping a table drops its triggers). The check is a read
// of the schema; the build, once, is one grouped count over the whole log.
// The caller holds the connection's mutex (or is its only user).
Result<void> ensure_counts(audit_detail::Connection& conn) {
  if (CV_TRY(counts_present(conn))) return {};
  sqlite3* db = conn.db;
  // IMMEDIATE: another agent on the same file checks and builds in turn.
  Transaction tx = CV_TRY(Transaction::begin_immediate(db));
  if (CV_TRY(counts_present(conn))) return tx.commit();
  CV_TRY_VOID(exec(db, kBuildCounts));
  std::int64_t groups = CV_TRY([&]() -> Result<std::int64_t> {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events_per_hour", -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return sqlite_error(db);
    }
    Stmt stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return sqlite_error(db);
    return sqlite3_column_int64(stmt.get(), 0);
  }());
  CV_TRY_VOID(tx.commit());
  if (groups > 0)
    log::info("audit", "hourly counts built from the existing rows",
              {{"table", kCountsTable}, {"groups", std::to_string(groups)}});
  return {};
}

}  // namespace

namespace {

// The open of an existing or new log; `unreadable` tells a file that is no
// database (or a damaged one) from other failures.
Result<std::shared_ptr<audit_detail::Connection>> open_connection(const std::filesystem::path& path,
                                                                  bool* unreadable) {
  *unreadable = false;
  precreate_owner_only(path);

  auto conn = std::make_shared<audit_detail::Connection>();
  int rc = sqlite3_open_v2(path.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn->db != nullptr ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    *unreadable = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
    return fail(std::move(msg));  // the connection is closed with `conn`
  }
  sqlite3_busy_timeout(conn->db, 5000);

  // Also tightens a file that an older build left readable by others.
  (void)::chmod(path.c_str(), 0600);
  tighten_side_files(path);

  char* err = nullptr;
  if (rc = sqlite3_exec(conn->db, kSchema, nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(conn->db);
    sqlite3_free(err);
    int primary = rc & 0xff;
    *unreadable = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
    return fail(std::move(msg));
  }
  // Without the counts (a lock held elsewhere past the busy wait) the log
  // still opens: its rows are written as ever, and the hourly count builds
  // them when it first runs. Built before the switch to write-ahead mode, so
  // a new log's folder holds only its file until the first row.
  if (auto counts = ensure_counts(*conn); !counts)
    log::warn("audit", "hourly counts not built yet", {log::e(counts.error())});
  use_write_ahead_log(conn->db);
  return conn;
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

Result<AuditLog> AuditLog::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(context(os_error(ec.value()).message, Error("create " + path.parent_path().string())));
  }
  // SQLite would follow a link, and create whatever a dangling one names.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("refusing audit log " + path.string() + ": it is a symbolic link");

  bool unreadable = false;
  auto conn = open_connection(path, &unreadable);
  if (conn) return AuditLog{std::move(*conn)};
  if (!unreadable) return fail(context(conn.error().message, Error("open audit log " + path.string())));

  // A damaged log must not keep the agent from starting: it is kept for
  // whoever wants to look at it, and a fresh one takes its place.
  std::filesystem::path aside = path;
  aside += ".corrupt-" + utc_stamp();
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return fail(context(conn.error().message, Error("open audit log " + path.string())));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = path.string() + suffix;
    if (::lstat(side.c_str(), &st) == 0) (void)::rename(side.c_str(), (aside.string() + suffix).c_str());
  }
  log::warn("audit", "unreadable audit log moved aside, starting a fresh one",
            {{"path", path.string()}, {"moved_to", aside.string()}, {"error", conn.error().message}});
  auto fresh = open_connection(path, &unreadable);
  if (!fresh) return fail(context(fresh.error().message, Error("open audit log " + path.string())));
  return AuditLog{std::move(*fresh)};
}

Result<void> AuditLog::record(std::string_view kind) const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn->insert, kInsert));
  ResetOnExit done{stmt};
  if (sqlite3_bind_text(stmt, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC) != SQLITE_OK)
    return sqlite_error(db);
  if (sqlite3_step(stmt) != SQLITE_DONE) return sqlite_error(db);
  return {};
}

Result<std::vector<AuditRow>> AuditLog::recent(std::int64_t limit) const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn->recent, kRecent));
  ResetOnExit done{stmt};
  if (sqlite3_bind_int64(stmt, 1, limit) != SQLITE_OK) return sqlite_error(db);
  return read_rows<AuditRow>(db, stmt, [](sqlite3_stmt* s, AuditRow& row) -> Result<void> {
    CV_TRY_VOID(read_text(s, 0, row.event_type));
    return read_text(s, 1, row.created_at);
  });
}

// Counts kept missing (see ensure_counts) are built first, under the mutex
// like the read, so no beat's row falls between the build and the read.
Result<std::vector<HourlySummaryRow>> AuditLog::hourly_summaries() const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  CV_TRY_VOID(ensure_counts(*conn));
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn->hourly, kHourly));
  ResetOnExit done{stmt};
  return read_rows<HourlySummaryRow>(db, stmt, fill_summary, kHourlyGroups);
}

namespace audit_detail {

Result<HourlyReadCost> hourly_read_cost(const AuditLog& log) {
  auto counters = [&](bool reset) -> Result<HourlyReadCost> {
    std::lock_guard lock(log.conn->mu);
    sqlite3_stmt* stmt = CV_TRY(cached(log.conn->db, log.conn->hourly, kHourly));
    int flag = reset ? 1 : 0;
    return HourlyReadCost{
        .rows_stepped = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, flag),
        .sorts = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, flag),
        .rows = 0,
    };
  };
  (void)CV_TRY(counters(true));
  std::vector<HourlySummaryRow> rows = CV_TRY(log.hourly_summaries());
  HourlyReadCost cost = CV_TRY(counters(true));
  cost.rows = rows.size();
  return cost;
}

Result<std::string> query_text(const AuditLog& log, const std::string& sql) {
  std::lock_guard lock(log.conn->mu);
  sqlite3* db = log.conn->db;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db);
  }
  Stmt stmt(raw);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return sqlite_error(db);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return std::string(text != nullptr ? text : "");
}

}  // namespace audit_detail

Result<std::vector<AuditRow>> recent_audit(const AuditLog& log) { return log.recent(kRecentAuditLimit); }

std::string audit_rows_pretty(const std::vector<AuditRow>& rows) {
  json::Value list = json::Value::array();
  list.items.reserve(rows.size());
  for (const AuditRow& row : rows) {
    json::Value obj = json::Value::object();
    obj.set("event_type", json::Value::from_string(row.event_type));
    obj.set("created_at", json::Value::from_string(row.created_at));
    list.items.push_back(std::move(obj));
  }
  return json::write_pretty(list);
}

Result<std::string> export_audit_json(const AuditLog& log) {
  std::vector<AuditRow> rows = CV_TRY(log.recent(kExportAuditLimit));
  return audit_rows_pretty(rows);
}

}  // namespace corvane
