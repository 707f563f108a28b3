#pragma once
// The local audit log: one SQLite file of timestamped event kinds. Rows are
// only ever appended; the pages read the newest ones, and the hourly upload
// sends counts per kind and hour, never the rows themselves.
//
// One connection serves the whole process, in write-ahead-log mode without a
// disk sync per row (see audit.cpp), with its statements prepared once. Every
// statement runs under the handle's mutex, rows read included, and the mutex
// is never held together with another lock or across a network request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_records.hpp"  // AuditRow
#include "error.hpp"
#include "json.hpp"

namespace corvane {

// How many rows each read command answers.
inline constexpr std::int64_t kRecentAuditLimit = 200;
inline constexpr std::int64_t kExportAuditLimit = 10000;

// One group of the hourly counts: a kind, the UTC hour it fell in
// ("2024-05-01T13:00:00Z") and how often it occurred then.
struct HourlySummaryRow {
  std::string event_type;
  std::string hour;
  std::uint32_t count = 0;
};

namespace audit_detail {
struct Connection;  // the SQLite handle and its mutex
}

// A shared handle: copies use the same connection, which stays open until the
// last copy goes.
struct AuditLog {
  std::shared_ptr<audit_detail::Connection> conn;

  // Opens (creating when missing) the database at `path`, owner-only, and
  // makes sure the table, its index and the hourly counts exist; a log
  // without the counts gets them built from its rows, once. A lock held by another
  // connection is waited for up to 5 seconds per statement.
  static Result<AuditLog> open(const std::filesystem::path& path);

  // Appends one row of `kind`, stored unchanged, stamped with the current UTC
  // second. The error text is SQLite's own ("database is locked").
  Result<void> record(std::string_view kind) const;

  // Up to `limit` rows, newest first. A stored value that is not valid text
  // fails the whole read.
  Result<std::vector<AuditRow>> recent(std::int64_t limit) const;

  // Counts per kind and hour over the whole table: up to 200 groups, newest
  // hour first (groups of one hour in SQLite's order). The counts are kept
  // per (kind, hour) as rows are written, so the read is of 200 small rows
  // however long the log.
  Result<std::vector<HourlySummaryRow>> hourly_summaries() const;
};

// Command `recent_audit`: the newest 200 rows; the command answers them as a
// compact JSON array of {event_type, created_at}.
Result<std::vector<AuditRow>> recent_audit(const AuditLog& log);

// Command `export_audit_json`: the newest 10000 rows as pretty-printed JSON
// (two-space indent, no final newline, "[]" when empty). The command answers
// this text as a JSON string.
Result<std::string> export_audit_json(const AuditLog& log);

// The pretty text of export_audit_json for given rows.
std::string audit_rows_pretty(const std::vector<AuditRow>& rows);

namespace audit_detail {
// What tests look at on the log's own connection.
// What one hourly_summaries call cost its read: the rows it stepped through,
// the sorts it ran and the groups it answered.
struct HourlyReadCost {
  int rows_stepped = 0;
  int sorts = 0;
  std::size_t rows = 0;
};
Result<HourlyReadCost> hourly_read_cost(const AuditLog& log);
// The first column of the first row of `sql` as text ("" without a row).
Result<std::string> query_text(const AuditLog& log, const std::string& sql);
}  // namespace audit_detail

}  // namespace corvane
