#pragma once
// The sign-in commands: the password sign-in, the password reset, the
// signed-in question and the sign-out. They stand above the session, whose
// files and tokens they use, and the widget, which a sign-in shows and a
// sign-out hides.

#include <string>
#include <string_view>

#include "command.hpp"
#include "error.hpp"
#include "page_records.hpp"

namespace corvane {
struct AppState;
}  // namespace corvane

namespace corvane::sign_in {

Result<LoginResult> sign_in_with_password(AppState& state, const LoginArgs& args);
Result<void> request_password_reset(AppState& state, std::string_view email);
Result<bool> is_signed_in(AppState& state);
Result<void> sign_out(AppState& state);

// The same four as bridge commands: arguments read from the call ("args" for
// the sign-in, "email" for the reset), results as compact JSON.
Result<std::string> sign_in_with_password_command(const commands::Call& call);
Result<std::string> request_password_reset_command(const commands::Call& call);
Result<std::string> is_signed_in_command(const commands::Call& call);
Result<std::string> sign_out_command(const commands::Call& call);

}  // namespace corvane::sign_in
