/*
 * Carries a browser sign-in from the provider's name to a stored device session. The command entry
 * reads the provider and calls `sign_in_with_provider`, which looks up the service's URL and key
 * and runs `run_oauth_flow`. The flow's order matters: the listener's port is part of the redirect
 * target, so the socket is bound before the authorize URL is built, and the verifier made at the
 * start is held until the code is exchanged. Failures travel up as the raw chain and become the
 * user's text in one place, `sign_in_with_provider`.
 */
#include "oauth.hpp"

#include <optional>

#include "api.hpp"
#include "audit.hpp"
#include "auth.hpp"
#include "http.hpp"
#include "command.hpp"
#include "json.hpp"
#include "desktop/widget.hpp"
#include "log.hpp"
#include "session_files.hpp"
#include "app_handle.hpp"
#include "state.hpp"
#include "text.hpp"

namespace corvane::oauth {

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // The shift needs an unsigned value, because a byte above 127 can be a negative `char` and
    // would index outside `kHex`. Byte 0xC3 is 195 here: 195 >> 4 is 12 ('C') and 195 & 15 is 3,
    // giving "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The three variable values are encoded so that none can end its parameter or start another: the
// "://" of the redirect target, for instance, becomes "%3A%2F%2F". `base` is copied as it is,
// apart from its trailing slashes.
std::string build_authorize_url(std::string_view base, std::string_view provider, std::string_view redirect_uri,
                                std::string_view challenge) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/auth/v1/authorize?provider=";
  url += url_encode(provider);
  url += "&redirect_to=";
  url += url_encode(redirect_uri);
  url += "&code_challenge=";
  url += url_encode(challenge);
  // Lower case: the hosted service matches this value as written.
  url += "&code_challenge_method=s256";
  return url;
}

// ---------------------------------------------------------------------------
// Token exchange with the hosted auth service

namespace {

constexpr long kTokenTimeoutMs = 15000;
constexpr std::size_t kTokenBodyLimit = 1u << 20;

}  // namespace

Result<std::string> exchange_pkce_code(std::string_view base, std::string_view anon_key, std::string_view code,
                                       std::string_view verifier) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + "/auth/v1/token?grant_type=pkce";

  // What the request could not even be built from counts as not sent.
  std::optional<Error> problem = http::check_web_url(url);
  // The key is copied unescaped into two header lines below, so it is checked before a request
  // exists. A problem already found with the URL is kept and skips this check.
  if (!problem && !http::valid_header_value(anon_key)) problem = http::builder_error("invalid header value");
  if (problem) return fail(context("supabase token request", std::move(*problem)));

  // A client of its own for this one request: not the backend's, so it has
  // neither the backend's user agent nor its 10-second limit.
  auto client = http::make_client({.timeout_ms = kTokenTimeoutMs, .body_limit = kTokenBodyLimit});
  if (!client) return fail(context("supabase token request", std::move(client.error())));

  // The code comes from the callback's query, so it goes into the body through the JSON writer and
  // is not pasted into the text.
  json::Writer w;
  w.begin_object();
  w.key("auth_code");
  w.string(code);
  w.key("code_verifier");
  w.string(verifier);
  w.end_object();

  http::Request request{.method = http::Method::Post, .url = url, .body = w.take()};
  request.headers.push_back("apikey: " + std::string(anon_key));
  request.headers.push_back("Authorization: Bearer " + std::string(anon_key));
  auto sent = http::send(**client, request, url);
  if (!sent) return fail(context("supabase token request", std::move(sent.error())));
  const http::Response& r = *sent;

  // The status is judged before the body: a refusal whose body could not be read is still reported
  // by its status, with empty text. Status and error code also travel as data in `Exchange`, so
  // callers need not parse the message.
  if (r.status < 200 || r.status > 299) {
    std::string text = r.body_error ? std::string() : text::utf8_lossy(r.body);
    return fail(Error("Supabase token exchange failed (" + http::status_text(r.status) + "): " + bounded_body(text),
                      Exchange{.status = r.status, .code = error_code_of(text)}));
  }
  // On success the token is in the body, so here a failed read ends the exchange.
  if (r.body_error) return fail(*r.body_error);
  auto answer = json::read_body<SupabaseTokenResponse>(r.body);
  if (!answer) return fail(http::decode_error(std::move(answer.error())));
  return std::move(answer->access_token);
}

