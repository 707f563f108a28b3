#pragma once
// The one shared application state and the settings file state.json.
//
// `AppState` is created once at start-up and shared by reference count; it is
// never replaced. Only the records behind its locks change:
//   device, activity          plain mutexes, held briefly, never across a wait
//                             and never together
//   token_cache, realtime_cache
//                             may be held across network requests; the
//                             realtime one always first
//   settings                  serialises every read-compare-write of
//                             state.json; nothing else is taken under it

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api.hpp"
#include "page_records.hpp"
#include "audit.hpp"
#include "config.hpp"
#include "error.hpp"
#include "app_handle.hpp"
#include "record.hpp"
#include "runtime.hpp"

namespace corvane {

// A value that is only reached through its mutex.
//
//   auto device = state.device.lock();
//   device->online = true;            // unlocked when `device` goes
//
//   bool online = state.device.with([](DeviceConfig& d) { return d.online; });
template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  class Locked {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class Guarded;
    Locked(std::unique_lock<Mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(std::unique_lock<Mutex>(mu_), &value_); }
  // None when another holder has it right now.
  std::optional<Locked> try_lock() {
    std::unique_lock<Mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Locked(std::move(l), &value_);
  }
  template <typename F>
  decltype(auto) with(F&& fn) {
    std::lock_guard l(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  Mutex mu_;
  T value_{};
};

// The presence record.
struct DeviceConfig {
  std::optional<std::string> team_id;
  std::optional<std::string> manual_status;
  std::optional<std::string> away_reason;
  // The last explicit online switch (the user's, or going online by itself).
  std::optional<rt::MonoInstant> last_online_toggle;
  bool connected = true;
  bool online = true;
};

// The activity counters; `session_activity` hands the pages a copy of this
// very record, so the two share one definition.
using ActivityTracker = ActivitySnapshot;

// Orders the heartbeat loop's beats against the offline beats of the online
// switch and the leave: each holds it across its request (heartbeat module).
struct BeatGate {
  bool closed = false;  // the session was left: no periodic beat any more
};

struct AccessTokenCache {
  std::optional<std::string> cached_token;
  std::optional<rt::MonoInstant> valid_until;
};

// The contents of state.json. A default-constructed record is "the defaults".
struct PersistedConfig {
  std::optional<std::string> team_id;
  std::optional<std::string> device_label;
  bool widget_visible = false;
  bool tray_detached = false;
  bool online = true;
  std::optional<std::string> locale;

  bool operator==(const PersistedConfig&) const = default;
};

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kAuditFileName = "audit.sqlite";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

struct AppState {
  // The shell's handle. Weak: the handle's registry holds this state, and a
  // strong reference back would keep both alive for ever.
  std::weak_ptr<AppHandle> app;
  ApiClient api;
  std::filesystem::path data_dir;
  AuditLog audit;
  Guarded<DeviceConfig> device;
  Guarded<ActivityTracker> activity;
  Guarded<AccessTokenCache, rt::AsyncMutex> token_cache;
  Guarded<AccessTokenCache, rt::AsyncMutex> realtime_cache;
  Guarded<BeatGate, rt::AsyncMutex> beat_gate;
  // Monotonic instants (last_online_toggle, valid_until) come from here.
  std::shared_ptr<rt::Clock> clock;

  AppState(std::shared_ptr<AppHandle> app, ApiClient api, std::filesystem::path data_dir, AuditLog audit,
           DeviceConfig device, std::shared_ptr<rt::Clock> clock);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // state.json's contents; the defaults when it is absent or unreadable.
  PersistedConfig load_persisted() const;
  // Replaces state.json with `config` (written whole, atomically).
  Result<void> save_persisted(const PersistedConfig& config);
  // Deletes state.json; no file is success.
  Result<void> clear_persisted();
  // Read-modify-write under the settings lock, for callers that change more
  // than one key (storing a new session). Starts from the defaults when the
  // file is unreadable; always writes.
  Result<void> update_persisted(const std::function<void(PersistedConfig&)>& change);

  // Each writes only when the stored value differs; an unreadable file counts
  // as the defaults and is replaced at the first change.
  Result<void> set_tray_detached(bool value);
  Result<void> set_widget_visible(bool value);
  Result<void> set_online_persisted(bool value);
  Result<void> set_locale_persisted(std::string_view locale);

  std::filesystem::path state_file() const { return data_dir / kStateFileName; }

  // The shell's handle while the shell is there; null once it is gone.
  std::shared_ptr<AppHandle> handle() const { return app.lock(); }

 private:
  // Loads (defaults when unreadable), lets `change` edit, and writes only when
  // it answers true; all under `settings_mu_`.
  Result<void> change_persisted(const std::function<bool(PersistedConfig&)>& change);
  std::mutex settings_mu_;
};

// Builds the shared state: data folder (session_files::prepare_data_dir, which
// the shell also calls before anything else writes there), settings, API
// client, audit log.
Result<std::shared_ptr<AppState>> app_state_new(std::shared_ptr<AppHandle> app,
                                                std::shared_ptr<rt::Clock> clock = rt::Clock::real());

// Reads `folder`/state.json. No file (or no metadata) is the defaults; a read
// or parse failure is the error.
Result<PersistedConfig> load_persisted(const std::filesystem::path& folder);
// Parses state.json's text.
Result<PersistedConfig> parse_persisted(std::string_view text);
// The exact bytes written to state.json.
std::string serialize_persisted(const PersistedConfig& config);

// Command `api_base`: the API client's base URL as resolved at start.
std::string api_base(const AppState& state);

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::PersistedConfig> {
  using T = corvane::PersistedConfig;
  static constexpr std::string_view name = "PersistedConfig";
  static constexpr Absent absent = Absent::Null;
  // team_id and device_label have no default: an array must carry both.
  static constexpr auto fields = std::make_tuple(
      field("team_id", &T::team_id), field("device_label", &T::device_label),
      defaulted("widget_visible", &T::widget_visible), defaulted("tray_detached", &T::tray_detached),
      defaulted("online", &T::online), defaulted("locale", &T::locale));
};
