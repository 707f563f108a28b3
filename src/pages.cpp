/*
 * Answers page requests from a table of Brotli-compressed assets and composes the content security
 * policy sent with HTML. `serve` gives the embedded table and the configured policy to `resolve`,
 * which decodes the path, tries candidate keys in turn, decompresses the first usable asset, and
 * derives its type and, for HTML, its policy. Two further functions work on policy text alone:
 * `service_connect_sources` turns a service URL into origins, and `with_connect_sources` merges
 * such origins into a policy. No function here keeps state between calls.
 */
#include "pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "app_config.hpp"
#include "log.hpp"
#include "text.hpp"

namespace corvane::pages {

namespace {

constexpr std::string_view kTarget = "pages";
constexpr std::size_t kChunk = 4096;





// The dot is searched for only after the last slash, so "/a.b/c" has no extension and "/x.tar.gz"
// gives "gz". The result is a view into `path`.
std::string_view extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// The binary search needs `table.assets` sorted by `path` in ascending byte order; in an unsorted
// table, existing assets could be missed. `lower_bound` stops at the first path not below the
// wanted one, hence the equality test. The pointer refers into the table.
const Asset* find(const AssetTable& table, std::string_view path) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of blanks count as one separator, and leading or trailing blanks give no empty words. The
// views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> split_blank(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Lets `unique_ptr` free the decoder on each return path of `decompress`.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

// The escapes are decoded first because invalid UTF-8 can appear only then: "%FF" is plain ASCII
// until it becomes the byte 0xFF.
std::string percent_decode_lossy(std::string_view s) { return text::utf8_lossy(text::percent_decode(s)); }

// The checks run in order: an .svg name wins over the bytes, a PNG signature wins over any other
// name, then the extension table decides. Extensions are compared case-sensitively, and an
// unlisted or absent one gives "text/html".
std::string_view content_type(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";

  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kByExtension[] = {
      {"css", "text/css"},         {"less", "text/css"},
      {"sass", "text/css"},        {"styl", "text/css"},
      {"csv", "text/csv"},         {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},        {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},  {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  const auto ext = extension(path);
  for (const auto& row : kByExtension)
    if (row.ext == ext) return row.type;
  return "text/html";
}

// Splits the policy into directives, adds the hashes to script-src and joins everything again with
// "; ". With one hash H, "default-src 'self'" becomes "default-src 'self'; script-src 'self' H".
// Even without hashes the spacing is normalised and empty directives disappear.
std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
  struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // `<=` is needed for a policy ending in ';'. For "a;" the second round starts at 2, the size,
  // finds an empty segment and drops it; `start` then becomes 3 and the loop ends.
  while (start <= configured.size()) {
    auto end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto words = split_blank(configured.substr(start, end - start));
    if (!words.empty()) directives.push_back({words.front(), {words.begin() + 1, words.end()}});
    start = end + 1;
  }

  // Without hashes no script-src is created, so a default-src, if there is one, goes on governing
  // scripts.
  if (!script_hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      // `push_back` may have moved the elements, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    auto& sources = it->sources;
    // A script-src replaces default-src for scripts instead of adding to it, so a list of hashes
    // alone would block the pages' own script files.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
    for (const auto& h : script_hashes)
      if (std::find(sources.begin(), sources.end(), h) == sources.end()) sources.push_back(h);
  }

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Returns the complete file or an error, never partial output. Empty input counts as truncated,
// since the decoder asks for more and there is none.
Result<std::string> decompress(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("could not create a Brotli decoder");

  // The input is fed in 4 KiB windows of the stored bytes and the output
  // drained through a 4 KiB buffer, so a request costs the decoder's state
  // plus the file itself.
  std::string out;
  out.reserve(stored.size());
  std::array<uint8_t, kChunk> buffer;
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  for (;;) {
    // A new window is taken only when the decoder has used up the last one. A stored file of
    // 10,000 bytes is fed as 4096, 4096 and 1808.
    if (avail_in == 0 && offset < stored.size()) {
      avail_in = std::min(kChunk, stored.size() - offset);
      next_in = stored.data() + offset;
      offset += avail_in;
    }
    std::size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The output is saved before the result is examined, because the call that reports success may
    // also have written the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("corrupt Brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Leftovers can sit in the current window or in the part not yet fed, so both are checked.
        if (avail_in > 0 || offset < stored.size()) return fail("bytes after the end of the Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0 && offset == stored.size()) return fail("truncated Brotli stream");
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
    }
  }
}

// "/docs/" is tried as "/docs", "/docs.html", "/docs/index.html" and finally "/index.html".
// Unknown paths therefore get the index page, and the result is empty only when that is missing or
// does not decompress too.
std::optional<Response> resolve(std::string_view url_path, const AssetTable& table, std::string_view policy) {
  // One slash at most is removed, and before decoding, so an encoded "%2F" at the end stays part
  // of the path. "/" becomes empty and is served as index.html.
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = percent_decode_lossy(url_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const Asset* asset = find(table, key);
    if (asset == nullptr) {
      log::debug(kTarget, "no asset at this path, trying the next candidate", {{"path", key}});
      continue;
    }
    auto body = decompress(asset->stored);
    if (!body) {
      log::debug(kTarget, "stored asset does not decompress, trying the next candidate", {{"path", key}, log::e(body.error())});
      continue;
    }
    Response r;
    // The type follows the key that matched, not the requested path: "/docs" answered from
    // "/docs.html" is typed as HTML and gets a policy.
    r.content_type = content_type(key, *body);
    if (key.ends_with(".html")) r.csp = page_policy(policy, table.script_hashes);
    r.body = std::move(*body);
    r.asset_path = key;
    return r;
  }
  return std::nullopt;
}

namespace {

// Leaving out '@', '*', '[' and ']' means that user names, wildcards and bracketed IPv6 addresses
// are refused as hosts.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> service_connect_sources(std::string_view service_url) {
  const auto sep = service_url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = lower(service_url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = service_url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view host = authority, port;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The limit of five digits keeps `stoi` from overflowing: at most 99999 reaches it, and the
    // range check then rejects what exceeds 65535.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return {};
  }
  if (host.empty() || host.front() == '.' || host.front() == '-' || !std::all_of(host.begin(), host.end(), host_char))
    return {};
  if (end != std::string_view::npos) {
    // The path is not part of the origin, but it must not smuggle blanks or
    // a directive separator into the header either way.
    for (char c : rest.substr(end))
      if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"') return {};
  }
  const std::string h = lower(host);
  // Such hosts get no additional sources. The leading dot in the suffix keeps a name like
  // "notsupabase.co" from matching, and a URL with an explicit port, even 443, does not take this
  // exit.
  if (scheme == "https" && port.empty() && h.ends_with(".supabase.co")) return {};
  std::string hostport = h;
  if (!port.empty()) hostport.append(1, ':').append(port);
  return {scheme + "://" + hostport, (scheme == "https" ? "wss://" : "ws://") + hostport};
}

// With no sources the policy comes back exactly as given; otherwise it is rebuilt with normalised
// spacing. Each directive is a list of words with its name first, viewing the text of `policy` and
// `sources` until `out` copies it.
std::string with_connect_sources(std::string_view policy, std::span<const std::string> sources) {
  std::vector<std::vector<std::string_view>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_blank(policy.substr(start, end - start));
    if (!words.empty()) directives.emplace_back(words.begin(), words.end());
    start = end + 1;
  }
  if (sources.empty()) return std::string(policy);
  auto it = std::find_if(directives.begin(), directives.end(), [](const auto& d) { return d.front() == "connect-src"; });
  if (it == directives.end()) {
    directives.push_back({"connect-src"});
    it = directives.end() - 1;
  }
  // The search starts after the first word, which is the directive's name, and a source already
  // listed is not added again.
  for (const auto& src : sources)
    if (std::find(it->begin() + 1, it->end(), src) == it->end()) it->push_back(src);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out += ' ';
      out += d[i];
    }
  }
  return out;
}

std::optional<Response> serve(std::string_view url_path) {
  return resolve(url_path, embedded_assets(), app_config::kContentSecurityPolicy);
}

}  // namespace corvane::pages
