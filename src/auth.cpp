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
#include "log.hpp"
#include "session_files.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::auth {
namespace {

using session_files::clear_refresh;
using session_files::device_id;
using session_files::load_refresh;
using session_files::store_refresh;
using session_files::token_path;

constexpr std::string_view kTarget = "auth";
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

}  // namespace

void hide_widget(AppState& state) {
  auto app = state.handle();
  if (!app) return;
  if (app->window_exists(kWidgetLabel)) (void)app->hide_window(kWidgetLabel);
}

namespace {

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

Result<void> check_device_label(std::string_view label) {
  if (label.size() > kMaxDeviceLabelBytes)
    return fail("The device label is too long (at most " + std::to_string(kMaxDeviceLabelBytes) + " bytes).");
  return {};
}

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

}  // namespace corvane::auth
