/*
 * Finds, downloads and installs a newer version of the agent's own executable. check reads the
 * manifest and, when it offers a higher version, stores the Release in found_;
 * download_and_install accepts only that stored version, downloads it beside the executable,
 * verifies its signature and renames it into place. Both transfer through fetch, which fills a
 * Sink that carries the size limit. mu_ guards found_ and installed_ and is not held during
 * transfers, while install_mu_ lets one installation run at a time.
 */
#include "update/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "app_config.hpp"
#include "files.hpp"
#include "http.hpp"
#include "json.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace corvane::update {
namespace {

constexpr std::size_t kManifestLimit = 1u << 20;
constexpr curl_off_t kPayloadLimit = curl_off_t{1} << 30;
constexpr std::string_view kTempInfix = ".update-";

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// Where one transfer's body goes: into `text` when it is set, otherwise to `fd`, which the sink
// does not close. `error` keeps the reason why on_body stopped the transfer.
struct Sink {
  std::string* text = nullptr;  // the manifest
  int fd = -1;                  // or the payload
  curl_off_t limit = 0;
  curl_off_t received = 0;
  std::optional<Error> error;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  size_t len = size * n;
  // Counts the block before storing it, so a body of exactly `limit` bytes passes and the block
  // that goes beyond it is not stored.
  sink.received += static_cast<curl_off_t>(len);
  if (sink.received > sink.limit) {
    sink.error = Error("the download is larger than " + std::to_string(sink.limit) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  if (sink.text) {
    sink.text->append(data, len);
  } else if (auto written = files::write_all(sink.fd, std::string_view(data, len)); !written) {
    sink.error = written.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// The body is written before the status is looked at, so an error page also lands in the sink; its
// content counts only when this succeeds.
Result<void> fetch(const std::string& url, bool allow_loopback_http, Sink& sink, bool whole_transfer_limit) {
  CV_TRY_VOID(check_url(url, allow_loopback_http));
  http::start_transfers();
  Easy easy;
  if (!easy.h) return fail("could not start a download");
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string agent = std::string(app_config::kProductName) + "/" + std::string(app_config::kVersion);
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  // Release hosts redirect to their storage, never down to plain http.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // This holds even when allow_loopback_http permits plain http for the first request.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (whole_transfer_limit) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  } else {
    // A large file on a slow line may take long; a stalled one may not.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  // Tested before rc, because a stopped callback shows up there only as a general write error.
  if (sink.error) return fail(context("download from " + url + " failed", *sink.error));
  if (rc != CURLE_OK)
    return fail(context("download from " + url + " failed",
                        Error(errbuf[0] ? http::readable_transfer_error(errbuf) : curl_easy_strerror(rc))));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return fail("the update server answered " + http::status_text(status) + " for " + url);
  return {};
}

std::optional<std::string> optional_text(const json::Value& obj, std::string_view key) {
  // A value of another type is treated as absent, so odd notes or dates do not fail the manifest.
  const json::Value* v = obj.find_last(key);
  if (v && v->is_string()) return v->string;
  return std::nullopt;
}

Result<std::string> required_text(const json::Value& obj, std::string_view key, std::string_view where) {
  const json::Value* v = obj.find_last(key);
  if (v == nullptr || !v->is_string() || v->string.empty())
    return fail("the release manifest has no `" + std::string(key) + "` text" + std::string(where));
  return v->string;
}

// The six characters mkostemp puts in place of its XXXXXX.
bool temp_suffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The download names beside `exe`: ".<exe>.update-<pid>.XXXXXX", and the
// ".<exe>.update-XXXXXX" of earlier versions. None for any other name; 0 as
// the pid of an earlier version's.
std::optional<long> download_owner(std::string_view name, const std::string& prefix) {
  // With the prefix ".agent.update-", the name ".agent.update-4321.Ab12cZ" gives 4321 and
  // ".agent.update-Ab12cZ" gives 0.
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (temp_suffix(rest)) return 0;
  std::size_t dot = rest.find('.');
  // One to ten characters may stand before the dot, so a long run of digits is turned down before
  // it reaches stol, which throws on overflow.
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || !temp_suffix(rest.substr(dot + 1))) return std::nullopt;
  std::string_view pid = rest.substr(0, dot);
  if (pid.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stol(std::string(pid));
}

// The hidden name a download beside `exe` starts with.
std::string download_prefix(const std::filesystem::path& exe) {
  std::string prefix(1, '.');
  prefix.append(exe.filename().string()).append(kTempInfix);
  return prefix;
}

}  // namespace

// Returns how many files were deleted. A directory that cannot be read ends the loop without an
// error.
int remove_leftover_downloads(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.is_absolute()) return 0;
  const std::string prefix = download_prefix(exe);
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = download_owner(it->path().filename().string(), prefix);
    if (!pid) continue;
    // Another agent started from the same file may be downloading right now.
    if (files::process_alive(*pid)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name stays, as do files
    // of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// A download beside the executable, removed unless it was installed.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> beside(const std::filesystem::path& exe) {
    // The same directory normally means the same file system, which rename needs to swap the file
    // in one step. The pid lets another agent's cleanup see whose download this is.
    std::string pattern = (exe.parent_path() / (download_prefix(exe) + std::to_string(::getpid()) + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(files::os_error_at(errno, "create a download file beside " + exe.string()));
    return std::unique_ptr<TempFile>(new TempFile(pattern, fd));
  }
  ~TempFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  Result<void> sync_and_close() {
    // The data is synced before the caller renames the file, so that a crash afterwards does not
    // find the executable's name on unwritten data. Closing matters too: Linux refuses to run a
    // file that is open for writing.
    if (::fsync(fd_) != 0) return fail(files::os_error_at(errno, "sync " + path_.string()));
    if (close() != 0) return fail(files::os_error_at(errno, "close " + path_.string()));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  TempFile(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Cleared even when close fails, so the destructor does not close a descriptor number that may
    // be in use again.
    fd_ = -1;
    return rc;
  }
  std::filesystem::path path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace

Result<void> check_url(const std::string& url, bool allow_loopback_http) {
  http::start_transfers();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("the update address `" + url + "` is not a URL");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string hs = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https" && !hs.empty()) return {};
  // Only the literal address counts as loopback; the name "localhost" is turned down.
  if (s == "http" && allow_loopback_http && hs == "127.0.0.1") return {};
  return fail("the update address `" + url + "` is not https");
}

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(context("the release manifest is not JSON", parsed.error()));
  if (!parsed->is_object()) return fail("the release manifest is not a JSON object");
  const json::Value& m = *parsed;
  Release r;
  r.version = CV_TRY(required_text(m, "version", ""));
  // Only the check matters here: a version that does not parse fails the manifest as a whole.
  CV_TRY(parse_version(r.version));
  r.notes = optional_text(m, "notes");
  r.pub_date = optional_text(m, "pub_date");
  const json::Value* platforms = m.find_last("platforms");
  const json::Value* entry = platforms && platforms->is_object() ? platforms->find_last(platform) : nullptr;
  if (entry == nullptr || !entry->is_object())
    return fail("the release manifest has no entry for " + std::string(platform));
  std::string where = " for " + std::string(platform);
  r.url = CV_TRY(required_text(*entry, "url", where));
  r.signature = CV_TRY(required_text(*entry, "signature", where));
  return r;
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

Result<std::optional<Release>> Updater::check() {
  PublicKey key = CV_TRY(parse_public_key(settings_.public_key));
  std::string body;
  Sink sink{&body, -1, static_cast<curl_off_t>(kManifestLimit)};
  CV_TRY_VOID(fetch(settings_.endpoint, settings_.allow_loopback_http, sink, true));
  Release release = CV_TRY(parse_manifest(body));

  std::string installed;
  {
    // After an installation the process still runs its old version, so installed_ takes
    // precedence; otherwise the same release would be offered again.
    std::lock_guard lock(mu_);
    installed = installed_.value_or(settings_.current_version);
  }
  Version have = CV_TRY(parse_version(installed));
  Version offered = CV_TRY(parse_version(release.version));
  if (compare(offered, have) != std::strong_ordering::greater) return std::nullopt;

  // fetch checks the address again, but doing it here reports an unusable one before the release
  // is offered.
  CV_TRY_VOID(check_url(release.url, settings_.allow_loopback_http));
  Signature sig = CV_TRY(parse_signature(release.signature));
  // A wrong key is reported before the payload is downloaded; the signature itself can only be
  // checked once the file is there.
  if (sig.key_id != key.id)
    return fail("the release " + release.version + " is signed with key " + key_id_text(sig.key_id) +
                ", not with the update key " + key_id_text(key.id));
  std::lock_guard lock(mu_);
  found_ = release;
  return release;
}

Result<void> Updater::download_and_install(std::string_view version) {
  // A second caller gets an error at once instead of waiting. The lock is held until the function
  // returns.
  std::unique_lock busy(install_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return fail("an update is already being installed");
  Release release;
  {
    std::lock_guard lock(mu_);
    if (!found_ || found_->version != version)
      return fail("no update " + std::string(version) + " was found by the last check");
    // Works on a copy, so a check that runs meanwhile can replace found_ without changing what is
    // being installed.
    release = *found_;
  }
  PublicKey key = CV_TRY(parse_public_key(settings_.public_key));
  Signature sig = CV_TRY(parse_signature(release.signature));
  const std::filesystem::path& exe = settings_.executable;
  if (exe.empty() || !exe.is_absolute()) return fail("the agent's executable path is not known");
  struct stat exe_st {};
  // Read before the download, so a missing executable fails early; its mode is needed again for
  // the new file.
  if (::stat(exe.c_str(), &exe_st) != 0) return fail(files::os_error_at(errno, "stat " + exe.string()));

  remove_leftover_downloads(exe);
  auto tmp = CV_TRY(TempFile::beside(exe));
  Sink sink{nullptr, tmp->fd(), kPayloadLimit};
  CV_TRY_VOID(fetch(release.url, settings_.allow_loopback_http, sink, false));
  CV_TRY_VOID(tmp->sync_and_close());
  // Nothing downloaded is made executable or put in place before this holds.
  if (auto verified = verify_file(key, sig, tmp->path()); !verified)
    return fail(context("the update " + release.version + " failed its signature check", verified.error()));
  // mkostemp creates the file without execute permission, so it takes over the mode bits of the
  // executable it replaces.
  if (::chmod(tmp->path().c_str(), exe_st.st_mode & 07777) != 0)
    return fail(files::os_error_at(errno, "chmod " + tmp->path().string()));
  // rename swaps the file in one step, so the path leads to either the old or the new executable.
  // The running process keeps using the old file.
  if (::rename(tmp->path().c_str(), exe.c_str()) != 0)
    return fail(files::os_error_at(errno, "replace " + exe.string()));
  // The temporary name is gone after the rename, so the destructor must not try to remove it.
  tmp->keep();
  files::sync_dir(exe.parent_path());
  std::lock_guard lock(mu_);
  // Later checks compare against this version, and with found_ cleared another call is refused
  // until a check finds a release again.
  installed_ = release.version;
  found_.reset();
  return {};
}

}  // namespace corvane::update
