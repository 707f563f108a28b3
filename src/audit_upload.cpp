#include "audit_upload.hpp"

#include <algorithm>
#include <utility>

#include "api.hpp"
#include "auth.hpp"
#include "log.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::audit_upload {
namespace {

// The upload was the presence engine's own: its log lines keep that target.
constexpr std::string_view kTarget = "heartbeat";

std::optional<std::string> copy_team(AppState& state) {
  return state.device.with([](DeviceConfig& d) { return d.team_id; });
}

}  // namespace

void audit_flush_loop(std::shared_ptr<AppState> state) {
  rt::Interval interval(state->clock, kAuditFlushInterval);
  while (interval.tick()) {
    if (auto flushed = flush_audit(*state); !flushed)
      log::debug(kTarget, "audit flush failed", {{"err", flushed.error().debug()}});
  }
}

AuditUpload build_audit_upload(std::string team_id, const std::vector<HourlySummaryRow>& rows) {
  AuditUpload upload;
  upload.team_id = std::move(team_id);
  for (const HourlySummaryRow& row : rows)
    if (row.hour >= upload.period_start) upload.period_start = row.hour;
  std::size_t n = std::min(rows.size(), kUploadMaxSummaries);
  upload.summaries.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    upload.summaries.push_back({text::cut_utf8_bytes(rows[i].event_type, kUploadMaxKindBytes), rows[i].count});
  return upload;
}

Result<void> flush_audit(AppState& state) {
  std::optional<std::string> team = copy_team(state);
  if (!team) return {};
  std::vector<HourlySummaryRow> rows = CV_TRY(state.audit.hourly_summaries());
  if (rows.empty()) return {};
  std::string token = CV_TRY(auth::ensure_access_token(state));
  AuditUpload upload = build_audit_upload(std::move(*team), rows);
  return state.api.upload_audit_summary(token, upload);
}

}  // namespace corvane::audit_upload
