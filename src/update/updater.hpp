#pragma once
// The agent's self-update: the release manifest, the signed download and the
// swap of the executable. The agent is one self-contained file, so an update
// is that one file, replaced by rename once its signature holds.
//
// A manifest reads
//   {"version":V,"notes":T,"pub_date":T,
//    "platforms":{"linux-x86_64":{"url":U,"signature":S}}}
// where S is the base64 text of the .minisig file of the payload; notes and
// pub_date may be left out.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::update {

// The manifest's key for this build's platform.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Settings {
  std::string endpoint;    // the release manifest's URL
  std::string public_key;  // base64 of the minisign public-key file
  std::string current_version;
  // The executable the agent started from; the update replaces this file.
  std::filesystem::path executable;
  // Test builds only: plain http to 127.0.0.1 besides https.
  bool allow_loopback_http = false;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

Result<Release> parse_manifest(std::string_view text, std::string_view platform = kPlatform);

// The URL rule for the feed and the download: https, or with
// `allow_loopback_http` also http on 127.0.0.1.
Result<void> check_url(const std::string& url, bool allow_loopback_http);

// Removes what an interrupted download left beside `exe`: the hidden
// ".<name>.update-<pid>.XXXXXX" copies of a process that no longer runs (and
// the earlier ".<name>.update-XXXXXX"), regular files of this user only.
// Nothing else in that folder is touched. Answers how many went.
int remove_leftover_downloads(const std::filesystem::path& exe);

class Updater {
 public:
  explicit Updater(Settings settings);

  // The release the feed offers when it is newer than the running version
  // (or than one installed since start); none otherwise. A release whose
  // signature is not from the update key fails here, before any download.
  Result<std::optional<Release>> check();

  // Downloads the release that the last check found with this version next
  // to the executable, verifies it, and only then renames it over the
  // executable. On any failure the executable is untouched and the
  // download is gone. One install at a time.
  Result<void> download_and_install(std::string_view version);

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::mutex mu_;  // found_, installed_
  std::optional<Release> found_;
  std::optional<std::string> installed_;
  std::mutex install_mu_;
};

}  // namespace corvane::update
