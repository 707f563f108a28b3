// The sign-in listener's reading of a browser request, fed the bytes of one
// read: the request line, the callback path and the Host against the sign-in's
// binding, the query's code and error with their percent-decoding, and the
// failure page built from the error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback.hpp"
#include "text.hpp"

using namespace corvane;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "callback fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The seeds' binding; the corpus holds requests that bring it and some that do not.
  static const oauth::CallbackBinding binding{"/callback/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE", "127.0.0.1:51234"};
  const oauth::CallbackOutcome outcome = oauth::parse_callback_request(bytes, binding);
  using Kind = oauth::CallbackOutcome::Kind;
  if (!text::valid_utf8(outcome.text)) fault("outcome text is not UTF-8");
  if ((outcome.kind == Kind::Nothing || outcome.kind == Kind::NotCallback || outcome.kind == Kind::Foreign) &&
      !outcome.text.empty())
    fault("text without an outcome");
  // Nothing counts without the path and the Host; the path's secret never
  // matches a prefix of it or a longer text.
  const bool bound = bytes.find(binding.path) != std::string_view::npos && bytes.find(binding.host) != std::string_view::npos;
  if ((outcome.kind == Kind::Code || outcome.kind == Kind::Error || outcome.kind == Kind::Nothing) && !bound)
    fault("a callback without the binding was taken");

  // The query reader alone, on the raw bytes as a target.
  (void)oauth::parse_callback_query(bytes);

  if (outcome.kind == oauth::CallbackOutcome::Kind::Error) {
    const std::string page = oauth::error_response(outcome.text);
    const std::size_t head_end = page.find("\r\n\r\n");
    if (head_end == std::string::npos) fault("failure answer without a header end");
    const std::string_view head(page.data(), head_end);
    if (head.find("\r\nContent-Length: " + std::to_string(page.size() - head_end - 4) + "\r\n") == std::string::npos)
      fault("failure answer with a wrong length");
    // The error comes from the browser's URL: it must not add markup to the
    // page, so the page has as many '<', '>' and '"' as with no message.
    const std::string bare = oauth::error_response("");
    for (char c : {'<', '>', '"'})
      if (std::count(page.begin(), page.end(), c) != std::count(bare.begin(), bare.end(), c))
        fault("error text in the page unescaped");
  }
  return 0;
}
