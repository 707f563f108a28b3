// Turns the page build's output folder into a C++ source file: one Brotli
// stream per file (quality 11) in a constant table sorted by path, and the
// script-src hash of the one script bundle.
//
//   corvane-embed-assets DIST_DIR OUT.cpp
//
// The page document must load exactly that bundle, or the page's policy would
// name a hash of some other script; the tool refuses to write the table then.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/assets/index-….js"
  std::string bytes;
  std::string stored;
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

// A C++ string literal for a path: our paths are plain ASCII file names, but
// escape anything unusual rather than trust it.
std::string cpp_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int fail(const std::string& msg) {
  std::cerr << "embed-assets: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: corvane-embed-assets DIST_DIR OUT.cpp");
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];

  std::error_code ec;
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = fs::relative(it->path(), dist).generic_string().insert(0, 1, '/');
    if (!read_file(it->path(), f.bytes)) return fail("cannot read " + it->path().string());
    files.push_back(std::move(f));
  }
  if (ec) return fail("cannot list " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  const File* document = nullptr;
  const File* bundle = nullptr;
  for (const auto& f : files) {
    if (f.path == "/index.html") document = &f;
    if (f.path.ends_with(".js")) {
      if (bundle) return fail("more than one script bundle: " + bundle->path + " and " + f.path);
      bundle = &f;
    }
  }
  if (!document) return fail("no /index.html in " + dist.string());
  if (!bundle) return fail("no script bundle in " + dist.string());
  if (document->bytes.find("src=\"" + bundle->path + "\"") == std::string::npos)
    return fail("/index.html does not load " + bundle->path);

  for (auto& f : files)
    if (!compress(f.bytes, f.stored)) return fail("cannot compress " + f.path);

  std::ostringstream o;
  o << "// Written by corvane-embed-assets from the page build; do not edit.\n"
       "#include \"pages.hpp\"\n\n"
       "namespace corvane::pages {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    o << "// " << f.path << ": " << f.bytes.size() << " bytes, " << f.stored.size() << " stored\n";
    o << "constexpr unsigned char kAsset" << i << "[] = {";
    for (std::size_t j = 0; j < f.stored.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(f.stored[j])) << ',';
    }
    o << "\n};\n\n";
  }
  o << "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    o << "    {" << cpp_literal(files[i].path) << ", kAsset" << i << "},\n";
  o << "};\n\n";
  o << "// SHA-256 of " << bundle->path << " as served.\n";
  o << "constexpr std::string_view kScriptHashes[] = {\"'sha256-" << sha256_base64(bundle->bytes) << "'\"};\n\n";
  o << "constexpr AssetTable kTable{kAssets, kScriptHashes};\n\n"
       "}  // namespace\n\n"
       "const AssetTable& embedded_assets() { return kTable; }\n\n"
       "}  // namespace corvane::pages\n";

  // Written beside and renamed, so an interrupted run never leaves half a table.
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << o.str();
    if (!out) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) return fail("cannot rename " + tmp.string() + ": " + ec.message());

  std::size_t raw = 0, stored = 0;
  for (const auto& f : files) {
    raw += f.bytes.size();
    stored += f.stored.size();
  }
  std::cout << "embed-assets: " << files.size() << " files, " << raw << " bytes, " << stored << " stored\n";
  return 0;
}
