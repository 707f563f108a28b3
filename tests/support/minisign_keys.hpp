#pragma once
// Release-signing keys made at test time with the `minisign` command, in a
// scratch folder of their own: the public key and the signatures come back as
// the base64 text of the files minisign writes, the form the release feed and
// the build setting use.
//
//   corvane::testing::SigningKey key;                 // throws without minisign
//   std::string pub = key.public_key_base64();
//   std::string sig = key.sign(payload_path);         // prehashed ("ED")
//   std::string old = key.sign(payload_path, true);   // legacy ("Ed")

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

// Whether the `minisign` command can be run.
bool have_minisign();

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);  // empty on bad input

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_key_base64() const;
  // The .minisig file's text, base64-encoded.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   std::string_view trusted_comment = "timestamp:1 file:corvane") const;

 private:
  std::filesystem::path dir_;
};

}  // namespace corvane::testing
