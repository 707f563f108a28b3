// The self-update: version order, minisign signatures made at test time by
// the minisign command, the release manifest, and the whole check and
// install against a feed on 127.0.0.1 with a scratch file as the executable.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/http_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_env.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::base64;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::RecordedRequest;
using corvane::testing::ScratchHome;
using corvane::testing::SigningKey;
using corvane::testing::unbase64;
using corvane::testing::read_file;
using corvane::testing::write_file;

namespace {

// The lines of a base64-encoded minisign file, edited and encoded again.
std::string edit_lines(const std::string& b64, const std::function<void(std::vector<std::string>&)>& edit) {
  std::string text = unbase64(b64);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    // When the last line has no newline, `nl` is `npos`: `substr` cuts the oversized length to the
    // end of the text, and this line ends the loop. A final newline does not produce an empty
    // extra line.
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  edit(lines);
  std::string out;
  // Ends each line with a newline, even if the input's last line had none.
  for (auto& l : lines) out += l + "\n";
  return base64(out);
}

// The 8 key-id bytes of a base64-encoded public-key file.
std::string key_id_bytes(const std::string& public_key_b64) {
  std::string file = unbase64(public_key_b64);
  std::size_t line2 = file.find('\n') + 1;
  // Takes the second line without its newline and decodes it. The first two bytes name the
  // algorithm, and the eight after them are the key id.
  return unbase64(file.substr(line2, file.find('\n', line2) - line2)).substr(2, 8);
}

// Skips tests that need real signatures when the command is absent. `GTEST_SKIP` returns only from
// this `SetUp`, so a derived fixture has to check `IsSkipped()` itself before it goes on. Tests
// that sign nothing use plain `TEST` and run either way.
class WithMinisign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvane::testing::have_minisign()) GTEST_SKIP() << "the minisign command is not installed";
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Versions

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // Numbers compare by value, so 1.2.10 is above 1.2.9 and `beta.2` below `beta.11`. A pre-release
  // is below its release, a numeric identifier below a textual one, and a longer list above its
  // own prefix. Build metadata does not count. The last pair holds the two largest 64-bit unsigned
  // values, which a signed or floating-point comparison would get wrong.
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"2.0.0", "0.9.0", 1},
      {"0.10.0", "0.9.99", 1},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3+build.5", "1.2.3", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = update::parse_version(c.a);
    auto b = update::parse_version(c.b);
    ASSERT_TRUE(a && b);
    auto order = update::compare(*a, *b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
    // Compares the other way round as well: the sign must flip, and equal versions must stay
    // equal.
    auto reverse = update::compare(*b, *a);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order);
  }
}

TEST(VersionOrder, RefusesMalformedVersions) {
  // These are strict: no leading zeros in numbers, no empty identifiers, no `v` prefix and no
  // surrounding blanks. The last one is 2^64, one more than the largest value accepted in the
  // order test, so it must be refused rather than wrap to 0.
  for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v1.2.3",
                           "1.2.x", " 1.2.3", "1.2.3 ", "1.2.3+", "1.2.3+a_b", "-1.2.3", "1..3",
                           "18446744073709551616.0.0"}) {
    SCOPED_TRACE(std::string("`") + text + "`");
    auto v = update::parse_version(text);
    ASSERT_FALSE(v);
    // The error quotes the input exactly, with its blanks, even when it is empty.
    EXPECT_EQ(v.error().display(), std::string("invalid version `") + text + "`");
  }
}

// ---------------------------------------------------------------------------
// Signatures

