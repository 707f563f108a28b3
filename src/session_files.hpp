#pragma once
// The session's files: the refresh-token file in the data folder and the
// device-id file, with the rule that finds the data folder. State, the
// session, the audit log and the shell all take their folders from here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::session_files {

inline constexpr std::string_view kAppIdentifier = "app.corvane.agent";
inline constexpr std::string_view kNoDataDir = "could not resolve a local data directory";

// What the agent stores must stay far below what its readers take (64 KiB a
// file): a longer value is refused before anything is written.
inline constexpr std::size_t kMaxRefreshTokenBytes = 16 * 1024;

// HOME, when it is set to an absolute path in UTF-8; otherwise an error that
// begins with kNoDataDir and says what is wrong with HOME.
Result<std::filesystem::path> home_dir();

// The application-data folder: $XDG_DATA_HOME/app.corvane.agent when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/app.corvane.agent,
// else home_dir()'s error. Settings, the audit log, the refresh token and the
// web view's storage all live there.
Result<std::filesystem::path> data_dir();
// The same folder, created owner-only (0700; an existing wider one is
// tightened).
Result<std::filesystem::path> prepare_data_dir();

// The refresh-token file's path in the data folder; creates the folder (every
// call).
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

// The device-id file's path, $HOME/.local/share/corvane/device-id whatever
// XDG_DATA_HOME says; home_dir()'s error without a usable HOME.
Result<std::filesystem::path> device_id_path();
// The trimmed device id; created once ("<unix nanos, >=16 hex>-<pid, >=8 hex>")
// when the file is missing. Concurrent first calls agree on one id.
Result<std::string> device_id();

}  // namespace corvane::session_files
