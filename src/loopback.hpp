#pragma once
// The one-shot HTTP/1.1 listener on 127.0.0.1 that the browser is sent back
// to after sign-in: it reads the code (or the error) from the callback's
// query and answers with a small page of its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::oauth {

inline constexpr std::string_view kTimedOut = "Sign-in timed out. Try again.";

// Answers of the loopback listener for requests that carry neither a code nor an error.
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct CallbackOutcome {
  enum class Kind { Nothing, Code, Error };
  Kind kind = Kind::Nothing;
  std::string text;  // the code, or the error text

  bool operator==(const CallbackOutcome&) const = default;
};

// Reads `code`, `error` and `error_description` from a request target's query.
CallbackOutcome parse_callback_query(std::string_view target);

// What the listener makes of the bytes of one read of a request: the request
// line's target must be on "/callback" (anything else is answered 404), and
// then its query gives the outcome (Nothing is answered 400). Bytes that are
// not UTF-8 read as U+FFFD.
struct CallbackRequest {
  bool on_callback_path = false;
  CallbackOutcome outcome;

  bool operator==(const CallbackRequest&) const = default;
};
CallbackRequest parse_callback_request(std::string_view bytes);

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

namespace internal {
// How long the flow waits for the browser; 300 s unless a test shortens it.
std::chrono::milliseconds callback_limit();
void set_callback_limit(std::chrono::milliseconds limit);
// Per-connection limit on the single read of a request; 5 s unless a test shortens it.
std::chrono::milliseconds read_limit();
void set_read_limit(std::chrono::milliseconds limit);
}  // namespace internal

}  // namespace corvane::oauth
