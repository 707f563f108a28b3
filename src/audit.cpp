#include "audit.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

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
  Stmt newest_first;
  Stmt hourly;
  Stmt hourly_since;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    insert.reset();
    recent.reset();
    newest_first.reset();
    hourly.reset();
    hourly_since.reset();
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
constexpr const char* kHourly =
    "SELECT event_type, strftime('%Y-%m-%dT%H:00:00Z', created_at), COUNT(*)\n"
    "             FROM events GROUP BY 1, 2 ORDER BY 2 DESC LIMIT 200";
// The same count over the rows from a time on, through the index. The
// selected columns are written as above: their names appear in read errors.
constexpr const char* kHourlySince =
    "SELECT event_type, strftime('%Y-%m-%dT%H:00:00Z', created_at), COUNT(*)\n"
    "             FROM events WHERE created_at >= ?1 GROUP BY 1, 2 ORDER BY 2 DESC LIMIT 200";
constexpr const char* kNewestFirst = "SELECT created_at, event_type FROM events ORDER BY created_at DESC";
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

// A column that must hold valid UTF-8 text; anything else is an error rather
// than a silently altered value.
Result<std::string> text_column(sqlite3_stmt* s, int col) {
  int type = sqlite3_column_type(s, col);
  if (type != SQLITE_TEXT) return fail(invalid_column_type(s, col, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!text::valid_utf8(text))
    return fail("Conversion error from type Text at index: " + std::to_string(col) + ", " + text::utf8_problem(text));
  return text;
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

// Every row of `stmt`, each read with `read_row`; an error ends the read and
// no rows are answered.
template <typename Row, typename ReadRow>
Result<std::vector<Row>> read_rows(sqlite3* db, sqlite3_stmt* stmt, ReadRow read_row) {
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    rows.push_back(CV_TRY(read_row(stmt)));
  }
  return rows;
}

Result<HourlySummaryRow> read_summary(sqlite3_stmt* stmt) {
  HourlySummaryRow row;
  row.event_type = CV_TRY(text_column(stmt, 0));
  row.hour = CV_TRY(text_column(stmt, 1));
  row.count = CV_TRY(count_column(stmt, 2));
  return row;
}

// The agent's own stamp, datetime('now'), of a real calendar time:
// "2024-05-01 13:45:10". Its first 13 bytes name its hour exactly as the
// count's strftime does, and text order is time order. (SQLite also reads
// other forms, such as "2024-02-31" rolled into March or a zone offset, for
// which neither holds.)
bool is_plain_stamp(std::string_view at) {
  static constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (at.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < at.size(); ++i) {
    bool digit = at[i] >= '0' && at[i] <= '9';
    if (kShape[i] == '0' ? !digit : at[i] != kShape[i]) return false;
  }
  auto num = [&](std::size_t from, std::size_t len) {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + (at[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days && num(11, 2) <= 23 && num(14, 2) <= 59 && num(17, 2) <= 59;
}

constexpr std::size_t kHourPrefix = 13;  // "2024-05-01 13"

// The stamp prefix of the oldest hour the count must read (every row from
// it on), or nothing for the whole table.
Result<std::optional<std::string>> window_start(audit_detail::Connection& conn) {
  std::lock_guard lock(conn.mu);
  sqlite3* db = conn.db;
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn.newest_first, kNewestFirst));
  ResetOnExit done{stmt};
  std::string hour;               // the hour being walked, as its stamp prefix
  std::vector<std::string> kinds;  // the kinds seen in it so far
  std::size_t groups = 0;          // in the hours after it
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return std::nullopt;  // fewer than 200 groups in all
    if (rc != SQLITE_ROW) return sqlite_error(db);
    const auto* at_p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string_view at(at_p != nullptr ? at_p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    if (!is_plain_stamp(at)) return std::nullopt;
    std::string_view row_hour = at.substr(0, kHourPrefix);
    if (row_hour != hour) {
      groups += kinds.size();
      if (groups >= kHourlyGroups) return hour;  // every row from `hour` on
      hour.assign(row_hour);
      kinds.clear();
    }
    const auto* kind_p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    std::string_view kind(kind_p != nullptr ? kind_p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
  }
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
  return read_rows<AuditRow>(db, stmt, [](sqlite3_stmt* s) -> Result<AuditRow> {
    AuditRow row;
    row.event_type = CV_TRY(text_column(s, 0));
    row.created_at = CV_TRY(text_column(s, 1));
    return row;
  });
}

// The 200 newest groups can only come from the newest hours that hold 200
// groups between them, so the count reads those hours and no further: first a
// walk down the time index that stops at the hour completing the 200th group,
// then the grouped count over the rows from that hour on, which yields the
// very rows, in the very order, that the count over the whole table would.
// A stamp in another form than the agent's own anywhere in the walk (written
// by someone else) makes the hour boundaries in the index unreliable, and the
// whole table is counted as before. Each statement holds the mutex alone, so
// a beat's row may be written between them; it lands in the newest hour,
// which the count reads anyway.
Result<std::vector<HourlySummaryRow>> AuditLog::hourly_summaries() const {
  std::optional<std::string> since = CV_TRY(window_start(*conn));
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  if (!since) {
    sqlite3_stmt* stmt = CV_TRY(cached(db, conn->hourly, kHourly));
    ResetOnExit done{stmt};
    return read_rows<HourlySummaryRow>(db, stmt, read_summary);
  }
  sqlite3_stmt* stmt = CV_TRY(cached(db, conn->hourly_since, kHourlySince));
  ResetOnExit done{stmt};
  if (sqlite3_bind_text(stmt, 1, since->data(), static_cast<int>(since->size()), SQLITE_STATIC) != SQLITE_OK)
    return sqlite_error(db);
  return read_rows<HourlySummaryRow>(db, stmt, read_summary);
}

namespace audit_detail {

Result<std::optional<std::string>> hourly_window_start(const AuditLog& log) { return window_start(*log.conn); }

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