TEST_F(WithMinisign, SignaturesVerifyOnlyForTheSignedFileTheKeyAndTheTrustedComment) {
  ScratchHome home;
  SigningKey ours;
  SigningKey theirs;
  const fs::path payload = home.root / "payload.bin";
  // More than 64 KiB long, so reading the file in blocks of up to that size takes more than one
  // block and the loop over them is exercised too.
  const std::string bytes = "#!/bin/sh\necho the new agent\n" + std::string(70000, 'x');
  write_file(payload, bytes);

  auto key = update::parse_public_key(ours.public_key_base64());
  ASSERT_TRUE(key) << key.error().display();
  const std::string prehashed = ours.sign(payload);
  // `true` asks for the legacy form, which signs the file's bytes themselves. The default form
  // signs a hash of them, so the two take different paths when verified.
  const std::string legacy = ours.sign(payload, true);
  const std::string foreign = theirs.sign(payload);

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies; otherwise a part of the error text
    // Separates signatures that cannot be read at all from those that read well but do not verify.
    bool parse_fails = false;
  };
  std::string tampered = bytes;
  // Flips one bit without changing the length. The script text takes 29 bytes, so byte 40 lies in
  // the filler and turns from `x` into `y`.
  tampered[40] ^= 1;
  // A signature file has four lines: an untrusted comment, the signature, the trusted comment and
  // a global signature covering the last two. Editing line index 2 therefore leaves the file's own
  // signature good and breaks only the global one. Each case changes one thing, so that its error
  // can come only from the check meant for it.
  const Case cases[] = {
      {"valid prehashed", prehashed, bytes, ""},
      {"valid legacy", legacy, bytes, ""},
      {"a tampered file (prehashed)", prehashed, tampered, "does not match the file"},
      {"a tampered file (legacy)", legacy, tampered, "does not match the file"},
      {"a truncated file", prehashed, bytes.substr(0, bytes.size() - 1), "does not match the file"},
      {"a tampered trusted comment",
       edit_lines(prehashed, [](auto& l) { l[2] = "trusted comment: timestamp:2 file:corvane"; }), bytes,
       "trusted comment does not verify"},
      {"another key's signature", foreign, bytes, "not with the update key"},
      {"another key's signature under our key id",
       edit_lines(foreign,
                  [&](auto& l) {
                    std::string raw = unbase64(l[1]);
                    // Bytes 2 to 9 of the decoded line are the key id. With our id in place the
                    // signature passes the key comparison, so the refusal has to come from the
                    // signature itself.
                    raw.replace(2, 8, key_id_bytes(ours.public_key_base64()));
                    l[1] = base64(raw);
                  }),
       bytes, "does not match the file"},
      {"a truncated signature line", edit_lines(prehashed, [](auto& l) { l[1].resize(l[1].size() - 8); }), bytes,
       "signature line", true},
      {"a signature without its global signature", edit_lines(prehashed, [](auto& l) { l.pop_back(); }), bytes,
       "not a minisign signature file", true},
      {"an unknown algorithm", edit_lines(prehashed,
                                          [](auto& l) {
                                            std::string raw = unbase64(l[1]);
                                            // Changes the second of the two algorithm bytes,
                                            // leaving the key id and the signature after them
                                            // intact.
                                            raw[1] = 'X';
                                            l[1] = base64(raw);
                                          }),
       bytes, "unknown algorithm", true},
      {"not base64", "!!!!", bytes, "not valid base64", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = update::parse_signature(c.signature);
    if (c.parse_fails) {
      ASSERT_FALSE(sig);
      EXPECT_NE(sig.error().display().find(c.error), std::string::npos) << sig.error().display();
      // There is no parsed signature to verify in these cases.
      continue;
    }
    ASSERT_TRUE(sig) << sig.error().display();
    const fs::path file = home.root / "checked.bin";
    // Writes this case's data, not the signed payload, so that the file and the memory variant
    // check the same bytes.
    write_file(file, c.data);
    // Both ways in must agree on every case, down to the error text.
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "from the file" : "from memory");
      auto verified = from_file ? update::verify_file(*key, *sig, file) : update::verify(*key, *sig, c.data);
      if (c.error.empty()) {
        EXPECT_TRUE(verified) << verified.error().display();
      } else {
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().display().find(c.error), std::string::npos) << verified.error().display();
      }
    }
  }
}

