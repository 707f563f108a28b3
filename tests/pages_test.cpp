/*
 * Feeds request paths, policy strings and byte streams to the page code and compares the results
 * exactly. The serving tests build a small asset table by hand, compress its entries and pass it
 * to resolve, so a lookup can be checked without the build's own pages. The Embedded tests go
 * through serve and embedded_assets instead, and tie the served bundle to the script hash in the
 * page's policy. Small local parsers for policies and PNG headers keep those checks independent of
 * the code under test. The closing tests hold the icons, update key and window table to their
 * expected shapes.
 */
#include "pages.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "icons.hpp"
#include "support/log_capture.hpp"

namespace corvane::pages {
namespace {

// The signature is real and the rest is plain text, which shows that type detection needs no more
// than these first eight bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of an image";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
constexpr std::string_view kHash = "'sha256-AAAA'";

// BrotliEncoderCompress reads size as the room available and overwrites it with the length
// written, so the buffer is allocated at the worst case and then cut to the real stream. Leaving
// the tail on would add bytes after the end of the stream, which decompress refuses.
std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span borrows the string's memory. A temporary argument is fine inside a single call
// expression, but a span that is kept needs a string that outlives it.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Builds the source expression a content security policy uses for a script. The 32-byte digest
// becomes 44 base64 characters plus a terminating NUL, which fits in 64 bytes; EVP_EncodeBlock
// returns 44, leaving the NUL out of the string.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), n) + "'";
}

// A small asset table built the way the generator builds the real one: every
// entry a Brotli stream, sorted by path. Raw entries are stored as given.
using Files = std::map<std::string, std::string>;

struct Table {
  std::map<std::string, std::string> stored;  // sorted by path, like the generated table
  std::vector<Asset> assets;
  std::vector<std::string_view> hashes{kHash};
  AssetTable table;

