#pragma once
// Absolute URLs parsed as browsers parse them (the WHATWG URL Standard), as
// far as deciding what a link really points at needs: the scheme, and the
// host as a browser would serialise it (IPv4 number forms normalised,
// percent-escapes decoded, international names through UTS #46 to ASCII).
// Paths, queries and fragments are not taken apart.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::url {

struct Parsed {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // serialised; none for an opaque path or an empty file host
  std::optional<std::uint16_t> port;
};

// Fails when a browser would refuse `input` as an absolute URL.
Result<Parsed> parse(std::string_view input);

// The host parser alone, for a special scheme: "" fails.
Result<std::string> parse_host(std::string_view input);

}  // namespace corvane::url
