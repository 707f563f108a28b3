#include "files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "json.hpp"
#include "text.hpp"

namespace corvane::files {

Error os_error_at(int err, std::string what) { return context(os_error(err).message, Error(std::move(what))); }

Error fs_error(const std::error_code& ec, std::string what) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_at(ec.value(), std::move(what));
  return context(ec.message(), Error(std::move(what)));
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error_at(errno, "open " + path.string()));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_at(err, "read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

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

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    return fail(os_error(err));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) CV_TRY_VOID(create_dir_all(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  return fail(os_error(err));
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> write_new_file(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode, bool exact) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(os_error(errno));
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
  if (exact && ::fchmod(fd, mode) != 0) return done(fail(os_error(errno)));
  if (auto r = write_all(fd, bytes); !r) return done(r);
  if (::fsync(fd) != 0) return done(fail(os_error(errno)));
  return done({});
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(os_error_at(errno, "create " + tmp.string()));
  }
  if (fd < 0) return fail(os_error_at(EEXIST, "create " + tmp.string()));

  auto abandon = [&](int err, std::string what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, std::move(what)));
  };
  if (auto w = write_all(fd, bytes); !w) return abandon(errno, "write " + tmp.string());
  if (::fsync(fd) != 0) return abandon(errno, "sync " + tmp.string());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, "close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_at(err, "rename " + tmp.string()));
  }
  return {};
}

std::optional<std::string> env_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

std::optional<std::filesystem::path> user_data_base() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/' && text::valid_utf8(xdg))
    return std::filesystem::path(xdg);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir) / ".local" / "share";
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / identifier;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

Result<std::filesystem::path> fallback_data_dir() {
  // TMPDIR when set, else /tmp; a TMPDIR that does not exist yet is created
  // like any missing parent of a data folder.
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(fs_error(ec, "create " + base.string()));
  std::filesystem::path dir = base / "corvane";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_at(errno, "create " + dir.string()));
  // The temporary folder is shared: a folder someone else put there first
  // (or a link to elsewhere) must not receive our settings and audit log.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_at(errno, "inspect " + dir.string()));
  if (S_ISLNK(st.st_mode)) return fail("refusing data folder " + dir.string() + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("refusing data folder " + dir.string() + ": it is not a folder");
  if (st.st_uid != ::geteuid()) return fail("refusing data folder " + dir.string() + ": it belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(os_error_at(errno, "restrict " + dir.string()));
  return dir;
}

}  // namespace corvane::files
