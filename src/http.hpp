#pragma once
// The HTTP transport on libcurl, shared by the backend client and the token
// exchange of the browser sign-in: a client keeps a pool of transfers (and
// with them live connections), one exchange sends a request and tells an
// answer whose body broke off from a request that got no answer at all.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::http {

// Asks the requests of whoever holds it to stop: one not yet started is not
// sent, one in flight is abandoned at curl's next progress report. Copies
// share one flag; a default token is never cancelled unless asked.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// While alive, every request sent from this thread obeys `token`, however
// deep in the call chain it is made. Scopes nest; the innermost one counts.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken& token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* previous_;
};

// The text a cancelled request fails with, beneath "error sending request".
inline constexpr std::string_view kCancelledText = "the request was cancelled";

struct ClientOptions {
  std::optional<std::string> user_agent;
  long timeout_ms = 10000;
  // An answer larger than this is refused rather than buffered.
  std::size_t body_limit = 16u << 20;
};

struct Client;

// A client whose transfers share DNS and TLS sessions.
Result<std::shared_ptr<Client>> make_client(ClientOptions options);

// Starts the transfer library once per process, for every user of it (the
// clients here, the updater, the crash reporter); safe from any thread.
void start_transfers();

// A transfer's failure text with TLS's error codes written out in words.
// The library starts without its error texts and names a code only by its
// numbers ("error:0A00010B:lib(20)::reason(267)"); the texts are loaded here
// the first time a failure holds such a code, and the code is written out
// again ("error:0A00010B:SSL routines::wrong version number"). Any other
// text comes back as it was.
std::string readable_transfer_error(std::string text);

enum class Method { Get, Post, Put, Patch };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Whole header lines ("Authorization: Bearer ..."); checked by the caller.
  std::vector<std::string> headers;
  std::optional<std::string> body;  // sent as application/json
  // False: the answer's body is read off the wire (so the connection stays
  // reusable) but not kept.
  bool keep_body = true;
};

struct Response {
  long status = 0;
  std::string url;  // where the answer came from, after any redirect
  std::string body;
  std::optional<Error> body_error;  // the answer's headers came, its body did not
};

// One exchange. `shown_url` is the URL as the failure texts print it. A
// request that got no answer fails with "error sending request for url
// (<shown>)" over curl's text (and the system's reason beneath that), noted
// as an exchange without answer. Redirects (at most 10) are followed within
// the request's origin (scheme, host and port) only; one to any other origin,
// https to http included, is not sent and fails with "redirect to another
// origin refused (<status> to <target origin>) for url (<url>)", noted with
// the redirect's status.
Result<Response> send(Client& client, const Request& request, const std::string& shown_url);

// "builder error" over `why`: the request could not even be built.
Error builder_error(std::string why);
// "error decoding response body" over `why`.
Error decode_error(Error why);
// The URL as a URL parser prints it: scheme and host in lower case, a
// default port dropped, dot segments resolved; this is the text failure
// messages carry. Fails with the builder error when the URL cannot be used
// at all (one that parses but is not http or https names itself).
Result<std::string> shown_url(const std::string& url);

// The builder error for a URL that does not parse or is not http or https;
// none for a usable one.
std::optional<Error> check_web_url(const std::string& url);
// Header values may not hold control characters (a CR or LF would start a
// new header line).
bool valid_header_value(std::string_view v);

// "404 Not Found"; an unknown code reads "<code> <unknown status code>".
std::string status_text(long status);

}  // namespace corvane::http
