#pragma once
// PKCE (S256) for the browser sign-in: a verifier from secure random bytes
// and its challenge, both base64url without padding.

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::oauth {

struct PkcePair {
  std::string verifier;   // 64 characters of base64url
  std::string challenge;  // 43 characters: base64url(SHA-256(verifier))
};

// A fresh pair from 48 secure random bytes.
Result<PkcePair> pkce_pair();
// base64url(SHA-256(verifier)), without padding.
std::string pkce_challenge(std::string_view verifier);

// RFC 4648 section 5 alphabet, no padding.
std::string base64url_nopad(std::string_view bytes);

}  // namespace corvane::oauth
