#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "files.hpp"
#include "json.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "text.hpp"

namespace corvane {

namespace {

void append_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    json::append_string(out, *v);
  else
    out += "null";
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
  // lstat: a link whose target is gone is still something in the file's
  // place, which the read refuses and the start reports.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PersistedConfig{};
  auto text = CV_TRY(files::read_file(path));
  if (!text) return fail(files::os_error_at(ENOENT, "open " + path.string()));
  return parse_persisted(*text);
}

namespace {

// The settings, or the defaults when the file is missing or unreadable;
// `set_aside` tells whether its content could not be read as settings
// (garbage, empty, cut, oversized), `unopened` whether the file could not be
// opened at all (a link, a folder, a FIFO, a denied open), which is left alone.
PersistedConfig load_checked(const std::filesystem::path& folder, std::optional<Error>* set_aside,
                             std::optional<Error>* unopened = nullptr) {
  auto loaded = load_persisted(folder);
  if (loaded) return std::move(*loaded);
  const Error& e = loaded.error();
  bool not_opened = (e.message.starts_with("refusing ") && !files::is_too_large(e)) ||
                    e.message.find("(os error") != std::string::npos;
  std::optional<Error>* out = not_opened ? unopened : set_aside;
  if (out != nullptr) *out = e;
  return PersistedConfig{};
}

// Such a file would be overwritten by the next change without a trace: it is
// kept as state.json.corrupt first, with a warning.
void set_aside(const std::filesystem::path& folder, const Error& why) {
  std::filesystem::path path = folder / kStateFileName;
  std::filesystem::path aside = path;
  aside += kCorruptSuffix;
  if (::rename(path.c_str(), aside.c_str()) == 0)
    log::warn("state", "unreadable settings file kept aside, using defaults",
              {{"path", path.string()}, {"kept_as", aside.string()}, log::e(why)});
}

// state.json's bytes for `config`. A file the reader would refuse (a team id
// or label of tens of kilobytes) would read as the defaults at the next start
// and sign the user out: such settings are refused, and the file on disk
// stays as it was.
Result<std::string> settings_bytes(const std::filesystem::path& path, const PersistedConfig& config) {
  std::string bytes = serialize_persisted(config);
  if (bytes.size() > files::kMaxFileBytes)
    return fail("refusing to write " + path.string() + ": the settings are larger than " +
                std::to_string(files::kMaxFileBytes) + " bytes");
  return bytes;
}

}  // namespace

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

PersistedConfig AppState::load_persisted() const { return load_checked(data_dir, nullptr); }

Result<void> AppState::save_persisted(const PersistedConfig& config) {
  std::lock_guard lock(settings_mu_);
  return files::write_file_atomic(state_file(), CV_TRY(settings_bytes(state_file(), config)));
}

Result<void> AppState::clear_persisted() {
  std::lock_guard lock(settings_mu_);
  std::filesystem::path path = state_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(files::os_error_at(errno, "remove " + path.string()));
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
  std::optional<Error> unreadable;
  PersistedConfig config = load_checked(data_dir, &unreadable);
  if (!change(config)) return {};
  std::string bytes = CV_TRY(settings_bytes(state_file(), config));
  if (unreadable) set_aside(data_dir, *unreadable);
  return files::write_file_atomic(state_file(), bytes);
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

Result<std::shared_ptr<AppState>> app_state_new(std::shared_ptr<AppHandle> app, std::shared_ptr<rt::Clock> clock) {
  std::filesystem::path data_dir = CV_TRY(session_files::prepare_data_dir());
  // Writes cut short by a crash or a kill leave their temporary files.
  files::remove_stale_temp_files(data_dir, {"refresh-token.tmp"});

  std::string base = resolve_api_base();
  std::optional<Error> unreadable;
  std::optional<Error> unopened;
  PersistedConfig settings = load_checked(data_dir, &unreadable, &unopened);
  if (unreadable)
    log::warn("state", "settings file unreadable, using defaults",
              {{"path", (data_dir / kStateFileName).string()}, log::e(*unreadable)});
  // The user is signed out by this as surely as by garbage in the file.
  if (unopened)
    log::warn("state", "settings file could not be opened, using defaults",
              {{"path", (data_dir / kStateFileName).string()}, log::e(*unopened)});
  ApiClient api = CV_TRY(ApiClient::create(std::move(base)));
  AuditLog audit = CV_TRY(AuditLog::open(data_dir / kAuditFileName));

  DeviceConfig device;
  device.team_id = settings.team_id;
  device.online = settings.online;
  return std::make_shared<AppState>(std::move(app), std::move(api), std::move(data_dir), std::move(audit),
                                    std::move(device), std::move(clock));
}

std::string api_base(const AppState& state) { return state.api.base; }

}  // namespace corvane