TEST(PublicKeySetting, TheBuiltInKeyReadsAndBrokenKeysAreRefused) {
  // The default of the build setting: a minisign key file, key id E721F86A7ED1DEC8.
  auto key = update::parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU3MjFGODZBN0VEMURFQzgKUldUSTN0RithdmdoNS91L3R0Q0piUXoySzZZ"
      "RlpHWndKeUl6V0R1Ry9NMlFpNXZiTjFDTGNJSTMK");
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(update::key_id_text(key->id), "E721F86A7ED1DEC8");
  // Fails at three different depths: text that is not base64, a file without a second line, and a
  // second line too short to hold a key.
  for (const std::string& bad : {std::string("not base64!"), base64("just one line\n"),
                                 base64("untrusted comment: x\nRWQ=\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(update::parse_public_key(bad));
  }
}

// ---------------------------------------------------------------------------
// The manifest

TEST(ReleaseManifest, ReadsTheVersionAndThisPlatformsEntry) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The signature text here is a mere placeholder and still reads, so parsing only extracts it and
  // judging it is left to a later step. Entries for other platforms are ignored, but a missing one
  // for linux-x86_64 is an error even when the version is fine.
  const Case cases[] = {
      {"full", R"({"version":"2.0.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
          "platforms":{"darwin-aarch64":{"url":"https://x/m","signature":"c2ln"},
                       "linux-x86_64":{"url":"https://x/l","signature":"c2ln"}}})", nullptr},
      {"no notes or date", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/l","signature":"c2ln"}}})",
       nullptr},
      {"not JSON", "<html>", "is not JSON"},
      {"an array", "[]", "is not a JSON object"},
      {"no version", R"({"platforms":{}})", "no `version` text"},
      {"a malformed version", R"({"version":"2.0","platforms":{}})", "invalid version `2.0`"},
      {"no entry for this platform", R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no entry for linux-x86_64"},
      {"no signature", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/l"}}})",
       "no `signature` text for linux-x86_64"},
      {"an empty signature", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/l","signature":""}}})",
       "no `signature` text"},
      {"no url", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", "no `url` text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update::parse_manifest(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->version, "2.0.0");
      // In the full manifest the darwin entry has a different URL, so this also shows that the
      // right platform was picked.
      EXPECT_EQ(r->url, "https://x/l");
      EXPECT_EQ(r->signature, "c2ln");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(UpdateAddresses, OnlyHttpsUnlessLoopbackHttpIsAllowed) {
  struct Case {
    const char* url;
    bool loopback_allowed;
    bool ok;
  };
  const Case cases[] = {
      {"https://releases.example.com/latest.json", false, true},
      {"http://releases.example.com/latest.json", false, false},
      {"http://127.0.0.1:5000/latest.json", false, false},
      {"http://127.0.0.1:5000/latest.json", true, true},
      {"http://localhost:5000/latest.json", true, false},
      {"http://10.0.0.1/latest.json", true, false},
      {"file:///etc/passwd", true, false},
      {"ftp://releases.example.com/x", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(update::check_url(c.url, c.loopback_allowed).has_value(), c.ok);
  }
}

// ---------------------------------------------------------------------------
// Check and install against a feed

namespace {

// What the fake server hands out. The server's handler reads it while tests change it, so every
// access goes through the fixture's `mu`.
struct Feed {
  std::string manifest;
  std::string payload;
  int payload_status = 200;
};

// Runs an `Updater` against a local feed. A test calls `offer` to sign a payload and publish it
// with its manifest, gets an updater from `updater()`, checks and installs, then compares `exe`,
// `leftovers()` and `downloads()` with what should have happened.
class Install : public WithMinisign {
 protected:
  void SetUp() override {
    WithMinisign::SetUp();
    // The base class's skip returned only from its own `SetUp`. Without this check the server and
    // the files would be set up for a test that will not run.
    if (IsSkipped()) return;
    server = std::make_unique<HttpServer>([this](const RecordedRequest& r) {
      // The handler is called by the server while the test thread may be changing the feed.
      std::lock_guard lock(mu);
      if (r.path == "/latest.json") return HttpReply::json(200, feed.manifest);
      if (r.path == "/corvane") {
        HttpReply reply;
        // The body is sent along with any status, so a 404 still carries the payload, and an
        // updater that ignored the status would find a validly signed file.
        reply.status = feed.payload_status;
        reply.body = feed.payload;
        return reply;
      }
      return HttpReply::empty(404);
    });
    exe = home.root / "bin" / "corvane";
    fs::create_directories(exe.parent_path());
    write_file(exe, kOld);
    fs::permissions(exe, fs::perms(0755));
    // Kept outside `bin`, because `leftovers` reports everything beside the executable.
    payload_file = home.root / "payload";
  }

  // A manifest offering `version` with `payload`, signed by `signer`.
  void offer(const std::string& version, const std::string& payload, const SigningKey& signer, bool legacy = false) {
    // Signing works on a file and happens before the lock is taken, so the lock covers only the
    // exchange of the two feed fields.
    write_file(payload_file, payload);
    std::string sig = signer.sign(payload_file, legacy);
    std::lock_guard lock(mu);
    feed.payload = payload;
    // The URL and the signature are inserted without escaping, which works as neither contains a
    // quote or a backslash.
    feed.manifest = R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + server->base_url() +
                    R"(/corvane","signature":")" + sig + R"("}}})";
  }

  update::Updater updater(bool loopback = true) {
    // The running version is fixed at 0.9.0, to match `kOld`. Each call returns a new updater with
    // no check behind it, so a test that needs memory between calls must keep the object.
    return update::Updater({server->base_url() + "/latest.json", key.public_key_base64(), "0.9.0", exe, loopback});
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(exe.parent_path()))
      if (e.path() != exe) out.push_back(e.path().filename().string());
    return out;
  }

  std::size_t downloads() const {
    std::size_t n = 0;
    // Counts requests for the payload only, so fetching the manifest does not count as a download.
    for (auto& r : server->requests()) n += r.path == "/corvane";
    return n;
  }

  static constexpr std::string_view kOld = "the installed agent, version 0.9.0";
  ScratchHome home;
  SigningKey key;
  std::mutex mu;
  Feed feed;
  // Declared after `mu` and `feed`, so it is destroyed before them and the handler never outlives
  // the data it uses.
  std::unique_ptr<HttpServer> server;
  fs::path exe;
  fs::path payload_file;
};

}  // namespace

