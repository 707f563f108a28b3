#pragma once
// Minisign signatures checked with libsodium. Keys and signatures arrive as
// the base64 text of the files minisign writes: a public-key file (comment
// line, then the base64 of "Ed", the key id and the Ed25519 key) and a
// .minisig file (untrusted comment, signature line, trusted comment, global
// signature).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::update {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  // "ED": over the BLAKE2b-512 hash of the file; "Ed": over the file itself.
  bool prehashed = true;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  // Over `signature` followed by `trusted_comment`.
  std::array<unsigned char, 64> global_signature{};
};

// Both take the base64 text of the whole file.
Result<PublicKey> parse_public_key(std::string_view base64_file);
Result<Signature> parse_signature(std::string_view base64_file);

// The key id as minisign prints it (upper-case hex, last byte first).
std::string key_id_text(const KeyId& id);

// Checks `sig` over `data`, then its trusted comment; the key ids must match.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);
// The same over a file's contents; a prehashed signature is checked while
// reading, so the file need not fit in memory.
Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path);

}  // namespace corvane::update
