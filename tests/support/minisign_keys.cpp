/*
 * Runs the minisign command as a child process to make a key pair and sign files, then reads the
 * files it wrote and returns them as base64. The key pair lives in a folder that the object
 * creates and removes, and signing needs the secret key kept there. The base64 pair is written by
 * hand over one shared alphabet.
 */
#include "support/minisign_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace corvane::testing {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Looks the program up in PATH and waits for it to end. Answers its exit code, or -1 when it could
// not be started or was ended by a signal.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool have_minisign() { return run({"minisign", "-v"}) == 0; }

std::string base64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left. "Ma" (77, 97) gives the indexes 19, 22 and 4, so "TWE" and one
    // "="; a single byte gives two characters and "==".
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // The length 64 leaves out the terminating NUL, so a NUL in the text counts as bad input, as
    // do line breaks.
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (at == nullptr) return {};
    v = v << 6 | static_cast<unsigned>(at - kAlphabet);
    bits += 6;
    // Bits already written stay in `v` above the `bits` still waiting and are masked off. "TWE="
    // brings 18 bits: two bytes come out and the last two bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

SigningKey::SigningKey() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the keys within one process.
  dir_ = std::filesystem::temp_directory_path() /
         ("corvane-keys-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  if (run({"minisign", "-G", "-f", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()}) != 0)
    throw std::runtime_error("minisign -G failed (is the minisign package installed?)");
}

SigningKey::~SigningKey() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string SigningKey::public_key_base64() const { return base64(slurp(dir_ / "key.pub")); }

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy, std::string_view trusted_comment) const {
  auto sig = dir_ / "out.minisig";
  // Every call writes the same file, so an old signature is removed first and cannot be read as
  // the new one. Calls on one key must not overlap.
  std::filesystem::remove(sig);
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", std::string(trusted_comment)};
  // Index 2 is just after "-S", before the remaining options.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed for " + file.string());
  return base64(slurp(sig));
}

}  // namespace corvane::testing
