#pragma once
// The presence engine: the 20-second heartbeat loop with its active/idle
// accounting, the online switch and manual status, and the quit-time leave of
// the session; it starts the hourly upload of the audit log's counts
// (audit_upload) beside its loop.
//
// Every wait (the 20-second interval, the 2-second retry, the hourly upload)
// goes through the state's `rt::Clock`, so tests move time by hand.
//
// Locks, in the order they may be taken: the beat gate, then the access-token
// lock, then `device` or `activity` (briefly, never together). The gate is
// held across requests: a periodic beat holds it from its online check
// through its request (token step included), and the offline switch and the
// leave take it, after their own token step, around their offline beat. So a
// periodic beat in flight finishes first, and none reaches the backend after
// an offline beat; the leave closes the gate for good.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_records.hpp"
#include "page_records.hpp"
#include "audit.hpp"
#include "error.hpp"
#include "http.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace corvane {
class AppHandle;
struct AppState;
namespace commands {
struct Call;
}  // namespace commands
}  // namespace corvane

namespace corvane::heartbeat {

inline constexpr std::chrono::seconds kBeatInterval{20};
inline constexpr std::uint32_t kIntervalSeconds = 20;
inline constexpr std::chrono::seconds kRetryDelay{2};
// Idle time from which an interval counts as idle.
inline constexpr std::uint32_t kIdleFromSeconds = 60;
// A wall-clock gap between ticks longer than this is recorded as a wake-up.
inline constexpr std::uint64_t kWakeGapSeconds = 60;
// A silent sync may not undo an explicit switch for this long.
inline constexpr std::int64_t kGraceWholeSeconds = 14;
inline constexpr std::size_t kAwayReasonMaxChars = 80;

using corvane::kOnlineChangedEvent;

// ---------------------------------------------------------------------------
// Background tasks

// Starts the heartbeat loop, then the hourly audit upload, both detached. The
// shared state must already be handed to the shell (an `app` without
// one logs an error and starts nothing).
void spawn(AppHandle& app);
void spawn(std::shared_ptr<AppState> state);

// One tick every 20 seconds, the first at once; a late tick fires once and
// the schedule continues from it. Returns only once the clock is stopped.
void heartbeat_loop(std::shared_ptr<AppState> state);

// The loop's memory between ticks.
struct LoopState {
  // Wall-clock time of the previous tick; none before the first.
  std::optional<rt::WallInstant> previous_tick;
};

// One interval as it was counted for the tick.
struct IntervalCount {
  std::uint32_t active = 0;
  std::uint32_t idle = 0;
};

// What one tick has counted so far: a retry sends the tick counted by the
// first attempt instead of counting it a second time.
struct TickAccount {
  std::optional<IntervalCount> counted;
};

// Everything one tick does after the timer fired: the wake-gap check, the
// online check, the beat, its retry 2 seconds later and the `connected` flag.
void run_tick(AppState& state, LoopState& loop);

// One periodic beat. Succeeds without sending when no team is bound, the user
// is offline, or the session has been left.
Result<void> beat_once(AppState& state, TickAccount& tick);

// The forced beat (going online, on request, at start-up): sent whenever a
// team is bound, online or not. Failures are logged, never returned.
void send_presence_beat(AppState& state);

// ---------------------------------------------------------------------------
// Accounting and the beat body (no I/O; shared by every sender)

// a + b, stopping at 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

// The system idle time in whole seconds, 0 when unknown, saturated to 32 bits.
std::uint32_t sample_idle_seconds(AppHandle& app);

// Counts one 20-second interval of the given idle time into `tracker` and
// answers its class.
IntervalCount count_interval(ActivityTracker& tracker, std::uint32_t idle_seconds);

// The presence fields that every beat copies from `DeviceConfig`.
struct PresenceCopy {
  std::string team_id;
  std::optional<std::string> manual_status;
  std::optional<std::string> away_reason;  // only with "away"
};

// The periodic beat's body.
Heartbeat periodic_body(const PresenceCopy& presence, std::uint32_t idle_seconds, std::uint32_t session_active,
                        std::uint32_t session_idle, IntervalCount interval, std::string window_category,
                        bool connected);
// The forced beat's body.
Heartbeat forced_body(const PresenceCopy& presence, std::uint32_t idle_seconds, std::uint32_t session_active,
                      std::uint32_t session_idle, std::string window_category);
// The offline beat of the online switch ("connected") or of the leave ("offline").
Heartbeat offline_body(std::string team_id, std::uint32_t idle_seconds, std::uint32_t session_active,
                       std::uint32_t session_idle, std::string window_category, std::string_view connection_state);

// ---------------------------------------------------------------------------
// Presence record and online switch

// The one place the online flag changes: stamps the manual switch when asked,
// then (on a change) persists the flag and tells the pages. Answers whether
// the flag changed.
bool apply_online_flag(AppState& state, bool online, bool manual);
// Goes online when offline: switch, counter reset, forced beat (awaited).
void go_online(AppState& state);
// The user's switch. Going offline sends an offline beat and clears the task.
void set_online(AppState& state, bool online);
// Adopts the server's view unless an explicit switch happened less than 15 s
// ago. Answers the flag held afterwards.
bool sync_online_silent(bool online, AppState& state);
bool is_online(AppState& state);
// Trims the status (Unicode White_Space); keeps a trimmed reason of at most 80
// characters only with the status "away".
void set_manual_status(AppState& state, std::optional<std::string> status, std::optional<std::string> away_reason);
void force_presence_beat(AppState& state);


// ---------------------------------------------------------------------------
// Activity commands

void sync_activity(AppState& state, std::uint32_t today_active, std::uint32_t today_idle,
                   std::optional<std::uint32_t> task_active, std::optional<std::uint32_t> task_idle);
ActivitySnapshot session_activity(AppState& state);

// ---------------------------------------------------------------------------
// Leaving the session

// The quit-time leave: an offline beat, then the task clear. Never fails;
// every failure is a warning. Afterwards no periodic beat is sent any more.
void leave_session(AppState& state);
// The same under `cancel`: once it is cancelled no further request of the
// leave goes out (the token refresh's included), the one in flight is
// abandoned, and the leave ends without a word.
void leave_session(AppState& state, const http::CancelToken& cancel);

// "d" + the first 8 characters of the device id + "-" + the Unix time in
// nanoseconds as 24 lower-case hexadecimal digits (0 before the epoch).
std::string client_event_id(std::string_view device_id, rt::WallInstant now);
// The same at the current wall-clock time.
std::string client_event_id(std::string_view device_id);

// "desktop:" and the device id: sent beside the client event id.
std::string client_id(std::string_view device_id);

// ---------------------------------------------------------------------------
// Commands of the bridge

Result<std::string> is_online_command(const commands::Call& call);
Result<std::string> sync_online_silent_command(const commands::Call& call);
Result<std::string> set_online_command(const commands::Call& call);
Result<std::string> set_manual_status_command(const commands::Call& call);
Result<std::string> force_presence_beat_command(const commands::Call& call);
Result<std::string> sync_activity_command(const commands::Call& call);
Result<std::string> session_activity_command(const commands::Call& call);

}  // namespace corvane::heartbeat
