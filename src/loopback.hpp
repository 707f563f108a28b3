#pragma once
// The one-shot HTTP/1.1 listener on 127.0.0.1 that the browser is sent back
// to after sign-in: it reads the code (or the error) from the callback's
// query and answers with a small page of its own.
//
// Any local program can connect to the listener, and any web page can make
// the browser do so. Only a request that brings this sign-in's binding counts:
// the unguessable callback path the authorize request named, addressed (its
// Host header) to the listener's own address and port. Anything else that asks
// for a callback gets the failure page and the wait goes on.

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

// Shown on the failure page for a callback that is not this sign-in's.
inline constexpr std::string_view kForeignCallback =
    "This answer does not belong to the sign-in in progress, so it was ignored.";

// What ties a callback to one sign-in.
struct CallbackBinding {
  std::string path;  // "/callback/" + 43 characters of base64url from 32 secure random bytes
  std::string host;  // "127.0.0.1:" + the listener's port
};

// A fresh binding for the listener on `port`.
Result<CallbackBinding> new_binding(std::uint16_t port);
// "http://" + host + path: the redirect target the authorize request names.
std::string callback_uri(const CallbackBinding& binding);

struct CallbackOutcome {
  // Nothing: this sign-in's callback without code or error (400); Foreign: a
  // callback path without this sign-in's binding, or a Host other than the
  // listener's (the failure page); NotCallback: any other target, or no
  // request line at all (404).
  enum class Kind { Nothing, Code, Error, NotCallback, Foreign };
  Kind kind = Kind::Nothing;
  std::string text;  // the code, or the error text

  bool operator==(const CallbackOutcome&) const = default;
};

// Reads `code`, `error` and `error_description` from a request target's query.
CallbackOutcome parse_callback_query(std::string_view target);

// Reads what one read from a connection brought (any bytes, not necessarily
// UTF-8 or complete): the request line's target and the Host header decide the
// outcome. Pure, so it can be fed anything.
CallbackOutcome parse_callback_request(std::string_view bytes, const CallbackBinding& binding);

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

// Serves the listener until this sign-in's callback carries a code (answered
// with the success page) or an error (answered with the failure page, then
// returned as a plain error). Every other request gets its fixed answer (a
// foreign callback the failure page with kForeignCallback) and the wait goes
// on. Gives up with "Sign-in timed out. Try again." at `deadline`. Takes the
// listener and closes it whichever way it returns.
Result<std::string> wait_for_callback(Listener listener, const CallbackBinding& binding,
                                      std::chrono::steady_clock::time_point deadline);

namespace internal {
// How long the flow waits for the browser; 300 s unless a test shortens it.
std::chrono::milliseconds callback_limit();
void set_callback_limit(std::chrono::milliseconds limit);
// Per-connection limit on the single read of a request; 5 s unless a test shortens it.
std::chrono::milliseconds read_limit();
void set_read_limit(std::chrono::milliseconds limit);
}  // namespace internal

}  // namespace corvane::oauth
