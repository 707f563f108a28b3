// corvane-cmd as other tools see it: a subprocess fed a script on standard
// input, whose standard output is one JSON line per input line plus notices.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/driver_process.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::testing::ScriptRun;

namespace {

// Runs corvane-cmd with `script` as its standard input and the test's own
// environment changed by `env` (a value of nullopt unsets the variable).
ScriptRun run_driver(const std::string& script, const corvane::testing::EnvOverlay& env) {
  return corvane::testing::run_driver_script(CORVANE_CMD_PATH, script, env, 30s);
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string s;
  for (std::string_view l : ls) {
    s += l;
    s += '\n';
  }
  return s;
}

class Driver : public ::testing::Test {
 protected:
  corvane::testing::ScratchHome home_;
  corvane::testing::EnvOverlay env_ = {
      {"HOME", home_.root.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"CORVANE_API_URL", "http://127.0.0.1:9/api-base/"},
      {"CORVANE_LOG", "trace"},
  };
};

}  // namespace

TEST_F(Driver, AnswersEveryLineInOrderWithOneJsonLine) {
  const auto fed = std::chrono::steady_clock::now();
  ScriptRun run = run_driver(lines({
                                 R"({"cmd":"api_base"})",
                                 R"({"cmd":"recent_audit","args":{}})",
                                 R"({"cmd":"Api_base"})",
                                 R"({"cmd":"api_base ","args":{"x":1}})",
                                 R"({"cmd":"api_base","args":[1,2]})",
                                 R"({"do":"sleep","ms":300})",
                                 R"({"cmd":"export_audit_json"})",
                                 R"(not json)",
                                 R"()",
                                 R"(["cmd","api_base"])",
                                 R"({"cmd":5})",
                                 R"({"args":{}})",
                                 R"({"do":"fly"})",
                                 R"({"do":"sleep","ms":-1})",
                                 R"({"do":"sleep","ms":12.0})",
                             }),
                             env_);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"ok":"http://127.0.0.1:9/api-base/"})",
      R"({"ok":[]})",
      R"({"err":"Command Api_base not found"})",
      R"({"err":"Command api_base  not found"})",
      R"({"ok":"http://127.0.0.1:9/api-base/"})",
      R"({"ok":null})",
      R"({"ok":"[]"})",
  };
  auto got = run.texts();
  ASSERT_EQ(got.size(), 15u) << run.err;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
  // Lines that are not a known form still get their one reply, an error.
  for (std::size_t i = expected.size(); i < got.size(); ++i) {
    auto v = corvane::json::parse(got[i]);
    ASSERT_TRUE(v && v->is_object() && v->members.size() == 1) << got[i];
    EXPECT_EQ(v->members[0].key, "err") << got[i];
    EXPECT_TRUE(v->members[0].value.is_string()) << got[i];
  }
  // The sleep held the script: its reply and everything after came at least
  // 300 ms after the script went in. (It starts when its line is read, so on
  // a loaded machine the reply before it may come late and close the gap.)
  EXPECT_GE(run.out[5].at - fed, 300ms);
  // The core ran in the scratch HOME.
  EXPECT_TRUE(fs::exists(home_.data_dir() / "audit.sqlite"));
}

TEST_F(Driver, UsesTheDataFolderOfTheProcessEnvironment) {
  fs::path xdg = home_.root / "xdg";
  env_["XDG_DATA_HOME"] = xdg.string();
  ScriptRun run = run_driver(lines({R"({"cmd":"recent_audit"})"}), env_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.texts(), std::vector<std::string>{R"({"ok":[]})"});
  EXPECT_TRUE(fs::exists(xdg / "app.corvane.agent" / "audit.sqlite"));
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

TEST_F(Driver, EndOfInputEndsTheRunAfterTheLastAnswer) {
  // A last line without its newline is still a line.
  ScriptRun run = run_driver(R"({"do":"sleep","ms":50})" "\n" R"({"cmd":"api_base"})", env_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.texts(), (std::vector<std::string>{R"({"ok":null})", R"({"ok":"http://127.0.0.1:9/api-base/"})"}));

  ScriptRun empty = run_driver("", env_);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.empty());
}

TEST_F(Driver, AStateThatCannotBeCreatedEndsTheRunWithStatus101) {
  // HOME is a file: the data folder cannot be made under it.
  fs::path file = home_.root / "not-a-folder";
  std::ofstream(file) << "x";
  env_["HOME"] = file.string();
  ScriptRun run = run_driver(lines({R"({"cmd":"api_base"})"}), env_);
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("corvane-cmd: "), std::string::npos) << run.err;
}

namespace {

// A loopback port that takes connections into its queue and never answers:
// every request to it waits for the client's limit.
class SilentPort {
 public:
  SilentPort() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1024) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        std::string digits = std::to_string(ntohs(addr.sin_port));
        bool clean = digits.find("401") == std::string::npos && digits.find("403") == std::string::npos &&
                     digits.find("429") == std::string::npos;
        if (clean) {
          port_ = ntohs(addr.sin_port);
          break;
        }
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

// A burst of slow calls where the system gives few threads (a memory limit
// for the whole process): the calls that find no thread are answered with an
// error at once, the rest in their time, and the driver ends normally.
TEST_F(Driver, CallsThatCannotStartAreAnsweredAndTheRunEndsNormally) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  env_["CORVANE_API_URL"] = silent.base_url();
  env_["CORVANE_LOG"] = "warn";
  // One malloc arena for all threads, so the limit is spent on their stacks.
  env_["MALLOC_ARENA_MAX"] = "1";
  const fs::path launcher = home_.root / "limited.sh";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\nulimit -v 262144\nexec '" << CORVANE_CMD_PATH << "'\n";
  }
  fs::permissions(launcher, fs::perms(0755));

  constexpr int kCalls = 300;
  std::string script;
  for (int i = 0; i < kCalls; ++i) script += R"({"cmd":"request_password_reset","args":{"email":"ann@example.com"}})" "\n";
  ScriptRun run = corvane::testing::run_driver_script(launcher, script, env_, 120s);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  std::vector<std::string> replies = run.texts();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls)) << run.err.substr(0, 2000);
  int unstarted = 0;
  for (const std::string& r : replies) {
    ASSERT_TRUE(r.starts_with(R"({"err":)")) << r;
    unstarted += r.find("could not start") != std::string::npos;
  }
  // Most found no thread; the few that did waited for the silent port.
  EXPECT_GT(unstarted, kCalls / 2) << replies.front();
  EXPECT_LT(unstarted, kCalls);
}
