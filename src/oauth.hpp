#pragma once
// Browser sign-in: the authorization-code flow with PKCE (S256) against the
// hosted authentication service, with a one-shot HTTP listener on 127.0.0.1
// as the redirect target. The code from the browser is traded for an access
// token of the auth service, that token for a device session with the
// backend, and the session is stored like a password sign-in.
//
// Everything runs inside the command's own task, with no thread of its own:
// the listener (loopback.hpp) is a plain socket polled against the attempt's
// deadline; the verifier and challenge come from pkce.hpp.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_records.hpp"
#include "page_records.hpp"
#include "loopback.hpp"
#include "pkce.hpp"
#include "error.hpp"
#include "record.hpp"

namespace corvane {
struct AppState;
namespace commands {
struct Call;
}  // namespace commands
}  // namespace corvane

namespace corvane::oauth {

// The browser flow always names the device this way; the page never sends a label.
inline constexpr std::string_view kDeviceLabel = "Linux agent";

// Percent-encodes every byte except ASCII letters, digits and - _ . ~
std::string url_encode(std::string_view text);

// base (trailing slashes removed) + /auth/v1/authorize?provider=..&redirect_to=..
// &code_challenge=..&code_challenge_method=s256. No state and no scope: PKCE
// binds the code to this attempt's verifier, and the redirect target's
// unguessable path (loopback.hpp) binds the callback to this attempt.
std::string build_authorize_url(std::string_view base, std::string_view provider, std::string_view redirect_uri,
                                std::string_view challenge);

// The answer of the auth service's token endpoint; other keys are ignored.
struct SupabaseTokenResponse {
  std::string access_token;
};

// POST base/auth/v1/token?grant_type=pkce with its own short-lived HTTP client.
Result<std::string> exchange_pkce_code(std::string_view base, std::string_view anon_key, std::string_view code,
                                       std::string_view verifier);

// Steps from the device id to the stored session. Errors are the raw chain;
// the command maps them to the user's text.
Result<LoginResponse> run_oauth_flow(AppState& state, std::string_view provider, std::string_view base,
                                     std::string_view anon_key);

// The command. The error's display text is the user-facing sentence.
Result<LoginResult> sign_in_with_provider(AppState& state, std::string_view provider);
// The same as a bridge command: `provider` read from the call, the result as compact JSON.
Result<std::string> sign_in_with_provider_command(const commands::Call& call);

}  // namespace corvane::oauth

template <>
struct corvane::json::Record<corvane::oauth::SupabaseTokenResponse> {
  static constexpr std::string_view name = "SupabaseTokenResponse";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("access_token", &corvane::oauth::SupabaseTokenResponse::access_token));
};
