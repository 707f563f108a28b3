#include "support/agent_fixture.hpp"

namespace corvane::testing {

namespace {
std::string json_or_null(const std::optional<std::string>& text) { return text ? json_quoted(*text) : "null"; }
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string state_json(const StoredState& s) {
  return "{\n  \"team_id\": " + json_or_null(s.team_id) + ",\n  \"device_label\": null,\n  \"widget_visible\": " +
         flag(s.widget_visible) + ",\n  \"tray_detached\": " + flag(s.tray_detached) + ",\n  \"online\": " +
         flag(s.online) + ",\n  \"locale\": " + json_or_null(s.locale) + "\n}";
}

void store_state(const std::filesystem::path& data_dir, const StoredState& state) {
  write_file(data_dir / "state.json", state_json(state));
}

void store_session(const std::filesystem::path& data_dir, const StoredState& state) {
  write_file(data_dir / "refresh-token", "ref-1");
  store_state(data_dir, state);
}

std::vector<RecordedRequest> requests_to(const HttpServer& server, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::string probe_diagnostics(const Probe* probe) {
  if (probe == nullptr) return {};
  return "\n--- probe output:\n" + probe->transcript() + "--- probe stderr:\n" + probe->stderr_text();
}

HttpReply session_backend(const RecordedRequest& r) {
  const std::string route = r.method + " " + r.path;
  if (route == "POST /api/auth/device/refresh")
    return HttpReply::json(200, R"({"access_token":"acc-1","expires_in":3600})");
  if (route == "POST /api/agent/heartbeat") return HttpReply::json(200, "{}");
  return HttpReply::empty(404);
}

}  // namespace corvane::testing
