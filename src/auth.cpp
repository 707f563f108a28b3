#include "auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "api.hpp"
#include "files.hpp"
#include "audit.hpp"
#include "command.hpp"
#include "shell_commands.hpp"
#include "log.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kTarget = "auth";
constexpr std::string_view kAppFolder = "app.corvane.agent";
constexpr auto kReuseMargin = std::chrono::seconds(60);
constexpr auto kConflictPause = std::chrono::seconds(1);

// ---------------------------------------------------------------------------
// Small helpers


// ---------------------------------------------------------------------------
// The stored session's generation
//
// The refresh-token file is one per user, not per AppState, so its guard is
// process-wide. Every replacement or removal of the stored session (sign-in,
// sign-out, the wipe) bumps the generation under `g_session_mu`; a refresh
// notes the generation together with the token it read, and stores its answer
// (or wipes on a 401) only when no such change happened in between. Without
// that, a refresh that was in flight during a sign-out would write a rotated
// token back, and one in flight during a new sign-in would replace or wipe the
// newer session. Lock order: token_cache, then g_session_mu, then device.

std::mutex g_session_mu;
std::uint64_t g_generation = 0;  // guarded by g_session_mu

// The largest lifetime that still fits the monotonic clock when added to `now`.
rt::MonoInstant expiry_after(rt::MonoInstant now, std::uint64_t seconds) {
  using std::chrono::duration_cast;
  const auto room = duration_cast<std::chrono::seconds>(rt::MonoInstant::max() - now).count();
  if (room <= 0) return rt::MonoInstant::max();
  if (seconds >= static_cast<std::uint64_t>(room)) return rt::MonoInstant::max();
  return now + duration_cast<rt::Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

bool usable(const AccessTokenCache& cache, rt::MonoInstant now) {
  return cache.cached_token && cache.valid_until && *cache.valid_until > now + kReuseMargin;
}

void clear_cache(AccessTokenCache& cache) {
  cache.cached_token.reset();
  cache.valid_until.reset();
}

void hide_widget(AppState& state) {
  auto app = state.handle();
  if (!app) return;
  if (app->window_exists(kWidgetLabel)) (void)app->hide_window(kWidgetLabel);
}

void forget_team(AppState& state) {
  auto device = state.device.lock();
  device->team_id.reset();
  device->manual_status.reset();
}

// The local sign-out after the backend refused the refresh token for good.
// The caller holds the token-cache lock (`cache`). None when the stored session
// changed since the refresh read its token (`generation`): the 401 was for a
// session that is already gone, and the newer one stays.
std::optional<Error> wipe_for_dead_session(AppState& state, AccessTokenCache& cache, std::string_view body,
                                           std::uint64_t generation) {
  {
    std::lock_guard session(g_session_mu);
    if (g_generation != generation) return std::nullopt;
    log::warn(kTarget, "refresh: definitive 401 from server, wiping local session", {{"body", std::string(body)}});
    ++g_generation;
    (void)clear_refresh();
    (void)state.clear_persisted();
    forget_team(state);
  }
  clear_cache(cache);
  hide_widget(state);
  (void)state.audit.record("refresh_unauthorized_signed_out");
  return Error(std::string(kSessionExpired));
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

namespace {

// Earlier versions kept the token under $HOME/.local/share whatever
// XDG_DATA_HOME said. A token found only there is moved once, owner-only, so
// nobody is signed out by the upgrade.
void move_legacy_token(const std::filesystem::path& path) {
  auto home = files::env_home();
  if (!home || home->empty()) return;
  std::filesystem::path old = std::filesystem::path(*home) / ".local" / "share" / kAppFolder / "refresh-token";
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
  std::filesystem::path dir;
  // The data folder's own rule, so the token sits beside state.json and
  // audit.sqlite; a HOME that is set but empty still names a (relative) folder.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/' && text::valid_utf8(xdg)) {
    dir = std::filesystem::path(xdg) / kAppFolder;
  } else if (auto home = files::env_home()) {
    dir = std::filesystem::path(*home) / ".local" / "share" / kAppFolder;
  } else if (auto base = files::user_data_base()) {
    dir = *base / kAppFolder;
  } else {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = tmp / "corvane";
  }
  CV_TRY_VOID(files::create_private_dir(dir));
  std::filesystem::path path = dir / "refresh-token";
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

std::optional<std::filesystem::path> device_id_path() {
  if (auto home = files::env_home()) return std::filesystem::path(*home) / ".local" / "share" / "corvane" / "device-id";
  if (auto base = files::user_data_base()) return *base / "corvane" / "device-id";
  return std::nullopt;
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
  if (!path) return fail(std::string(kNoDataDir));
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

// ---------------------------------------------------------------------------
// Session

Result<std::string> ensure_access_token(AppState& state) {
  auto cache = state.token_cache.lock();
  if (usable(*cache, state.clock->now())) return *cache->cached_token;

  // A concurrent sign-in or sign-out makes an answer stale; the acquisition
  // then starts over from the file. Each restart needs such a change, so a
  // few rounds are plenty.
  for (int round = 0; round < 3; ++round) {
    std::uint64_t generation = 0;
    std::optional<std::string> refresh_token;
    {
      std::lock_guard session(g_session_mu);
      generation = g_generation;
      refresh_token = CV_TRY(load_refresh());
    }
    if (!refresh_token) return fail(std::string(kNotSignedIn));
    std::string id = CV_TRY(device_id());

    RefreshOutcome outcome = state.api.refresh_session(*refresh_token, id);
    bool stale = false;
    for (int attempt = 0; attempt < 2 && !stale; ++attempt) {
      const bool retry = attempt == 1;
      if (auto* ok = std::get_if<RefreshResponse>(&outcome)) {
        {
          std::lock_guard session(g_session_mu);
          if (g_generation != generation) {
            stale = true;
            break;
          }
          if (ok->refresh_token) CV_TRY_VOID(store_refresh(*ok->refresh_token));
        }
        cache->cached_token = ok->access_token;
        cache->valid_until = expiry_after(state.clock->now(), ok->expires_in);
        return ok->access_token;
      }
      if (auto* denied = std::get_if<refresh::Unauthorized>(&outcome)) {
        auto expired = wipe_for_dead_session(state, *cache, denied->body, generation);
        if (!expired) {
          stale = true;
          break;
        }
        return fail(std::move(*expired));
      }
      if (auto* conflict = std::get_if<refresh::RotationConflict>(&outcome)) {
        if (retry) {
          log::warn(kTarget, "refresh: 409 rotation_conflict on retry, leaving session intact",
                    {{"body", conflict->body}});
          clear_cache(*cache);
          return fail(std::string(kRotationConflict));
        }
        log::warn(kTarget, "refresh: 409 rotation_conflict, retrying once on grace path", {{"body", conflict->body}});
        (void)state.audit.record("refresh_rotation_conflict_retried");
        // A conflicting rotation settles on the backend within a moment. The
        // lock stays held, so no other caller of ours refreshes in between.
        state.clock->sleep_for(kConflictPause);
        outcome = state.api.refresh_session(*refresh_token, id);
        continue;
      }
      auto& other = std::get<refresh::Other>(outcome);
      if (!retry) {
        log::warn(kTarget, "refresh: transient error, leaving session intact", {{"error", other.error.display()}});
        (void)state.audit.record("refresh_transient_error");
      }
      clear_cache(*cache);
      return fail(other.error);
    }
  }
  clear_cache(*cache);
  return fail(std::string(kNotSignedIn));
}

namespace {

Result<void> check_device_label(std::string_view label) {
  if (label.size() > kMaxDeviceLabelBytes)
    return fail("The device label is too long (at most " + std::to_string(kMaxDeviceLabelBytes) + " bytes).");
  return {};
}

}  // namespace

Result<void> persist_session(AppState& state, const LoginResponse& answer, std::string_view device_label) {
  if (!answer.refresh_token) {
    log::error(kTarget, "persist_session: server returned no refresh_token");
    return fail("Server did not return a refresh token. Try again.");
  }
  CV_TRY_VOID(check_device_label(device_label));
  const std::string& token = *answer.refresh_token;
  {
    // The lock is held from the store to the settings write, so no refresh
    // for the previous session looks at the file in between. The generation
    // moves on only once the new session is complete: after a failure the
    // previous session is back as it was, and a refresh in flight for it
    // still stores its answer.
    std::lock_guard session(g_session_mu);
    auto path = CV_TRY(token_path());
    // What a failure puts back: the previous file's bytes and team. A file
    // that cannot be read held no usable session, and goes.
    std::optional<std::string> previous;
    if (auto before = files::read_file(path); before && *before) previous = std::move(**before);
    const std::optional<std::string> previous_team = state.device.lock()->team_id;
    auto undo = [&] {
      if (previous) {
        if (auto put_back = files::write_file_atomic(path, *previous); !put_back)
          log::error(kTarget, "persist_session: previous session could not be put back", {log::e(put_back.error())});
      } else {
        (void)clear_refresh();
      }
      state.device.lock()->team_id = previous_team;
    };

    if (auto stored = store_refresh(token); !stored) {
      const Error& e = stored.error();
      log::error(kTarget, "persist_session: refresh store failed", {log::e(e)});
      (void)state.audit.record("keychain_write_fail:" + e.display());
      return fail("Could not store credentials: " + e.display());
    }
    log::info(kTarget, "persist_session: refresh stored");
    (void)state.audit.record("keychain_write_ok");

    auto back = load_refresh();
    if (!back) {
      (void)state.audit.record("keychain_readback_err:" + back.error().display());
      undo();
      return fail("Could not read credentials: " + back.error().display());
    }
    if (!*back) {
      (void)state.audit.record("keychain_readback_none");
      undo();
      return fail(
          "Could not read credentials back after writing them. The OS may have blocked access. Quit and reopen the "
          "app, then retry.");
    }
    if (**back != token) {
      (void)state.audit.record("keychain_readback_mismatch");
      undo();
      return fail("Credential storage returned a different value than what we wrote. Try signing out and back in.");
    }
    log::info(kTarget, "persist_session: refresh readback ok");
    (void)state.audit.record("keychain_readback_ok");

    state.device.lock()->team_id = answer.team_id;
    auto saved = state.update_persisted([&](PersistedConfig& config) {
      config.team_id = answer.team_id;
      config.device_label = std::string(device_label);
    });
    if (!saved) {
      log::error(kTarget, "persist_session: save_persisted failed", {log::e(saved.error())});
      // A half-stored session would answer "signed in" with no settings
      // behind it: the sign-in did not happen.
      undo();
      return fail(saved.error().display());
    }
    ++g_generation;
  }
  log::info(kTarget, "persist_session: state.json saved");

  // Seeding is a courtesy: a refresh in progress holds the lock, and the next
  // caller then refreshes with the token stored above.
  if (auto cache = state.token_cache.try_lock()) {
    (*cache)->cached_token = answer.access_token;
    (*cache)->valid_until = expiry_after(state.clock->now(), answer.expires_in);
  }
  clear_cache(*state.realtime_cache.lock());
  return {};
}

void clear_access_cache(AppState& state) { clear_cache(*state.token_cache.lock()); }

Result<void> wipe_session(AppState& state) {
  {
    // The generation moves on only once the token file is gone: a sign-out
    // that could not delete it leaves the session, and a refresh in flight
    // for it, as they were.
    std::lock_guard session(g_session_mu);
    CV_TRY_VOID(clear_refresh());
    ++g_generation;
    CV_TRY_VOID(state.clear_persisted());
    forget_team(state);
  }
  clear_access_cache(state);
  clear_cache(*state.realtime_cache.lock());
  return {};
}

// ---------------------------------------------------------------------------
// User-facing texts

namespace {

// The sentences are chosen by what the exchange came to: the answer's status,
// its body's error code, or no answer at all. Never by the text, which holds
// the URL, so a port such as 40123 reads as no status at all.
long status_of(const Exchange* x) { return x != nullptr && !x->no_answer ? x->status : 0; }
bool code_is(const Exchange* x, std::string_view code) { return x != nullptr && !x->no_answer && x->code == code; }
bool unanswered(const Exchange* x) { return x != nullptr && x->no_answer; }

constexpr std::string_view kNoTeam = "You're signed in, but not on a team yet. Finish setup in the web app first.";

}  // namespace

std::string friendly_login_error(const Error& e) {
  const Exchange* x = e.exchange_in_chain();
  const long status = status_of(x);
  if (status == 401) return "Wrong email or password.";
  if (status == 403) return std::string(kNoTeam);
  if (status == 429) return "Too many sign-in attempts. Wait a minute and retry.";
  if (unanswered(x)) return "Couldn't reach the Corvane server. Check your connection and try again.";
  return e.message;
}

std::string friendly_supabase_error(const Error& e) {
  const Exchange* x = e.exchange_in_chain();
  const long status = status_of(x);
  if (code_is(x, "invalid_supabase_token") || status == 401) return "Sign-in could not be verified. Try again.";
  if (code_is(x, "no_team") || status == 403) return std::string(kNoTeam);
  // Our own text, ahead of the connection rule as it always was.
  if (e.chain_contains("Sign-in timed out")) return e.message;
  if (unanswered(x)) return "Couldn't reach the server. Check your connection and try again.";
  return e.message;
}

// ---------------------------------------------------------------------------
// Commands

Result<LoginResult> sign_in_with_password(AppState& state, const LoginArgs& args) {
  // Refused before the backend hears of it: the label is stored with the session.
  CV_TRY_VOID(check_device_label(args.device_label));
  std::string id = CV_TRY(device_id());
  log::info(kTarget, "sign_in: begin", {{"device_id", id}, {"device_label", args.device_label}});
  auto answer = state.api.login(LoginRequest{.email = args.email,
                                             .password = args.password,
                                             .device_id = id,
                                             .device_label = args.device_label,
                                             .client_version = std::string(kClientVersion)});
  if (!answer) {
    log::warn(kTarget, "sign_in: login failed", {log::e(answer.error())});
    return fail(friendly_login_error(answer.error()));
  }
  log::info(kTarget, "sign_in: login ok",
            {{"has_refresh", answer->refresh_token ? "true" : "false"},
             {"expires_in", std::to_string(answer->expires_in)},
             {"team_id", answer->team_id}});
  CV_TRY_VOID(persist_session(state, *answer, args.device_label));
  if (auto recorded = state.audit.record("signed_in"); !recorded) return fail(recorded.error().display());
  if (auto app = state.handle()) show_widget(*app, state);
  return login_result_for(*answer);
}

Result<void> request_password_reset(AppState& state, std::string_view email) {
  std::string_view trimmed = text::valid_utf8(email) ? text::trim(email) : email;
  if (trimmed.size() < 4 || trimmed.find('@') == std::string_view::npos) return fail("Enter a valid email address.");
  if (auto sent = state.api.password_reset(trimmed); !sent) {
    log::warn(kTarget, "password_reset: request failed", {log::e(sent.error())});
    return fail("Could not send the reset email. Check your connection and try again.");
  }
  return {};
}

Result<bool> is_signed_in(AppState& state) {
  auto token = CV_TRY(load_refresh());
  bool team = state.device.with([](DeviceConfig& d) { return d.team_id.has_value(); });
  return token.has_value() && team;
}

Result<void> sign_out(AppState& state) {
  CV_TRY_VOID(wipe_session(state));
  (void)state.audit.record("sign_out");
  hide_widget(state);
  return {};
}

Result<std::string> sign_in_with_password_command(const commands::Call& call) {
  auto args = CV_TRY(commands::arg_record<LoginArgs>(call, "args"));
  auto result = CV_TRY(sign_in_with_password(*call.state, args));
  return commands::answer(result);
}

Result<std::string> request_password_reset_command(const commands::Call& call) {
  auto email = CV_TRY(commands::arg_text(call, "email"));
  CV_TRY_VOID(request_password_reset(*call.state, email));
  return commands::answer_null();
}

Result<std::string> is_signed_in_command(const commands::Call& call) {
  bool signed_in = CV_TRY(is_signed_in(*call.state));
  return commands::answer(signed_in);
}

Result<std::string> sign_out_command(const commands::Call& call) {
  CV_TRY_VOID(sign_out(*call.state));
  return commands::answer_null();
}

}  // namespace corvane::auth
