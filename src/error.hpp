#pragma once
// Errors as values: a message plus the chain of causes beneath it.
// The display text (what a command answers) is the outermost message only;
// the debug form used in logs prints the whole chain.

#include <expected>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// How an exchange with a peer failed, noted where the failure is made. Callers
// that choose a sentence by it never read the text, which holds URLs, and
// with them host names and ports that can look like a status code.
struct Exchange {
  bool no_answer = false;  // no answer at all: connection, name, TLS, time-out, cancel
  long status = 0;         // otherwise the answer's status
  std::string code;        // and the error code its body named; empty for none
};

struct Error {
  std::string message;
  // Innermost cause last. Shared so that errors stay cheap to copy.
  std::shared_ptr<const Error> cause;
  std::optional<Exchange> exchange;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
  Error(std::string msg, Exchange how) : message(std::move(msg)), exchange(std::move(how)) {}

  // The text a command answers with.
  const std::string& display() const { return message; }

  // Every message from the outermost inward.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause.get()) out.push_back(e->message);
    return out;
  }

  // "outer: Caused by: inner ..." style, used by the `e` log field.
  std::string debug() const {
    std::string out = message;
    if (cause) {
      out += "\n\nCaused by:";
      int i = 0;
      for (const Error* e = cause.get(); e != nullptr; e = e->cause.get(), ++i)
        out += "\n    " + std::to_string(i) + ": " + e->message;
    }
    return out;
  }

  // The outermost exchange noted in this error or its causes; none when the
  // failure was not one of a peer's.
  const Exchange* exchange_in_chain() const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->exchange) return &*e->exchange;
    return nullptr;
  }

  // True when `needle` occurs in this message or in any cause.
  bool chain_contains(std::string_view needle) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->message.find(needle) != std::string::npos) return true;
    return false;
  }
};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail("not paired");`
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps an error in a context message that hides the cause's text at the command boundary.
inline Error context(std::string msg, Error inner) { return Error(std::move(msg), std::move(inner)); }

// The system's text for an errno value, e.g. "Permission denied (os error 13)".
inline Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

template <typename T>
Result<T> with_context(Result<T> r, std::string msg) {
  if (r) return r;
  return std::unexpected<Error>(context(std::move(msg), std::move(r.error())));
}

}  // namespace corvane

// Propagates the error of a Result expression; yields its value otherwise.
#define CV_TRY(expr)                                                        \
  ({                                                                        \
    auto&& cv_try_r_ = (expr);                                              \
    if (!cv_try_r_) return ::std::unexpected<::corvane::Error>(std::move(cv_try_r_.error())); \
    std::move(*cv_try_r_);                                                  \
  })

// For Result<void>.
#define CV_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto&& cv_try_r_ = (expr);                                              \
    if (!cv_try_r_) return ::std::unexpected<::corvane::Error>(std::move(cv_try_r_.error())); \
  } while (0)
