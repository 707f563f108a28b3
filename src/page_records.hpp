#pragma once
// What the pages see of the core: the records the commands take and answer
// beyond the backend's own (those are in api_records.hpp), and the names of
// the events sent to the pages. The page side mirrors this file in
// web/src/lib/shell.ts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_records.hpp"
#include "record.hpp"

namespace corvane {

// Events to the pages.
inline constexpr std::string_view kOnlineChangedEvent = "cv:online-changed";
inline constexpr std::string_view kCheckUpdatesEvent = "cv:check-updates";
inline constexpr std::string_view kActivityRefreshEvent = "cv:activity-refresh";

// One audit-log row as the pages see it.
struct AuditRow {
  std::string event_type;
  std::string created_at;
};

// Argument of the password sign-in.
struct LoginArgs {
  std::string email;
  std::string password;
  std::string device_label;
};

// Answer of both sign-in commands; a failed sign-in is an error, never ok false.
struct LoginResult {
  bool ok = true;
  std::string team_id;
  std::string team_slug;
  std::string team_name;
};

struct ActivitySnapshot {
  std::uint32_t active_seconds = 0;
  std::uint32_t idle_seconds = 0;
  std::uint32_t today_active_seconds = 0;
  std::uint32_t today_idle_seconds = 0;
  std::uint32_t task_active_seconds = 0;
  std::uint32_t task_idle_seconds = 0;
  bool task_present = false;
};

struct RealtimeBootstrap {
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string token;
  std::int64_t expires_at = 0;
};


// The sign-in answer handed to the page.
inline LoginResult login_result_for(const LoginResponse& response) {
  return LoginResult{
      .ok = true, .team_id = response.team_id, .team_slug = response.team_slug, .team_name = response.team_name};
}

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<corvane::AuditRow> {
  using T = corvane::AuditRow;
  static constexpr std::string_view name = "AuditRow";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("event_type", &T::event_type), field("created_at", &T::created_at));
};

template <>
struct Record<corvane::LoginArgs> {
  using T = corvane::LoginArgs;
  static constexpr std::string_view name = "LoginArgs";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("email", &T::email), field("password", &T::password),
                                                 field("device_label", &T::device_label));
};

template <>
struct Record<corvane::LoginResult> {
  using T = corvane::LoginResult;
  static constexpr std::string_view name = "LoginResult";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(field("ok", &T::ok), field("team_id", &T::team_id),
                                                 field("team_slug", &T::team_slug), field("team_name", &T::team_name));
};

template <>
struct Record<corvane::ActivitySnapshot> {
  using T = corvane::ActivitySnapshot;
  static constexpr std::string_view name = "ActivitySnapshot";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields = std::make_tuple(
      field("active_seconds", &T::active_seconds), field("idle_seconds", &T::idle_seconds),
      field("today_active_seconds", &T::today_active_seconds), field("today_idle_seconds", &T::today_idle_seconds),
      field("task_active_seconds", &T::task_active_seconds), field("task_idle_seconds", &T::task_idle_seconds),
      field("task_present", &T::task_present));
};

template <>
struct Record<corvane::RealtimeBootstrap> {
  using T = corvane::RealtimeBootstrap;
  static constexpr std::string_view name = "RealtimeBootstrap";
  static constexpr Absent absent = Absent::Null;
  static constexpr auto fields =
      std::make_tuple(field("supabase_url", &T::supabase_url), field("supabase_anon_key", &T::supabase_anon_key),
                      field("token", &T::token), field("expires_at", &T::expires_at));
};

}  // namespace corvane::json
