#pragma once
// The device session: the refresh-token and device-id files, the access-token
// cache with its refresh policy, storing a new session after a sign-in, and
// the password sign-in, password reset, sign-out and signed-in commands.
//
// Nothing here has a thread of its own; every operation runs inside its
// caller's task and may block on the network or on the token-cache lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_records.hpp"
#include "page_records.hpp"
#include "error.hpp"

namespace corvane {
struct AppState;
namespace commands {
struct Call;
}  // namespace commands
}  // namespace corvane

namespace corvane::auth {

inline constexpr std::string_view kClientVersion = "0.1.0";

// Texts of the session that every authenticated operation passes on unchanged.
inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kSessionExpired = "session_expired";
inline constexpr std::string_view kRotationConflict = "refresh_rotation_conflict";
inline constexpr std::string_view kNoDataDir = "could not resolve a local data directory";

// What the agent stores must stay far below what its readers take (64 KiB a
// file): a longer value is refused before anything is written.
inline constexpr std::size_t kMaxRefreshTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxDeviceLabelBytes = 256;

// ---------------------------------------------------------------------------
// Files

// The refresh-token file's path; creates its folder (every call). The folder is
// $HOME/.local/share/app.corvane.agent when HOME is set (even empty), else the
// per-user data folder's app.corvane.agent, else <tmp>/corvane.
Result<std::filesystem::path> token_path();
// The stored refresh token, trimmed; none when the file is missing or blank.
Result<std::optional<std::string>> load_refresh();
// Replaces the file through a temporary name of this process's own
// ("refresh-token.tmp.<pid>.<n>"): created owner-only before the first byte,
// synced, renamed over; removed again when a step fails. A token longer than
// kMaxRefreshTokenBytes is refused and the stored one stays.
Result<void> store_refresh(std::string_view token);
// Deletes the file; a missing file is success.
Result<void> clear_refresh();

// The device-id file's path: $HOME/.local/share/corvane/device-id when HOME is
// set, else the per-user data folder's corvane/device-id; none without either.
std::optional<std::filesystem::path> device_id_path();
// The trimmed device id; created once ("<unix nanos, >=16 hex>-<pid, >=8 hex>")
// when the file is missing. Concurrent first calls agree on one id.
Result<std::string> device_id();

// ---------------------------------------------------------------------------
// Session

// A valid access token: the cached one while it stays valid for more than 60
// more seconds, else a refresh through the backend. Holds `token_cache` for the
// whole acquisition. Fails with "not signed in", "session_expired" (the local
// session is then wiped), "refresh_rotation_conflict", or the refresh error.
Result<std::string> ensure_access_token(AppState& state);

// Stores and verifies the session of an accepted sign-in. The error's message
// is the user-facing sentence. Used by both sign-in flows.
Result<void> persist_session(AppState& state, const LoginResponse& answer, std::string_view device_label);

// Local sign-out: refresh-token file, state.json, team id and manual status,
// then both token caches. Stops at the first failed deletion.
Result<void> wipe_session(AppState& state);
// Empties the access-token cache, waiting for a refresh in progress.
void clear_access_cache(AppState& state);

// ---------------------------------------------------------------------------
// User-facing texts

// Password sign-in failures, by substrings of the outermost message.
std::string friendly_login_error(const Error& e);
// Browser sign-in failures, by substrings anywhere in the error chain.
std::string friendly_supabase_error(const Error& e);

// ---------------------------------------------------------------------------
// Commands

Result<LoginResult> sign_in_with_password(AppState& state, const LoginArgs& args);
Result<void> request_password_reset(AppState& state, std::string_view email);
Result<bool> is_signed_in(AppState& state);
Result<void> sign_out(AppState& state);

// The same four as bridge commands: arguments read from the call ("args" for
// the sign-in, "email" for the reset), results as compact JSON.
Result<std::string> sign_in_with_password_command(const commands::Call& call);
Result<std::string> request_password_reset_command(const commands::Call& call);
Result<std::string> is_signed_in_command(const commands::Call& call);
Result<std::string> sign_out_command(const commands::Call& call);

}  // namespace corvane::auth
