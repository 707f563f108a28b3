#pragma once
// Browser sign-in: the authorization-code flow with PKCE (S256) against the
// hosted authentication service, with a one-shot HTTP listener on 127.0.0.1
// as the redirect target. The code from the browser is traded for an access
// token of the auth service, that token for a device session with the
// backend, and the session is stored like a password sign-in.
//
// Everything runs inside the command's own task, with no thread of its own:
// the listener is a plain socket polled against the attempt's deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_records.hpp"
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
inline constexpr std::string_view kDeviceLabel = "macOS agent";
inline constexpr std::string_view kTimedOut = "Sign-in timed out. Try again.";

// Answers of the loopback listener for requests that carry neither a code nor an error.
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct PkcePair {
  std::string verifier;   // 64 characters of base64url
  std::string challenge;  // 43 characters: base64url(SHA-256(verifier))
};

// A fresh pair from 48 secure random bytes.
Result<PkcePair> pkce_pair();
// base64url(SHA-256(verifier)), without padding.
std::string pkce_challenge(std::string_view verifier);

// RFC 4648 section 5 alphabet, no padding.
std::string base64url_nopad(std::string_view bytes);

// Percent-encodes every byte except ASCII letters, digits and - _ . ~
std::string url_encode(std::string_view text);

// base (trailing slashes removed) + /auth/v1/authorize?provider=..&redirect_to=..
// &code_challenge=..&code_challenge_method=s256. No state and no scope: PKCE
// already binds the code to this attempt's verifier.
std::string build_authorize_url(std::string_view base, std::string_view provider, std::string_view redirect_uri,
                                std::string_view challenge);

struct CallbackOutcome {
  enum class Kind { Nothing, Code, Error };
  Kind kind = Kind::Nothing;
  std::string text;  // the code, or the error text

  bool operator==(const CallbackOutcome&) const = default;
};

// Reads `code`, `error` and `error_description` from a request target's query.
CallbackOutcome parse_callback_query(std::string_view target);

// Complete HTTP answers (status line, headers, blank line, page).
std::string success_response();
std::string error_response(std::string_view message);

// A bound, listening TCP socket on 127.0.0.1. Closed when destroyed.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;

  Listener() = default;
  explicit Listener(int f) : fd(f) {}
  Listener(Listener&& o) noexcept : fd(o.fd), port(o.port) { o.fd = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  void close();
};

// Binds 127.0.0.1 with port 0 and starts listening. Errors carry the system's text.
Result<Listener> bind_loopback();
// Reads the bound port back from the socket into `listener.port`.
Result<void> read_local_port(Listener& listener);

// Serves the listener until a callback carries a code (answered with the
// success page) or an error (answered with the failure page, then returned as
// a plain error). Every other request gets its fixed answer and the wait goes
// on. Gives up with "Sign-in timed out. Try again." at `deadline`. Takes the
// listener and closes it whichever way it returns.
Result<std::string> wait_for_callback(Listener listener, std::chrono::steady_clock::time_point deadline);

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

namespace internal {
// How long the flow waits for the browser; 300 s unless a test shortens it.
std::chrono::milliseconds callback_limit();
void set_callback_limit(std::chrono::milliseconds limit);
// Per-connection limit on the single read of a request; 5 s unless a test shortens it.
std::chrono::milliseconds read_limit();
void set_read_limit(std::chrono::milliseconds limit);
}  // namespace internal

}  // namespace corvane::oauth

template <>
struct corvane::json::Record<corvane::oauth::SupabaseTokenResponse> {
  static constexpr std::string_view name = "SupabaseTokenResponse";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(field("access_token", &corvane::oauth::SupabaseTokenResponse::access_token));
};
