/*
 * Runs the password sign-in, the password reset, the signed-in question and the sign-out on the
 * shared AppState, and wraps each as a bridge command. A wrapper reads its arguments, runs the
 * operation and encodes the result; the first step that fails ends the command with its error. A
 * sign-in stores the session only after the backend has accepted the login, then records it and
 * shows the widget.
 */
#include "sign_in.hpp"

#include "api.hpp"
#include "audit.hpp"
#include "auth.hpp"
#include "command.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "desktop/widget.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::sign_in {
namespace {

// The sign-in commands were the session code's own: their log lines keep its
// target.
constexpr std::string_view kTarget = "auth";

using auth::check_device_label;
using auth::friendly_login_error;
using auth::hide_widget;
using auth::kClientVersion;
using auth::persist_session;
using auth::wipe_session;
using session_files::device_id;
using session_files::load_refresh;

}  // namespace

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
  // The full error goes to the log, while the caller gets only the friendly text made from it.
  if (!answer) {
    log::warn(kTarget, "sign_in: login failed", {log::e(answer.error())});
    return fail(friendly_login_error(answer.error()));
  }
  // Logs whether a refresh token came, never the token itself.
  log::info(kTarget, "sign_in: login ok",
            {{"has_refresh", answer->refresh_token ? "true" : "false"},
             {"expires_in", std::to_string(answer->expires_in)},
             {"team_id", answer->team_id}});
  CV_TRY_VOID(persist_session(state, *answer, args.device_label));
  if (auto recorded = state.audit.record("signed_in"); !recorded) return fail(recorded.error().display());
  // The handle is null once the shell is gone; the sign-in then still succeeds, without a widget.
  if (auto app = state.handle()) show_widget(*app, state);
  return login_result_for(*answer);
}

Result<void> request_password_reset(AppState& state, std::string_view email) {
  // Text that is not valid UTF-8 skips the trim and is checked as it came.
  std::string_view trimmed = text::valid_utf8(email) ? text::trim(email) : email;
  // A rough check, counted in bytes after the trim: "a@b" has 3 and is refused, "a@bc" has 4 and
  // passes.
  if (trimmed.size() < 4 || trimmed.find('@') == std::string_view::npos) return fail("Enter a valid email address.");
  if (auto sent = state.api.password_reset(trimmed); !sent) {
    log::warn(kTarget, "password_reset: request failed", {log::e(sent.error())});
    return fail("Could not send the reset email. Check your connection and try again.");
  }
  return {};
}

Result<bool> is_signed_in(AppState& state) {
  // A failed read is returned as an error, not as "signed out". It comes before the device lock,
  // which is then held only for the team check.
  auto token = CV_TRY(load_refresh());
  bool team = state.device.with([](DeviceConfig& d) { return d.team_id.has_value(); });
  return token.has_value() && team;
}

Result<void> sign_out(AppState& state) {
  // The wipe comes first: if it fails, no sign-out is recorded and the widget stays as it was. A
  // failed audit row, by contrast, does not stop the sign-out.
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


}  // namespace corvane::sign_in