// ---------------------------------------------------------------------------
// The flow and the command

namespace {
constexpr std::string_view kTarget = "oauth";
}  // namespace

Result<LoginResponse> run_oauth_flow(AppState& state, std::string_view provider, std::string_view base,
                                     std::string_view anon_key) {
  // Both steps can fail, and doing them first means such a failure leaves no socket bound and no
  // browser opened.
  std::string device = CV_TRY(session_files::device_id());
  PkcePair pkce = CV_TRY(pkce_pair());

  auto bound = bind_loopback();
  if (!bound) return fail(context("bind loopback", std::move(bound.error())));
  // From here the socket belongs to `listener`, so each early return below closes it through the
  // destructor.
  Listener listener = std::move(*bound);
  // The socket was bound with port 0, so the real port is known only after this call, and the
  // binding and redirect target are both made from it.
  CV_TRY_VOID(read_local_port(listener));
  const CallbackBinding binding = CV_TRY(new_binding(listener.port));
  const std::string redirect_uri = callback_uri(binding);
  // The path's secret stays out of the log.
  log::info(kTarget, "oauth: loopback bound", {{"redirect_uri", "http://" + binding.host + "/callback/*"}});

  // Just the challenge goes into the URL. The verifier stays in this function until the token
  // exchange, which needs the one from the same pair.
  const std::string authorize_url = build_authorize_url(base, provider, redirect_uri, pkce.challenge);
  auto app = state.handle();
  if (!app) return fail(context("open browser", Error("no application handle")));
  if (auto opened = app->open_url(authorize_url); !opened)
    return fail(context("open browser", std::move(opened.error())));
  log::info(kTarget, "oauth: browser opened");

  // The limit counts from here and covers every connection the browser makes.
  auto deadline = std::chrono::steady_clock::now() + internal::callback_limit();
  // The listener is moved in and closed by the wait, so the port is already released when the
  // token exchange starts.
  std::string code = CV_TRY(wait_for_callback(std::move(listener), binding, deadline));
  log::info(kTarget, "oauth: code received");

  std::string supabase_token = CV_TRY(exchange_pkce_code(base, anon_key, code, pkce.verifier));

  auto session = state.api.exchange_supabase(ExchangeSupabaseRequest{
      .supabase_access_token = std::move(supabase_token),
      .device_id = std::move(device),
      .device_label = std::string(kDeviceLabel),
      .client_version = std::string(auth::kClientVersion),
  });
  if (!session) return fail(context("exchange supabase session", std::move(session.error())));
  log::info(kTarget, "oauth: device session minted", {{"team_id", session->team_id}});

  // The session is handed back only once it is stored. A storage failure fails the whole sign-in,
  // and its error is reduced to its display text.
  if (auto stored = auth::persist_session(state, *session, kDeviceLabel); !stored)
    return fail(stored.error().display());
  return std::move(*session);
}

Result<LoginResult> sign_in_with_provider(AppState& state, std::string_view provider) {
  const std::string base = resolve_supabase_url();
  const std::string anon_key = resolve_supabase_anon_key();

  auto session = run_oauth_flow(state, provider, base, anon_key);
  if (!session) {
    // The raw chain is logged here because the caller receives just the mapped error.
    log::warn(kTarget, "oauth: failed", {log::e(session.error()), {"provider", std::string(provider)}});
    return fail(auth::friendly_supabase_error(session.error()));
  }
  // Unlike the password sign-in, a failed audit write does not undo a session
  // that is already stored.
  (void)state.audit.record("signed_in_oauth");
  // Without an application handle the widget is skipped and the sign-in still succeeds.
  if (auto app = state.handle()) show_widget(*app, state);
  return login_result_for(*session);
}

// `call.state` is dereferenced unchecked, so the call must carry a state. A missing or unreadable
// `provider` returns before any sign-in step runs.
Result<std::string> sign_in_with_provider_command(const commands::Call& call) {
  auto provider = CV_TRY(commands::arg_text(call, "provider"));
  auto result = CV_TRY(sign_in_with_provider(*call.state, provider));
  return commands::answer(result);
}

}  // namespace corvane::oauth
