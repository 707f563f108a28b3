// The page scheme's path resolver on arbitrary request paths, over a small
// table of its own: percent-decoding, the candidate files, decompression and
// the policy of page documents. The configured-policy reader takes the same
// bytes as a policy text.
#include <brotli/encode.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pages.hpp"
#include "text.hpp"

using namespace corvane;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "pages fuzz: %s\n", what);
  std::abort();
}

std::vector<unsigned char> compress(std::string_view s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()));
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                             reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()))
    fault("could not compress a fixture");
  out.resize(n);
  return out;
}

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; object-src 'none'";
constexpr std::array<std::string_view, 1> kHashes = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};

struct Fixture {
  std::map<std::string, std::string> files;  // what each good entry holds
  std::map<std::string, std::vector<unsigned char>> stored;  // the table's keys and streams live here
  std::vector<pages::Asset> assets;
  pages::AssetTable table;

  Fixture() {
    files = {
        {"/assets/index-3f2a.js", "console.log('page')"},
        {"/audit.html", "<!doctype html><title>audit</title>"},
        {"/brand/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"/brand/mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/index.html", "<!doctype html><div id=app></div>"},
        {"/tray/index.html", "<!doctype html><title>tray</title>"},
        {"/\xC3\xA9t\xC3\xA9.txt", "unicode name"},
    };
    for (const auto& [path, body] : files) stored[path] = compress(body);
    // Entries whose stream is corrupt or truncated: the resolver goes on to
    // the next candidate.
    auto truncated = compress("<!doctype html>cut short");
    truncated.resize(truncated.size() / 2);
    stored["/broken.html"] = {0xff, 0xff, 0xff, 0xff};
    stored["/widget/compact.html"] = truncated;
    for (const auto& [path, bytes] : stored) assets.push_back({path, bytes});  // byte order, as the map keeps them
    table = {assets, kHashes};
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

// The build's embedded table is not part of this program.
const corvane::pages::AssetTable& corvane::pages::embedded_assets() { return fixture().table; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Fixture& f = fixture();

  auto response = pages::resolve(bytes, f.table, kPolicy);
  // The page document itself is sound, so every path gets an answer.
  if (!response) fault("no answer although the page document is there");
  auto file = f.files.find(response->asset_path);
  if (file == f.files.end()) fault("answered from a key that is not a sound asset");
  if (response->body != file->second) fault("body differs from the stored file");
  if (response->asset_path.ends_with(".html") != response->csp.has_value()) fault("policy on the wrong answer");
  if (response->csp && response->csp->find(kHashes[0]) == std::string::npos) fault("page policy lacks the script hash");
  if (response->content_type.empty()) fault("answer without a content type");

  const std::string decoded = pages::percent_decode_lossy(bytes);
  if (!text::valid_utf8(decoded)) fault("decoded path is not UTF-8");

  const std::string policy = pages::page_policy(bytes, kHashes);
  if (policy.find("script-src") == std::string::npos || policy.find(kHashes[0]) == std::string::npos)
    fault("policy without the script hashes");
  return 0;
}