TEST_F(Install, ASignedNewerReleaseReplacesTheExecutableAndKeepsItsMode) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The first round has replaced the executable, so the second needs the old content back.
    write_file(exe, kOld);
    // `std::to_string` writes the flag as 0 or 1, so each round installs different bytes and
    // cannot pass on the result of the other.
    const std::string payload = "#!/bin/sh\necho 2.0.0 " + std::to_string(legacy) + "\n";
    offer("2.0.0", payload, key, legacy);
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found) << found.error().debug();
    // Two layers: the outer one says whether the check worked, the inner one whether it found
    // something newer.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    auto installed = u.download_and_install("2.0.0");
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(read_file(exe), payload);
    // The mask drops everything but the permission bits. A freshly downloaded file would not be
    // executable by itself, so the mode has to be carried over.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(leftovers().empty());
    // What is installed now counts as the version the feed is compared with.
    auto again = u.check();
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(Install, NothingNewerMeansNoUpdateAndNoDownload) {
  // Equal, lower, equal apart from build metadata, and a pre-release of the running version: none
  // ranks above 0.9.0, though the last two differ from it as text.
  for (const char* version : {"0.9.0", "0.8.5", "0.9.0+rebuild", "0.9.0-rc.2"}) {
    SCOPED_TRACE(version);
    offer(version, "older", key);
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_FALSE(found->has_value());
    // The check succeeded but found nothing, so there is no release to install, even under the
    // exact version the feed offers.
    EXPECT_FALSE(u.download_and_install(version));
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(exe), kOld);
}

