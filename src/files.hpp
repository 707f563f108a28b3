#pragma once
// Files on disk: whole reads, atomic and owner-only writes, folders, and the
// one rule that names the per-user data folder. Every module that touches the
// disk goes through these, so the rules for links, modes and partial writes
// live in one place.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::files {

// The system's text for `err` ("Permission denied (os error 13)") over a
// cause that names what was being done to which file.
Error os_error_at(int err, std::string what);
Error fs_error(const std::error_code& ec, std::string what);

// Small files the agent keeps (settings, tokens, ids) never come near this.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The whole file; none when it does not exist. Only a regular file is read,
// never through a symbolic link, and never one that blocks on open (a FIFO)
// or holds more than `limit` bytes: each of those is a plain error naming the
// file, whose message starts with "refusing <path>:".
Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             std::size_t limit = kMaxFileBytes);
// Whether `e` is read_file's refusal of a file that is too large.
bool is_too_large(const Error& e);

Result<void> write_all(int fd, std::string_view bytes);

// Creates `dir` and its missing parents (mode 0777 before the mask). A path
// that exists as anything but a folder reports the system's own refusal of
// that folder ("File exists"), not a complaint about a parent.
Result<void> create_dir_all(const std::filesystem::path& dir);

// Creates `dir` owner-only (0700) when it is missing, and its missing parents
// as create_dir_all does. An existing folder of this user's loses every
// permission of group and others; a link to a folder is taken as it is.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Removes what an earlier, killed writer of ours left in `dir`: the temporary
// names of write_file_atomic ("<name>.tmp.<pid>.<n>") and of the device id's
// first write ("<name>.<pid>.<n>.tmp"), and the `fixed` names; regular files
// owned by this user only, and never a pid-named one of a process that is
// still running. Best effort; answers how many went.
int remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> fixed = {});

// Whether a process with this id runs (ours or another user's); false for an
// id no process can have.
bool process_alive(long long pid);

// Whether `dir` is a folder that only its owner, this user or root, may
// change, and so is everything directly in it: the test for a folder whose
// files another program loads and runs as ours.
bool is_guarded_dir(const std::filesystem::path& dir);

// Best effort: makes a rename inside `dir` durable.
void sync_dir(const std::filesystem::path& dir);

// Writes `bytes` to a new file at `tmp` (never through an existing file or
// link), synced to disk. With `exact`, the file has exactly `mode` from its
// creation on, whatever the file-creation mask; otherwise the mask applies.
// The file is gone again when this fails.
Result<void> write_new_file(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode, bool exact);

// Replaces `path` whole: the bytes go to a fresh owner-only (0600) name in
// the same folder, which is then renamed over the old file, so a reader (or a
// crash) sees the old bytes or the new, never a half-written file, and the
// file is never readable by others.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane::files
