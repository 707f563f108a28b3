/*
 * Makes the two strings of a PKCE exchange. pkce_pair draws random bytes and encodes them as the
 * verifier, then pkce_challenge hashes that encoded text, not the raw bytes, and encodes the
 * digest through the same base64url_nopad.
 */
#include "pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>

namespace corvane::oauth {

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to count a partial last group: 48 bytes give (192 + 2) / 3 = 64 characters, 32 bytes
  // give 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the step through unsigned char, a byte from 0x80 up could sign-extend over its
  // neighbours' bits in v.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<PkcePair> pkce_pair() {
  unsigned char random[48];
  if (RAND_bytes(random, sizeof random) != 1) return fail("secure random generator failed");
  PkcePair pair;
  pair.verifier = base64url_nopad(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // The buffer is not read again, so a plain memset here could be optimised away.
  OPENSSL_cleanse(random, sizeof random);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace corvane::oauth