TEST_F(Install, EveryFailureLeavesTheExecutableUntouchedAndNoDownloadBehind) {
  SigningKey other;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Tells at which step the failure is due. A signature by another key is caught in the check
    // from its key id, before any download, while changed bytes show only once they have been
    // fetched.
    bool check_fails;        // false: the check finds 2.0.0 and the install fails
    const char* error;       // part of the failure's text
    bool loopback = true;
  };
  const Case cases[] = {
      {"a payload changed after signing",
       [&] {
         offer("2.0.0", "signed bytes", key);
         // Taken after `offer` has returned, because `offer` locks the same non-recursive mutex.
         // The replacement has as many bytes as the signed text, so only the signature can tell
         // them apart.
         std::lock_guard lock(mu);
         feed.payload = "other bytes!";
       },
       false, "failed its signature check"},
      {"a signature from another key", [&] { offer("2.0.0", "payload", other); }, true, "not with the update key"},
      {"a download that is not there",
       [&] {
         offer("2.0.0", "payload", key);
         std::lock_guard lock(mu);
         // The manifest stays valid, so the check succeeds and only the download meets the error.
         feed.payload_status = 404;
       },
       false, "404 Not Found"},
      {"a manifest without a signature",
       [&] {
         std::lock_guard lock(mu);
         feed.manifest = R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":")" + server->base_url() + R"(/corvane"}}})";
       },
       true, "no `signature` text"},
      {"a plain-http feed in a release build", [&] { offer("2.0.0", "payload", key); }, true, "is not https", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Clears what the previous case left, such as its 404 status, which `offer` does not reset.
      feed = Feed{};
    }
    std::size_t requests_before = server->request_count();
    c.arrange();
    auto u = updater(c.loopback);
    auto found = u.check();
    Error error;
    if (c.check_fails) {
      ASSERT_FALSE(found);
      error = found.error();
    } else {
      ASSERT_TRUE(found && found->has_value()) << (found ? "no update" : found.error().debug());
      auto installed = u.download_and_install("2.0.0");
      ASSERT_FALSE(installed);
      error = installed.error();
    }
    // Looks through the whole chain of causes, since the telling text may sit below a more general
    // message.
    EXPECT_TRUE(error.chain_contains(c.error)) << error.debug();
    EXPECT_EQ(read_file(exe), kOld);
    // The streamed part is evaluated only when the expectation fails, so `front()` is never called
    // on an empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    if (!c.loopback) {
      // A refused address must be refused before anything is sent, not after the manifest has
      // arrived.
      EXPECT_EQ(server->request_count(), requests_before);
    }
  }
}

TEST_F(Install, OnlyTheReleaseTheCheckFoundIsInstalled) {
  offer("2.0.0", "payload", key);
  auto u = updater();
  EXPECT_FALSE(u.download_and_install("2.0.0")) << "no check has run";
  ASSERT_TRUE(u.check());
  // The check found 2.0.0. Asking for another version must fail rather than install what was
  // found, so the caller gets the release it named or nothing.
  auto other = u.download_and_install("3.0.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "no update 3.0.0 was found by the last check");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(exe), kOld);
}

// A download cut short leaves a hidden copy of the agent beside it; the start
// removes ours by their exact names, and nothing else in that folder.
TEST_F(Install, LeftoverDownloadsOfOursGoAndEverythingElseStays) {
  const std::string dead = "4000000";  // above any pid_max
  // The test's own process is certain to be running, so a file with its id must look like a
  // download in progress.
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Two name forms count as ours: a process id, a dot and six letters or digits, or just the six.
  // Near misses have five or seven characters, a dash among them, a process id that is not a
  // number, or a different start of the name.
  const std::vector<Case> cases = {
      {".corvane.update-" + dead + ".aZ09xy", true},
      {".corvane.update-Ab3dE9", true},  // an earlier version's name
      {".corvane.update-" + live + ".aZ09xy", false},  // a download under way
      {".corvane.update-Ab3dE", false},
      {".corvane.update-Ab3dE9x", false},
      {".corvane.update-Ab3-E9", false},
      {".corvane.update-" + dead + ".aZ09x", false},
      {".corvane.update-x1.aZ09xy", false},
      {".corvane.update-notes.txt", false},
      {".other.update-Ab3dE9", false},
      {"corvane.update-Ab3dE9", false},
      {".corvane.update-", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) write_file(exe.parent_path() / c.name, "x");
  // The folder and the link have names that would match if they were regular files, so only their
  // type can save them.
  const fs::path folder = exe.parent_path() / (".corvane.update-" + dead + ".fOlDer");
  const fs::path link = exe.parent_path() / ".corvane.update-LiNk00";
  fs::create_directories(folder);
  fs::create_symlink(exe, link);

  // The first two cases are the only ones that go. The count must leave out entries that were
  // matched by name but kept.
  EXPECT_EQ(update::remove_leftover_downloads(exe), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(exe.parent_path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder));
  // `is_symlink` looks at the link itself, where `exists` would follow it to the executable.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(exe), kOld);
  // Without a known executable there is no folder to look at.
  EXPECT_EQ(update::remove_leftover_downloads(""), 0);
  // A bare name has no parent folder. It must not be taken to mean the current directory, where
  // files unrelated to the installed agent could be removed.
  EXPECT_EQ(update::remove_leftover_downloads("corvane"), 0);
}
