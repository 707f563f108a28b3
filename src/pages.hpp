#pragma once
// The pages, served from the executable: every file of the page build is kept
// as a Brotli stream in a constant table and decompressed per request. Every
// path without a file of its own gets the page document, whose script then
// picks the view by the window's path.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::pages {

struct Response {
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // only for page documents (".html")
  std::string asset_path;          // the table key that answered, e.g. "/index.html"
};

struct Asset {
  std::string_view path;                // "/index.html", "/brand/logo-white.png"
  std::span<const unsigned char> stored;  // a complete Brotli stream of the file
};

struct AssetTable {
  std::span<const Asset> assets;                  // sorted by path (byte order)
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" sources added to every page
};

// The table the build embedded (generated from the page build's output).
const AssetTable& embedded_assets();

// The URL's path exactly as requested (still percent-encoded). None only when
// even the page document is missing or undecodable.
std::optional<Response> serve(std::string_view url_path);

// `serve` over any table and policy: what the scheme handler and the tests share.
std::optional<Response> resolve(std::string_view url_path, const AssetTable& table, std::string_view policy);

// Percent-decodes `s`; a '%' without two hex digits stays as it is, and bytes
// that are not valid UTF-8 become U+FFFD (one per maximal invalid subpart).
std::string percent_decode_lossy(std::string_view s);

// The content type of an asset by its path and its leading bytes.
std::string_view content_type(std::string_view path, std::string_view bytes);

// The configured policy with `script_hashes` added to script-src ('self' first
// when the directive lacks it); other directives stay as configured.
std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes);

// The hosted service's origin as connect-src sources, in its http(s) and
// ws(s) forms ("https://rt.example.com:8443", "wss://rt.example.com:8443"),
// or none when the built-in https/wss "*.supabase.co" sources already cover
// it. The URL comes from the environment, so anything but a plain
// http(s)://host[:port] origin (user info, quotes, blanks, semicolons) gives
// none rather than a source that could add directives to the policy.
std::vector<std::string> service_connect_sources(std::string_view service_url);

// `policy` with `sources` added to connect-src (the directive created when
// missing, no source listed twice); other directives stay as they are.
std::string with_connect_sources(std::string_view policy, std::span<const std::string> sources);

// Decompresses one stored stream; a corrupt, truncated or over-long stream fails.
Result<std::string> decompress(std::span<const unsigned char> stored);

}  // namespace corvane::pages
