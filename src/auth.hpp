#pragma once
// The device session: the access-token cache with its refresh policy, storing
// a new session after a sign-in, and the local wipe. Its files are in
// session_files, the commands that use it in sign_in.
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

// What the agent stores must stay far below what its readers take (64 KiB a
// file): a longer value is refused before anything is written.
inline constexpr std::size_t kMaxDeviceLabelBytes = 256;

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

// Refuses a device label longer than kMaxDeviceLabelBytes, which the session
// stores.
Result<void> check_device_label(std::string_view label);

// Hides the widget window when it is open; the session's end takes it away.
void hide_widget(AppState& state);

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

}  // namespace corvane::auth
