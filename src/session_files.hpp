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

}  // namespace corvane::session_files
