// The sign-in listener's reading of a browser request, fed the bytes of one
// read: the request line, the callback path, the query's code and error with
// their percent-decoding, and the failure page built from the error.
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
  const oauth::CallbackOutcome outcome = oauth::parse_callback_request(bytes);
  if (!text::valid_utf8(outcome.text)) fault("outcome text is not UTF-8");
  if ((outcome.kind == oauth::CallbackOutcome::Kind::Nothing || outcome.kind == oauth::CallbackOutcome::Kind::NotCallback) &&
      !outcome.text.empty())
    fault("text without an outcome");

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
