#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "json.hpp"

namespace corvane {

namespace {

// The display form of an OS error, e.g. "Permission denied (os error 13)";
// the cause names what was being done to which file.
Error os_error(int err, std::string what) { return context(corvane::os_error(err).message, Error(std::move(what))); }

Error fs_error(const std::error_code& ec, std::string what) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error(ec.value(), std::move(what));
  return context(ec.message(), Error(std::move(what)));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "open " + path.string()));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err, "read " + path.string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the whole file under a fresh name in the same folder and renames it
// over the old one, so a reader (or a crash) sees the old bytes or the new,
// never a half-written file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(os_error(errno, "create " + tmp.string()));
  }
  if (fd < 0) return fail(os_error(EEXIST, "create " + tmp.string()));

  auto abandon = [&](int err, std::string what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err, std::move(what)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno, "sync " + tmp.string());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err, "close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err, "rename " + tmp.string()));
  }
  return {};
}

void append_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    json::append_string(out, *v);
  else
    out += "null";
}

// An environment value as configuration: none when unset, empty or not UTF-8.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// state.json

std::string serialize_persisted(const PersistedConfig& c) {
  std::string out = "{\n  \"team_id\": ";
  append_opt_string(out, c.team_id);
  out += ",\n  \"device_label\": ";
  append_opt_string(out, c.device_label);
  out += ",\n  \"widget_visible\": ";
  out += c.widget_visible ? "true" : "false";
  out += ",\n  \"tray_detached\": ";
  out += c.tray_detached ? "true" : "false";
  out += ",\n  \"online\": ";
  out += c.online ? "true" : "false";
  out += ",\n  \"locale\": ";
  append_opt_string(out, c.locale);
  out += "\n}";
  return out;
}

Result<PersistedConfig> parse_persisted(std::string_view text) { return json::read_body<PersistedConfig>(text); }

Result<PersistedConfig> load_persisted(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / kStateFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PersistedConfig{};
  std::string text = CV_TRY(read_whole_file(path));
  return parse_persisted(text);
}

// ---------------------------------------------------------------------------
// AppState

AppState::AppState(std::shared_ptr<AppHandle> app_, ApiClient api_, std::filesystem::path data_dir_, AuditLog audit_,
                   DeviceConfig device_, std::shared_ptr<rt::Clock> clock_)
    : app(std::move(app_)),
      api(std::move(api_)),
      data_dir(std::move(data_dir_)),
      audit(std::move(audit_)),
      device(std::move(device_)),
      clock(std::move(clock_)) {}

PersistedConfig AppState::load_persisted() const {
  return corvane::load_persisted(data_dir).value_or(PersistedConfig{});
}

Result<void> AppState::save_persisted(const PersistedConfig& config) {
  std::lock_guard lock(settings_mu_);
  return write_file_atomic(state_file(), serialize_persisted(config));
}

Result<void> AppState::clear_persisted() {
  std::lock_guard lock(settings_mu_);
  std::filesystem::path path = state_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno, "remove " + path.string()));
  return {};
}

Result<void> AppState::update_persisted(const std::function<void(PersistedConfig&)>& change) {
  return change_persisted([&](PersistedConfig& c) {
    change(c);
    return true;
  });
}

// One lock around read, compare and write: two setters racing on different
// keys must not write back each other's stale copy.
Result<void> AppState::change_persisted(const std::function<bool(PersistedConfig&)>& change) {
  std::lock_guard lock(settings_mu_);
  PersistedConfig config = corvane::load_persisted(data_dir).value_or(PersistedConfig{});
  if (!change(config)) return {};
  return write_file_atomic(state_file(), serialize_persisted(config));
}

Result<void> AppState::set_tray_detached(bool value) {
  return change_persisted([&](PersistedConfig& c) { return std::exchange(c.tray_detached, value) != value; });
}

Result<void> AppState::set_widget_visible(bool value) {
  return change_persisted([&](PersistedConfig& c) { return std::exchange(c.widget_visible, value) != value; });
}

Result<void> AppState::set_online_persisted(bool value) {
  return change_persisted([&](PersistedConfig& c) { return std::exchange(c.online, value) != value; });
}

Result<void> AppState::set_locale_persisted(std::string_view locale) {
  return change_persisted([&](PersistedConfig& c) {
    if (c.locale && *c.locale == locale) return false;
    c.locale = std::string(locale);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Start-up

Result<std::filesystem::path> fallback_data_dir() {
  // TMPDIR when set, else /tmp; a TMPDIR that does not exist yet is created
  // like any missing parent of a data folder.
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(fs_error(ec, "create " + base.string()));
  std::filesystem::path dir = base / "corvane";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno, "create " + dir.string()));
  // The temporary folder is shared: a folder someone else put there first
  // (or a link to elsewhere) must not receive our settings and audit log.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno, "inspect " + dir.string()));
  if (S_ISLNK(st.st_mode)) return fail("refusing data folder " + dir.string() + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("refusing data folder " + dir.string() + ": it is not a folder");
  if (st.st_uid != ::geteuid()) return fail("refusing data folder " + dir.string() + ": it belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(os_error(errno, "restrict " + dir.string()));
  return dir;
}

Result<std::shared_ptr<AppState>> app_state_new(std::shared_ptr<AppHandle> app, std::shared_ptr<rt::Clock> clock) {
  std::filesystem::path data_dir;
  if (auto dir = app->app_data_dir())
    data_dir = std::move(*dir);
  else
    data_dir = CV_TRY(fallback_data_dir());

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(fs_error(ec, "create " + data_dir.string()));

  std::string base = resolve_api_base();
  PersistedConfig settings = load_persisted(data_dir).value_or(PersistedConfig{});
  ApiClient api = CV_TRY(ApiClient::create(std::move(base)));
  AuditLog audit = CV_TRY(AuditLog::open(data_dir / kAuditFileName));

  DeviceConfig device;
  device.team_id = settings.team_id;
  device.online = settings.online;
  return std::make_shared<AppState>(std::move(app), std::move(api), std::move(data_dir), std::move(audit),
                                    std::move(device), std::move(clock));
}

// ---------------------------------------------------------------------------
// Environment

std::string resolve_api_base() { return env_value("CORVANE_API_URL").value_or(std::string(kDefaultApiBase)); }

std::string resolve_supabase_url() {
  return env_value("CORVANE_SUPABASE_URL").value_or(std::string(kDefaultSupabaseUrl));
}

std::string resolve_supabase_anon_key() {
  return env_value("CORVANE_SUPABASE_ANON_KEY").value_or(std::string(kDefaultSupabaseAnonKey));
}

std::string api_base(const AppState& state) { return state.api.base; }

}  // namespace corvane
