#pragma once
// The hourly upload of the audit log's counts to the backend. The presence
// engine starts its loop beside the heartbeat; every wait goes through the
// state's `rt::Clock`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api_records.hpp"
#include "audit.hpp"
#include "error.hpp"

namespace corvane {
struct AppState;
}  // namespace corvane

namespace corvane::audit_upload {

inline constexpr std::chrono::seconds kAuditFlushInterval{3600};
inline constexpr std::size_t kUploadMaxSummaries = 50;
inline constexpr std::size_t kUploadMaxKindBytes = 64;

// A flush at once, then one every 3600 s; a late tick fires once and the
// schedule continues from it. Returns only once the clock is stopped.
void audit_flush_loop(std::shared_ptr<AppState> state);

// One upload of the hourly counts. Without a team or without rows nothing is
// read further or sent.
Result<void> flush_audit(AppState& state);

// The upload body: `period_start` the greatest hour of all rows, the first 50
// rows as summaries without their hours, each kind cut to 64 bytes on a
// character boundary.
AuditUpload build_audit_upload(std::string team_id, const std::vector<HourlySummaryRow>& rows);

}  // namespace corvane::audit_upload
