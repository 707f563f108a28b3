/*
 * Parses minisign public keys and signatures and checks data or files against them with libsodium.
 * The input is base64 twice over: the outer text decodes to the file, and its key and signature
 * lines decode again to records of fixed length. A check passes when the key ids match, the main
 * signature fits the data or its hash, and the global signature covers the trusted comment. The
 * parse and verify functions start libsodium through sodium_ready before they use it.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "files.hpp"

namespace corvane::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far above any real key or signature file; a larger text is not one.
constexpr std::size_t kMaxFileText = 16u << 10;

// sodium_init returns 1 when the library was already started; only a negative value is a failure.
// The static makes this call run once, also with several threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> from_base64(std::string_view text, std::string_view what) {
  // Base64 makes text a third longer, so a 16 KiB file needs about 22 KiB; twice the limit leaves
  // room for line breaks.
  if (text.size() > kMaxFileText * 2) return fail(std::string(what) + " is too long");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can return 0 after stopping at a foreign character, so `end`
  // must also have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(std::string(what) + " is not valid base64");
  out.resize(len);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // `bytes` must hold at least N bytes; callers check the record's length first.
  std::memcpy(out.data(), bytes.data(), N);
}

// The id only tells keys apart and allows a clear message; the proof is left to the signature
// checks.
Result<void> check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.id != sig.key_id)
    return fail("the signature was made with key " + key_id_text(sig.key_id) + ", not with the update key " +
                key_id_text(key.id));
  return {};
}

Result<void> check_global(const PublicKey& key, const Signature& sig) {
  // Rebuilds what the global signature was made over: the 64 signature bytes, then the comment. A
  // comment taken from another signature therefore fails.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

Result<void> check_detached(const PublicKey& key, const Signature& sig, const unsigned char* msg, std::size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return fail("the signature does not match the file");
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The index is unsigned, so it is tested before it is lowered. Bytes 01 to 08 print as
  // 0807060504030201.
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  std::string file = CV_TRY(from_base64(base64_file, "the update public key"));
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return fail("the update public key is not a minisign public-key file");
  std::string raw = CV_TRY(from_base64(lines[1], "the update public key's key line"));
  // 42 bytes are the 2 algorithm letters, the 8-byte key id and the 32-byte key, which the offsets
  // below rely on.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
    return fail("the update public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.id, std::string_view(raw).substr(2, 8));
  copy_into(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  std::string file = CV_TRY(from_base64(base64_file, "the update signature"));
  // from_base64 lets through up to about 24 KiB of decoded bytes, so the file itself is measured
  // against the limit here.
  if (file.size() > kMaxFileText) return fail("the update signature is too long");
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the update signature is not a minisign signature file");
  std::string raw = CV_TRY(from_base64(lines[1], "the update signature's signature line"));
  // 2 algorithm letters, 8 bytes of key id and 64 of signature make 74.
  if (raw.size() != 74) return fail("the update signature's signature line has the wrong length");
  Signature sig;
  // The case of the second letter tells what was signed, and so whether the verify functions hash
  // the data first.
  if (raw.compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw.compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else
    return fail("the update signature uses an unknown algorithm");
  copy_into(sig.key_id, std::string_view(raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(raw).substr(10, 64));
  // The prefix is not part of the signed text; keeping it would make check_global fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::string global = CV_TRY(from_base64(lines[3], "the update signature's global signature"));
  if (global.size() != 64) return fail("the update signature's global signature has the wrong length");
  copy_into(sig.global_signature, global);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  CV_TRY_VOID(check_key_id(key, sig));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // verify_file must use the same 64-byte length, since BLAKE2b mixes the output length into the
    // digest.
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    CV_TRY_VOID(check_detached(key, sig, hash, sizeof hash));
  } else {
    CV_TRY_VOID(check_detached(key, sig, bytes, data.size()));
  }
  return check_global(key, sig);
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  CV_TRY_VOID(check_key_id(key, sig));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(files::os_error_at(errno, "open " + path.string()));
  std::optional<crypto_generichash_state> state;
  std::string whole;
  if (sig.prehashed) {
    state.emplace();
    crypto_generichash_init(&*state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  std::vector<unsigned char> buf(1u << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return fail(files::os_error_at(err, "read " + path.string()));
    }
    if (n == 0) break;
    if (state)
      crypto_generichash_update(&*state, buf.data(), static_cast<std::size_t>(n));
    else
      whole.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without prehashing, Ed25519 needs the whole message at once, so the file was collected in
  // memory and takes the same path as plain data.
  if (!state) return verify(key, sig, whole);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&*state, hash, sizeof hash);
  CV_TRY_VOID(check_detached(key, sig, hash, sizeof hash));
  return check_global(key, sig);
}

}  // namespace corvane::update