  // The order matters: stored is filled completely before spans are taken from its strings, and
  // table is set last because push_back may move the elements of assets. A raw entry replaces a
  // compressed one with the same path.
  explicit Table(const Files& files, const Files& raw = {}) {
    for (auto& [path, body] : files) stored[path] = brotli(body);
    for (auto& [path, bytes] : raw) stored[path] = bytes;
    for (auto& [path, bytes] : stored) assets.push_back({path, bytes_of(bytes)});
    table = {assets, hashes};
  }
  Table(const Table&) = delete;  // the spans point into this object
};

// Table cannot be copied, so it has to be returned as a temporary that is built directly in the
// caller's variable. Naming a local and returning it would not compile.
Table site() {
  return Table(
      Files{
          {"/index.html", "<!doctype html><div id=app></div>"},
          {"/about.html", "<p>about</p>"},
          {"/docs/index.html", "<p>docs</p>"},
          {"/assets/app.js", "console.log(1)"},
          {"/assets/app.js.map", "{\"version\":3}"},
          {"/assets/app.css", "body{}"},
          {"/brand/logo-white.png", kPng},
          {"/fake.css", kPng},
          {"/icon.svg", "<svg/>"},
          {"/data.weird", "x"},
          {"/notes.txt", "notes"},
          {"/caf\xC3\xA9.json", "{}"},
      },
      Files{{"/broken.js", "definitely not brotli"}});
}

TEST(PageServing, ResolvesPathsToAssetsWithTypesAndPolicy) {
  const Table t = site();
  struct Case {
    std::string_view request, asset, type;
    // Whether a policy comes with the response. It follows the asset and not the type: the source
    // map and data.weird are text/html as well, yet carry none.
    bool policy;
  };
  // A path is tried as it stands, then with .html, then with /index.html, and last the root page
  // document is used. So /about finds /about.html, /docs finds /docs/index.html and /audit ends at
  // /index.html. One trailing slash is ignored, but the two in /assets/app.js// match no asset.
  const Case cases[] = {
      {"/tray", "/index.html", "text/html", true},
      {"/tray/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/widget/compact", "/index.html", "text/html", true},
      {"/audit", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/assets/app.js", "/assets/app.js", "text/javascript", false},
      {"/assets/app.js.map", "/assets/app.js.map", "text/html", false},
      {"/assets/app.css", "/assets/app.css", "text/css", false},
      {"/notes.txt", "/notes.txt", "text/plain", false},
      {"/brand/logo-white.png", "/brand/logo-white.png", "image/png", false},
      {"/brand/logo%2Dwhite.png", "/brand/logo-white.png", "image/png", false},
      {"/brand/logo%2dwhite.png", "/brand/logo-white.png", "image/png", false},
      {"/%62rand/logo-white.png/", "/brand/logo-white.png", "image/png", false},
      // The signature wins over the extension; ".svg" wins over both.
      {"/fake.css", "/fake.css", "image/png", false},
      {"/icon.svg", "/icon.svg", "image/svg+xml", false},
      {"/data.weird", "/data.weird", "text/html", false},
      {"/caf%C3%A9.json", "/caf\xC3\xA9.json", "application/json", false},
      // A Latin-1 byte is not UTF-8: it becomes U+FFFD and matches no file.
      {"/caf%E9.json", "/index.html", "text/html", true},
      {"/%FF%FE", "/index.html", "text/html", true},
      {"/missing/file.png", "/index.html", "text/html", true},
      {"/assets/app.js//", "/index.html", "text/html", true},
      // An entry whose stream does not decode counts as missing.
      {"/broken.js", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto r = resolve(c.request, t.table, kPolicy);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->asset_path, c.asset);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->csp.has_value(), c.policy);
  }

  // The body is the decompressed text, not the stored stream.
  const auto doc = resolve("/tray", t.table, kPolicy);
  EXPECT_EQ(doc->body, "<!doctype html><div id=app></div>");
  EXPECT_EQ(resolve("/fake.css", t.table, kPolicy)->body, kPng);
}

// A missing page document matters just to requests that fall back to it; a path that names an
// asset directly is still served.
TEST(PageServing, FailsOnlyWithoutAUsablePageDocument) {
  const Table none(Files{{"/assets/app.js", "x"}});
  EXPECT_FALSE(resolve("/tray", none.table, kPolicy).has_value());
  EXPECT_TRUE(resolve("/assets/app.js", none.table, kPolicy).has_value());

  // An index entry that does not decode leaves the fallback with nothing to serve, the same as
  // having no index.
  const Table broken(Files{{"/assets/app.js", "x"}}, Files{{"/index.html", "\x1b\x03\x00garbage"}});
  EXPECT_FALSE(resolve("/tray", broken.table, kPolicy).has_value());
}

TEST(PageServing, LogsEachMissAtDebugLevel) {
  // The capture has to exist before resolve runs, and at debug level, since the misses are logged
  // no higher than that.
  testing::LogCapture log("debug");
  const Table t = site();
  ASSERT_TRUE(resolve("/broken.js", t.table, kPolicy).has_value());
  // The lines give the candidate order: the path, then .html, then /index.html. The final hit on
  // the root document adds no line. Field e appears by name without its text, so the wording of
  // the decode error is not pinned down.
  EXPECT_EQ(log.take("pages", {"e"}), (std::vector<std::string>{
                            "DEBUG stored asset does not decompress, trying the next candidate [path=/broken.js,e]",
                            "DEBUG no asset at this path, trying the next candidate [path=/broken.js.html]",
                            "DEBUG no asset at this path, trying the next candidate [path=/broken.js/index.html]",
                        }));
}

TEST(PageServing, DecodesPercentEscapesLossily) {
  // A percent sign without two hex digits after it stays as written. Decoded bytes are then
  // checked as UTF-8: E2 82 is a valid start cut short and gives one U+FFFD, while C0 can start
  // nothing and AF cannot stand alone, giving two. ED A0 80 would be a surrogate and F4 90 80 80
  // lies above U+10FFFF, so there each byte is replaced separately.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%2Db", "/a-b"},
      {"%41%42", "AB"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%2", "%zz%2"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", "\xEF\xBF\xBD"},
      // One replacement per maximal invalid subpart.
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%F0%9F%98", "\xEF\xBF\xBD"},
      {"raw\xC3", "raw\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode_lossy(in), want) << in;
}

TEST(PageServing, DecompressionRefusesBrokenStreams) {
  std::string big;
  uint32_t x = 12345;  // noise, so the stream spans many 4 KiB windows
  // Unsigned arithmetic wraps by definition, so the letters are the same on each run. A random
  // letter out of 26 holds about 4.7 bits, so 200,000 of them cannot shrink much below 117 KB, far
  // above the 4,096 bytes required below.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
  const std::string stored = brotli(big);
  ASSERT_GT(stored.size(), 4096u);  // exercises more than one input window
  EXPECT_EQ(decompress(bytes_of(stored)).value(), big);

  // The stream must end exactly where the input ends: one byte short is refused, and so is one
  // byte too many. Empty input is refused too, not read as an empty file.
  EXPECT_FALSE(decompress(bytes_of(stored.substr(0, stored.size() - 1))).has_value());
  EXPECT_FALSE(decompress(bytes_of(stored + "x")).has_value());
  EXPECT_FALSE(decompress(bytes_of(std::string("not brotli at all"))).has_value());
  EXPECT_FALSE(decompress({}).has_value());
}

// Splits a policy into directive names and their words, strictly: directives part at a semicolon
// and one space, words at one space. Extra spaces would show up as empty words and fail a
// comparison. A repeated name keeps its last word list.
struct Directives {
  std::map<std::string, std::vector<std::string>> by_name;
  explicit Directives(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      // On the last directive find returns npos, which min turns into the end of the text. start
      // then becomes size + 2 and the loop stops.
      auto end = std::min(text.find("; ", start), text.size());
      std::vector<std::string> words;
      std::string word;
      for (char c : text.substr(start, end - start)) {
        if (c == ' ') {
          words.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
      // The last word has no space after it, so it is added here. This also means words is not
      // empty when front() is read, even for empty text.
      words.push_back(word);
      by_name[words.front()] = {words.begin() + 1, words.end()};
      start = end + 2;
    }
  }
};

TEST(PagePolicy, AddsTheScriptHashesToScriptSrcOnly) {
  const std::string_view hashes[] = {"'sha256-one'", "'sha256-two'"};
  struct Case {
    std::string_view configured, want;
  };
  // Hashes go at the end of script-src, and one already listed is not repeated. 'self' is put
  // first when it is absent, a missing script-src is added at the end, and spare blanks and a
  // trailing semicolon disappear. Other directives keep their sources, so style-src gets no hash.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
       "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; style-src 'self' 'unsafe-inline'"},
      {"script-src https://cdn.example", "script-src 'self' https://cdn.example 'sha256-one' 'sha256-two'"},
      {"default-src 'none'", "default-src 'none'; script-src 'self' 'sha256-one' 'sha256-two'"},
      {"  script-src   'self' 'sha256-one' ;img-src data:;",
       "script-src 'self' 'sha256-one' 'sha256-two'; img-src data:"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_policy(c.configured, hashes), c.want) << c.configured;
  // Without hashes, a policy that already has 'self' comes back unchanged.
  EXPECT_EQ(page_policy("script-src 'self'; img-src 'self'", {}), "script-src 'self'; img-src 'self'");
}

TEST(PagePolicy, ConfiguredPolicyAllowsOurServicesOnly) {
  const std::string host(app_config::kWebOrigin.substr(std::string_view("https://").size()));
  const Directives d(app_config::kContentSecurityPolicy);
  const std::map<std::string, std::vector<std::string>> want = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"connect-src",
       {"'self'", "http://localhost:3000", "https://" + host, "https://*." + host, "https://*.supabase.co",
        "wss://*.supabase.co"}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
  };
  // Comparing whole maps also catches an added directive or source. The order of directives is
  // free, but the order of sources inside one is not.
  EXPECT_EQ(d.by_name, want);
  EXPECT_TRUE(app_config::kWebOrigin.starts_with("https://"));
}

// The realtime service's origin comes from the environment: only a plain
// origin becomes sources, never anything that could end the directive.
TEST(PagePolicy, ServiceOriginBecomesHttpAndSocketSources) {
  using V = std::vector<std::string>;
  struct Case {
    const char* url;
    V want;
  };
  // A plain supabase.co host gives nothing because the configured policy already lists its
  // wildcard, whatever the letter case. With port 8443 it is listed, as a source without a port
  // covers the default port alone. Scheme case, path and query are dropped, so the loopback URL
  // becomes http and ws on port 54321. A semicolon, user name, quote, empty host or port above
  // 65535 rejects the whole URL.
  const Case cases[] = {
      {"https://proj.supabase.co", {}},
      {"https://PROJ.Supabase.co/", {}},
      {"https://rt.example.com", {"https://rt.example.com", "wss://rt.example.com"}},
      {"HTTP://127.0.0.1:54321/base?x=1", {"http://127.0.0.1:54321", "ws://127.0.0.1:54321"}},
      {"https://proj.supabase.co:8443", {"https://proj.supabase.co:8443", "wss://proj.supabase.co:8443"}},
      {"https://evil.example.com; script-src *", {}},
      {"https://evil.example.com/; script-src *", {}},
      {"https://user@host.example.com", {}},
      {"https://host.example.com:99999", {}},
      {"https://host.example.com:", {}},
      {"https://'unsafe-inline'", {}},
      {"ftp://host.example.com", {}},
      {"host.example.com", {}},
      {"https://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(service_connect_sources(c.url), c.want) << c.url;
}

TEST(PagePolicy, ConnectSourcesJoinTheirDirectiveOnce) {
  const std::vector<std::string> extra = {"http://127.0.0.1:5000", "ws://127.0.0.1:5000"};
  // The ws source is already present and stays where it is; just the http one is appended.
  EXPECT_EQ(with_connect_sources("default-src 'self'; connect-src 'self' ws://127.0.0.1:5000; img-src data:", extra),
            "default-src 'self'; connect-src 'self' ws://127.0.0.1:5000 http://127.0.0.1:5000; img-src data:");
  // Without a connect-src the directive is added at the end, holding the extra sources alone.
  EXPECT_EQ(with_connect_sources("default-src 'self'", extra),
            "default-src 'self'; connect-src http://127.0.0.1:5000 ws://127.0.0.1:5000");
  EXPECT_EQ(with_connect_sources(app_config::kContentSecurityPolicy, {}), app_config::kContentSecurityPolicy);
}

// The embedded table from this build's page output.
struct Embedded : ::testing::Test {
  // Finds the script by its ending because its file name varies; .js.map entries do not match.
  // With several scripts the last one wins, and with none the result is empty, which the caller's
  // prefix check catches.
  static std::string bundle_path() {
    std::string path;
    for (const auto& a : embedded_assets().assets)
      if (a.path.ends_with(".js")) path = a.path;
    return path;
  }
};

TEST_F(Embedded, EveryEntryDecodesAndTheTableIsSorted) {
  const auto assets = embedded_assets().assets;
  ASSERT_FALSE(assets.empty());
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  // resolve treats an undecodable entry as missing and moves on to the next candidate, so a
  // damaged stream is caught here, by path.
  for (const auto& a : assets) EXPECT_TRUE(decompress(a.stored).has_value()) << a.path;
}

TEST_F(Embedded, PageDocumentCarriesTheHashOfTheServedBundle) {
  const std::string js = bundle_path();
  ASSERT_TRUE(js.starts_with("/assets/index-")) << js;
  const auto bundle = serve(js);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->content_type, "text/javascript");
  EXPECT_FALSE(bundle->csp.has_value());
  ASSERT_EQ(embedded_assets().script_hashes.size(), 1u);
  // The hash is taken over the decompressed script, the bytes a browser hashes, and not over the
  // stored stream.
  EXPECT_EQ(embedded_assets().script_hashes[0], sha256_source(bundle->body));

  for (std::string_view route : {"/tray", "/tray/", "", "/widget/compact", "/audit"}) {
    SCOPED_TRACE(std::string(route));
    const auto doc = serve(route);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->asset_path, "/index.html");
    EXPECT_EQ(doc->content_type, "text/html");
    // The page must load the same script that was hashed; otherwise the policy would block it.
    EXPECT_NE(doc->body.find("src=\"" + js + "\""), std::string::npos);
    ASSERT_TRUE(doc->csp.has_value());
    const Directives d(*doc->csp);
    EXPECT_EQ(d.by_name.at("script-src"), (std::vector<std::string>{"'self'", sha256_source(bundle->body)}));
    EXPECT_EQ(d.by_name.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  }

  const auto map = serve(js + ".map");
  ASSERT_TRUE(map.has_value());
  // Without this check a missing map would go unnoticed, because the fallback page is also served
  // as text/html.
  EXPECT_EQ(map->asset_path, js + ".map");
  EXPECT_EQ(map->content_type, "text/html");
  EXPECT_FALSE(map->csp.has_value());
}

// Width and height from a PNG's IHDR, and whether it is 8-bit RGBA.
struct PngHeader {
  // Both stay zero when the data is not a PNG with a leading IHDR, so the size checks fail instead
  // of reading stray bytes.
  uint32_t width = 0, height = 0;
  bool rgba8 = false;
};
// Reads fixed offsets: the 8-byte signature, a 4-byte length, the name IHDR at 12, width at 16,
// height at 20, bit depth at 24 and colour type at 25, where 6 is RGBA.
PngHeader png_header(std::string_view png) {
  auto be32 = [&](std::size_t at) {
    // The cast to uint8_t prevents sign extension where char is signed. A width of 448 is stored
    // as 00 00 01 C0, and a negative C0 would set the upper bits too.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // Signature plus a complete IHDR chunk is 8 + 4 + 4 + 13 + 4 = 33 bytes. The size is tested
  // first, since substr and the offsets depend on it.
  if (png.size() < 33 || !png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) || png.substr(12, 4) != "IHDR")
    return {};
  return {be32(16), be32(20), png[24] == 8 && png[25] == 6};
}

TEST_F(Embedded, BrandImagesAreServedAtTheirSizes) {
  struct Case {
    std::string_view request;
    uint32_t width, height;
  };
  for (const auto& c : {Case{"/brand/logo-white.png", 448, 76}, Case{"/brand/logo%2Dwhite.png", 448, 76},
                        Case{"/brand/icon-white.png", 256, 256}}) {
    SCOPED_TRACE(std::string(c.request));
    const auto r = serve(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content_type, "image/png");
    const auto h = png_header(r->body);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_TRUE(h.rgba8);
  }
}

TEST(NativeArtwork, IconsHaveTheirFormats) {
  const auto glyph = icons::tray_glyph_png();
  const auto h = png_header({reinterpret_cast<const char*>(glyph.data()), glyph.size()});
  EXPECT_EQ(h.width, 22u);
  EXPECT_EQ(h.height, 22u);
  EXPECT_TRUE(h.rgba8);

  const auto icon = icons::window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  int opaque = 0, clear = 0;
  // Starts at the fourth byte and steps by four, so just the alpha values of the 1,024 pixels are
  // looked at.
  for (std::size_t i = 3; i < icon.size(); i += 4) {
    opaque += icon[i] == 255;
    clear += icon[i] == 0;
  }
  EXPECT_GT(opaque, 500);  // a tile, not an empty or a solid square
  EXPECT_GT(clear, 0);
}

TEST(StaticConfig, UpdateKeyIsAMinisignPublicKeyFile) {
  const auto& key = app_config::kUpdatePublicKey;
  // 152 base64 characters decode to 152 / 4 * 3 = 114 bytes: two lines of 56 characters, each
  // followed by a newline. That is where positions 56 and 113 come from.
  ASSERT_EQ(key.size(), 152u);
  unsigned char file[160];
  const int n = EVP_DecodeBlock(file, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  ASSERT_GE(n, 114);
  const std::string text(reinterpret_cast<const char*>(file), 114);  // EVP_DecodeBlock keeps padding bytes
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56), line = text.substr(57, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key: ")) << comment;

  unsigned char raw[48];
  // The key line's 56 characters decode to 42 bytes: two for the algorithm, eight for the key id
  // and 32 for the key.
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(line.data()), line.size()), 42);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  // The comment names the key id as the hex of its little-endian number.
  std::string id;
  // Walks the id bytes from the highest, index 9, down to index 2, which turns the little-endian
  // number into normal reading order.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", raw[i]);
    id += hex;
  }
  // The fixed text before the id is 40 characters long, which leaves 16 hex digits for the eight
  // id bytes.
  EXPECT_EQ(comment.substr(40), id);

  EXPECT_TRUE(app_config::kUpdateEndpoint.starts_with("https://"));
  EXPECT_TRUE(app_config::kUpdateEndpoint.ends_with("/latest.json"));
}

TEST(StaticConfig, WindowTableHoldsTheHiddenTrayPopover) {
  ASSERT_EQ(std::size(app_config::kWindows), 1u);
  const auto& w = app_config::kWindows[0];
  EXPECT_EQ(w.label, "tray");
  EXPECT_EQ(w.route, "/tray");
  // The window's route names no asset, so it has to reach the root page through the fallback.
  EXPECT_EQ(serve(w.route)->asset_path, "/index.html");
}

}  // namespace
}  // namespace corvane::pages
