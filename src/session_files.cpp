#include "session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "files.hpp"
#include "log.hpp"
#include "text.hpp"

namespace corvane::session_files {
namespace {

// The session's files were the sign-in code's own: their log lines keep its
// target.
constexpr std::string_view kTarget = "auth";
constexpr std::string_view kAppFolder = kAppIdentifier;

}  // namespace

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  std::string_view why;
  if (home == nullptr)
    why = "HOME is not set";
  else if (home[0] == '\0')
    why = "HOME is empty";
  else if (!text::valid_utf8(home))
    why = "HOME is not valid UTF-8";
  else if (home[0] != '/')
    why = "HOME is not an absolute path";
  else
    return std::filesystem::path(home);
  // A folder under the working directory or a shared temporary one would
  // split the session from its settings and could land anywhere: better no
  // folder at all.
  return fail(std::string(kNoDataDir) + ": " + std::string(why));
}

Result<std::filesystem::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/' && text::valid_utf8(xdg))
    return std::filesystem::path(xdg) / kAppIdentifier;
  return CV_TRY(home_dir()) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> prepare_data_dir() {
  std::filesystem::path dir = CV_TRY(data_dir());
  // Settings, the audit log, the session and the web view's storage live
  // here: nobody else may list or read them.
  CV_TRY_VOID(files::create_private_dir(dir));
  return dir;
}

namespace {

// Earlier versions kept the token under $HOME/.local/share whatever
// XDG_DATA_HOME said. A token found only there is moved once, owner-only, so
// nobody is signed out by the upgrade.
void move_legacy_token(const std::filesystem::path& path) {
  auto home = home_dir();
  if (!home) return;
  std::filesystem::path old = *home / ".local" / "share" / kAppFolder / "refresh-token";
  if (old == path) return;
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (::lstat(path.c_str(), &st) == 0) {
    // The data folder's token is the newer session; the old one must not come
    // back after a sign-out.
    ::unlink(old.c_str());
    return;
  }
  if (errno != ENOENT) return;
  if (::rename(old.c_str(), path.c_str()) == 0) {
    (void)::chmod(path.c_str(), 0600);
  } else if (errno == EXDEV) {
    // Another file system: copy through the usual owner-only replacement.
    auto text = files::read_file(old);
    if (!text || !*text) return;
    if (!files::write_file_atomic(path, **text)) return;
    ::unlink(old.c_str());
  } else {
    log::warn(kTarget, "could not move the stored session to the data folder",
              {{"from", old.string()}, {"to", path.string()}, {"error", os_error(errno).message}});
    return;
  }
  files::sync_dir(path.parent_path());
  log::info(kTarget, "stored session moved to the data folder", {{"from", old.string()}, {"to", path.string()}});
}

}  // namespace

Result<std::filesystem::path> token_path() {
  // In the data folder, beside state.json and audit.sqlite.
  std::filesystem::path path = CV_TRY(prepare_data_dir()) / "refresh-token";
  move_legacy_token(path);
  return path;
}

Result<std::optional<std::string>> load_refresh() {
  auto path = CV_TRY(token_path());
  auto text = CV_TRY(files::read_file(path));
  if (!text) return std::optional<std::string>{};
  if (!text::valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

Result<void> store_refresh(std::string_view token) {
  // A token the reader would refuse must never replace one it accepts.
  if (token.size() > kMaxRefreshTokenBytes)
    return fail("the refresh token is longer than " + std::to_string(kMaxRefreshTokenBytes) + " bytes");
  auto path = CV_TRY(token_path());
  // A name of this process's own: another agent on the same data folder
  // writes, or sweeps, only its own.
  CV_TRY_VOID(files::write_file_atomic(path, token));
  files::sync_dir(path.parent_path());
  return {};
}

Result<void> clear_refresh() {
  auto path = CV_TRY(token_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

Result<std::filesystem::path> device_id_path() {
  return CV_TRY(home_dir()) / ".local" / "share" / "corvane" / "device-id";
}

namespace {

std::string new_device_id() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  unsigned long long n = nanos > 0 ? static_cast<unsigned long long>(nanos) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx-%08x", n, static_cast<unsigned>(::getpid()));
  return buf;
}

// The form new_device_id writes: lower-case hex, a dash, lower-case hex.
bool is_device_id(std::string_view v) {
  auto hex_run = [](std::string_view r, std::size_t min, std::size_t max) {
    return r.size() >= min && r.size() <= max && r.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  std::size_t dash = v.find('-');
  return dash != std::string_view::npos && hex_run(v.substr(0, dash), 16, 16) && hex_run(v.substr(dash + 1), 8, 8);
}

constexpr std::size_t kDeviceIdFileLimit = 256;

// The stored id; an error (naming the file) for anything but a regular file
// holding one id, with at most one trailing newline.
Result<std::string> read_device_id(const std::filesystem::path& path) {
  auto file = CV_TRY(files::read_file(path, kDeviceIdFileLimit));
  if (!file) return fail(files::os_error_at(ENOENT, "open " + path.string()));
  std::string_view v = *file;
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (!is_device_id(v)) return fail("refusing " + path.string() + ": it does not hold a device id");
  return std::string(v);
}

}  // namespace

Result<std::string> device_id() {
  auto path = device_id_path();
  if (!path) return fail(path.error());
  static std::once_flag swept;
  std::call_once(swept, [&] { files::remove_stale_temp_files(path->parent_path()); });
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    auto stored = read_device_id(*path);
    if (stored) return stored;
    // An id the backend would refuse, or whatever a link points at, must not
    // be sent: a new id replaces it.
    log::warn(kTarget, "device id unusable, making a new one", {{"path", path->string()}, log::e(stored.error())});
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return fail(files::os_error_at(errno, "remove " + path->string()));
  }

  // First use. The id is written complete to a file of our own and then
  // linked into place, which fails when another caller got there first: both
  // then answer the winner's id, and nobody ever reads a half-written file.
  std::string id = new_device_id();
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  static std::atomic<unsigned> counter{0};
  auto tmp = *path;
  tmp.replace_filename("device-id." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
  CV_TRY_VOID(files::write_new_file(tmp, id, 0666, false));
  int rc = ::link(tmp.c_str(), path->c_str());
  int err = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return id;
  if (err == EEXIST) return read_device_id(*path);
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != EXDEV) return fail(os_error(err));

  // A file system without hard links: an exclusive create still picks one
  // winner.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return read_device_id(*path);
    return fail(os_error(errno));
  }
  auto written = files::write_all(fd, id);
  ::close(fd);
  if (!written) return fail(written.error());
  return id;
}


}  // namespace corvane::session_files
