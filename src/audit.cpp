#include "audit.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "json.hpp"
#include "text.hpp"

namespace corvane {

namespace audit_detail {

struct Connection {
  std::mutex mu;
  sqlite3* db = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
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

std::unexpected<Error> sqlite_error(sqlite3* db) { return fail(std::string(sqlite3_errmsg(db))); }

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db);
  }
  return Stmt(raw);
}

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

}  // namespace

Result<AuditLog> AuditLog::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(context(os_error(ec.value()).message, Error("create " + path.parent_path().string())));
  }

  precreate_owner_only(path);

  auto conn = std::make_shared<audit_detail::Connection>();
  int rc = sqlite3_open_v2(path.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn->db != nullptr ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    return fail(std::move(msg));  // the connection is closed with `conn`
  }
  sqlite3_busy_timeout(conn->db, 5000);

  // Also tightens a file that an older build left readable by others.
  (void)::chmod(path.c_str(), 0600);

  char* err = nullptr;
  if (sqlite3_exec(conn->db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(conn->db);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return AuditLog{std::move(conn)};
}

Result<void> AuditLog::record(std::string_view kind) const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  Stmt stmt = CV_TRY(prepare(db, kInsert));
  if (sqlite3_bind_text(stmt.get(), 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return sqlite_error(db);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return sqlite_error(db);
  return {};
}

Result<std::vector<AuditRow>> AuditLog::recent(std::int64_t limit) const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  Stmt stmt = CV_TRY(prepare(db, kRecent));
  if (sqlite3_bind_int64(stmt.get(), 1, limit) != SQLITE_OK) return sqlite_error(db);
  std::vector<AuditRow> rows;
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    AuditRow row;
    row.event_type = CV_TRY(text_column(stmt.get(), 0));
    row.created_at = CV_TRY(text_column(stmt.get(), 1));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<HourlySummaryRow>> AuditLog::hourly_summaries() const {
  std::lock_guard lock(conn->mu);
  sqlite3* db = conn->db;
  Stmt stmt = CV_TRY(prepare(db, kHourly));
  std::vector<HourlySummaryRow> rows;
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    HourlySummaryRow row;
    row.event_type = CV_TRY(text_column(stmt.get(), 0));
    row.hour = CV_TRY(text_column(stmt.get(), 1));
    row.count = CV_TRY(count_column(stmt.get(), 2));
    rows.push_back(std::move(row));
  }
  return rows;
}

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
