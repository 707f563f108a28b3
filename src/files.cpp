/*
 * Wraps the POSIX file calls so that failures come back as values and half-done work is cleaned
 * up. Reads open first and then inspect the descriptor, so the checks and the bytes concern the
 * same file. Writers fill a temporary file, sync it and close it; the atomic one then renames it
 * over the target. Its temporary names carry the process id, which the clean-up pass parses to
 * tell leftovers from files still in use. Since close and unlink may overwrite errno, it is
 * captured before they run.
 */
#include "files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "json.hpp"

namespace corvane::files {

// The system's text becomes the outer message and `what` the cause, so display() shows no path
// while debug() does. EACCES with "open /x" displays "Permission denied (os error 13)".
Error os_error_at(int err, std::string what) { return context(os_error(err).message, Error(std::move(what))); }

Error fs_error(const std::error_code& ec, std::string what) {
  // On POSIX both categories carry errno values, so the number can be turned into the usual text.
  // Other categories have numbers of their own and keep their own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_at(ec.value(), std::move(what));
  return context(ec.message(), Error(std::move(what)));
}

namespace {
// Shared by the refusal and by is_too_large, which recognises that refusal by this text. Rewording
// it in one place only would break the match.
constexpr std::string_view kTooLarge = "it is larger than ";

Error refusal(const std::filesystem::path& path, std::string_view why) {
  return Error("refusing " + path.string() + ": " + std::string(why));
}
}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO put in place of the file must not hold the open (and
  // every reply queued behind it) for ever; a regular file ignores the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // A missing file is an empty optional, not an error; an existing empty file gives an empty
    // string instead.
    if (err == ENOENT) return std::optional<std::string>{};
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
    if (err == ELOOP) return fail(refusal(path, "it is a symbolic link"));
    return fail(os_error_at(err, "open " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_at(err, "inspect " + path.string()));
  }
  // O_NONBLOCK lets a FIFO or device open without waiting, so it has to be turned away here,
  // before the first read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(refusal(path, "it is not a regular file"));
  }
  const std::string too_large = std::string(kTooLarge) + std::to_string(limit) + " bytes";
  // Spares reading a file already known to be too big. A file of exactly `limit` bytes is
  // accepted, here and in the loop.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(refusal(path, too_large));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_at(err, "read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > limit) {
      ::close(fd);
      return fail(refusal(path, too_large));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Looks at the outermost message only, so the error must be tested before it is wrapped in a
// context.
bool is_too_large(const Error& e) {
  return e.message.starts_with("refusing ") && e.message.find(kTooLarge) != std::string::npos;
}

// Loops because write may take fewer bytes than offered: if 4096 of 10000 are taken, the next
// round offers the remaining 5904. After a failure part of the data may already be in the file,
// and the descriptor stays open for the caller to close.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Tries the folder itself first and climbs only when a parent is missing. For "a/b/c" with nothing
// there it recurses to "a", then makes "a/b" and "a/b/c" on the way back. The empty path is a
// success because it is the parent of a bare relative name.
Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    std::error_code ec;
    // Already there counts as done, and a link to a folder counts as a folder.
    if (std::filesystem::is_directory(dir, ec)) return {};
    return fail(os_error(err));
  }
  // The root has no relative part and is its own parent, so either test ends the recursion there.
  if (dir.has_relative_path() && dir.parent_path() != dir) CV_TRY_VOID(create_dir_all(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  std::error_code ec;
  // Another process may have made the folder between the two attempts, which is as good as making
  // it here.
  if (std::filesystem::is_directory(dir, ec)) return {};
  return fail(os_error(err));
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    // Parents get the ordinary mode; the owner-only mode is for the last folder alone.
    CV_TRY_VOID(create_dir_all(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  struct stat st {};
  // Reports the error of mkdir, not of stat, so a regular file in the way reads as "File exists".
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error_at(err, "create " + dir.string()));
  // A folder made earlier under a wider mask (or by a library that got there
  // first) would let others list, and reach, what we keep in it. A link is
  // the user's own arrangement and keeps its target's mode; someone else's
  // folder cannot be changed by us.
  struct stat own {};
  // Masking with 07700 drops the group and other bits but keeps the owner's and the special ones:
  // 02755 becomes 02700.
  if (::lstat(dir.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == ::geteuid() &&
      (own.st_mode & 077) != 0 && ::chmod(dir.c_str(), own.st_mode & 07700) != 0)
    return fail(os_error_at(errno, "restrict " + dir.string()));
  return {};
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid in "<name>.tmp.<pid>.<n>" or "<name>.<pid>.<n>.tmp"; none for any
// other name.
std::optional<long long> temp_owner_pid(std::string_view name) {
  auto pid_of = [](std::string_view pid, std::string_view n) -> std::optional<long long> {
    if (!all_digits(pid) || !all_digits(n)) return std::nullopt;
    return std::stoll(std::string(pid));
  };
  // "state.json.tmp.4242.7" leaves "4242.7" after the marker, giving pid 4242. Something must
  // stand before the marker.
  if (std::size_t at = name.find(".tmp."); at != std::string_view::npos && at > 0) {
    std::string_view rest = name.substr(at + 5);
    std::size_t dot = rest.find('.');
    if (dot != std::string_view::npos) return pid_of(rest.substr(0, dot), rest.substr(dot + 1));
  }
  // The other form is read from the right, since the name itself may hold dots: "a.b.4242.7.tmp"
  // loses its ending, then 7 is split off, then 4242.
  if (name.ends_with(".tmp")) {
    std::string_view rest = name.substr(0, name.size() - 4);
    std::size_t n_dot = rest.rfind('.');
    if (n_dot == std::string_view::npos) return std::nullopt;
    std::size_t pid_dot = rest.substr(0, n_dot).rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return pid_of(rest.substr(pid_dot + 1, n_dot - pid_dot - 1), rest.substr(n_dot + 1));
  }
  return std::nullopt;
}

}  // namespace

// A folder that cannot be opened ends the loop at once with a count of 0, and a file that cannot
// be inspected or removed is passed over.
int remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> fixed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  int removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = temp_owner_pid(name);
    bool named = std::find(fixed.begin(), fixed.end(), std::string_view(name)) != fixed.end();
    if (!pid && !named) continue;
    // A writer that is still running (another instance of ours) keeps its file.
    if (pid && process_alive(*pid)) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a matching name is seen as a link and left
    // alone.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

bool process_alive(long long pid) {
  // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
  // someone else. The range test comes first because kill gives zero and negative ids a group
  // meaning, and because a narrowed 4294967297 would turn into 1.
  return pid > 0 && pid <= 0x7fffffff && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

namespace {

// Follows links, so the target's owner and mode are judged; a dangling link fails. Mode 0755
// passes, 0775 does not.
bool only_owner_writes(const std::filesystem::path& path, bool want_dir) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool is_guarded_dir(const std::filesystem::path& dir) {
  if (!only_owner_writes(dir, true)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  // One unsuitable entry is enough to fail, and a subfolder is one, as its contents are not
  // examined. An empty folder passes.
  for (const auto& entry : it)
    if (!only_owner_writes(entry.path(), false)) return false;
  return true;
}

void sync_dir(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty and means the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> write_new_file(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode, bool exact) {
  // Clears a leftover first, because O_EXCL below refuses an existing name. If something reappears
  // between the two calls, the open fails rather than writing into it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(os_error(errno));
  // Every exit after the open goes through here, so the descriptor is closed once and a failed
  // file is removed. A failing close counts as a failed write.
  auto done = [&](Result<void> r) -> Result<void> {
    if (!r) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return r;
    }
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return fail(os_error(err));
    }
    return {};
  };
  // The mask has already cut the mode given to open: 0755 under mask 077 starts as 0700. This
  // restores it before any byte is written.
  if (exact && ::fchmod(fd, mode) != 0) return done(fail(os_error(errno)));
  if (auto r = write_all(fd, bytes); !r) return done(r);
  if (::fsync(fd) != 0) return done(fail(os_error(errno)));
  return done({});
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // Shared by all threads, so two writers in this process never try the same temporary name.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path;
    // remove_stale_temp_files recognises this shape, "<name>.tmp.<pid>.<n>"; change both together.
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // EEXIST is a leftover of an earlier process with the same id, so the next number is tried, up
    // to 100 times. Other errors would only repeat and end the loop.
    if (fd < 0 && errno != EEXIST) return fail(os_error_at(errno, "create " + tmp.string()));
  }
  if (fd < 0) return fail(os_error_at(EEXIST, "create " + tmp.string()));

  auto abandon = [&](int err, std::string what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, std::move(what)));
  };
  // The mask may only take bits away; a replaced file that was 0644 before
  // becomes owner-only here too.
  if (::fchmod(fd, 0600) != 0) return abandon(errno, "restrict " + tmp.string());
  if (auto w = write_all(fd, bytes); !w) return abandon(errno, "write " + tmp.string());
  // The bytes must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (::fsync(fd) != 0) return abandon(errno, "sync " + tmp.string());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, "close " + tmp.string()));
  }
  // Replaces the name itself, so a link at `path` is replaced and its target left untouched. The
  // folder entry is not synced here; sync_dir does that.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, "rename " + tmp.string()));
  }
  return {};
}

}  // namespace corvane::files
