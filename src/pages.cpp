#include "pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "app_config.hpp"
#include "log.hpp"

namespace corvane::pages {

namespace {

constexpr std::string_view kTarget = "pages";
constexpr std::size_t kChunk = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Replaces each maximal subpart of an ill-formed sequence with one U+FFFD, the
// way browsers and the Unicode standard recommend.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;       // no overlong forms
      if (b == 0xED) hi = 0x9F;       // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;       // nothing past U+10FFFF
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) { ok = false; break; }
      const auto c = static_cast<unsigned char>(in[j]);
      const bool in_range = k == 0 ? (c >= lo && c <= hi) : is_continuation(c);
      if (!in_range) { ok = false; break; }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      append_replacement(out);
    }
    i = j;
  }
  return out;
}


std::string_view extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

const Asset* find(const AssetTable& table, std::string_view path) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += s[i];
  }
  return utf8_lossy(bytes);
}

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

std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
  struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= configured.size()) {
    auto end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto words = split_blank(configured.substr(start, end - start));
    if (!words.empty()) directives.push_back({words.front(), {words.begin() + 1, words.end()}});
    start = end + 1;
  }

  if (!script_hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      it = directives.end() - 1;
    }
    auto& sources = it->sources;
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
    if (avail_in == 0 && offset < stored.size()) {
      avail_in = std::min(kChunk, stored.size() - offset);
      next_in = stored.data() + offset;
      offset += avail_in;
    }
    std::size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("corrupt Brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
      case BROTLI_DECODER_RESULT_SUCCESS:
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

std::optional<Response> resolve(std::string_view url_path, const AssetTable& table, std::string_view policy) {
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
    r.content_type = content_type(key, *body);
    if (key.ends_with(".html")) r.csp = page_policy(policy, table.script_hashes);
    r.body = std::move(*body);
    r.asset_path = key;
    return r;
  }
  return std::nullopt;
}

std::optional<Response> serve(std::string_view url_path) {
  return resolve(url_path, embedded_assets(), app_config::kContentSecurityPolicy);
}

}  // namespace corvane::pages
