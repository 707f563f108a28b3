// corvane-cmd as other tools see it: a subprocess fed a script on standard
// input, whose standard output is one JSON line per input line plus notices.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/test_env.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Line {
  std::string text;
  Clock::time_point at;  // when it reached us
};

struct DriverRun {
  std::vector<Line> out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit by itself
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Line& l : out) t.push_back(l.text);
    return t;
  }
};

// Runs corvane-cmd with `script` as its standard input and the test's own
// environment changed by `env` (a value of nullopt unsets the variable).
DriverRun run_driver(const fs::path& scratch, const std::string& script,
               const std::map<std::string, std::optional<std::string>>& env) {
  fs::path in = scratch / "script.jsonl";
  fs::path err = scratch / "stderr.txt";
  std::ofstream(in, std::ios::binary) << script;

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (!env.contains(name)) vars.emplace_back(kv);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    int in_fd = open(in.c_str(), O_RDONLY);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd, 0);
    dup2(pipe_fds[1], 1);
    dup2(err_fd, 2);
    close(pipe_fds[0]);
    char* argv[] = {const_cast<char*>(CORVANE_CMD_PATH), nullptr};
    execve(CORVANE_CMD_PATH, argv, envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);

  DriverRun run;
  std::string partial;
  auto deadline = Clock::now() + 30s;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    auto now = Clock::now();
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      run.out.push_back({partial.substr(0, nl), now});
      partial.erase(0, nl + 1);
    }
  }
  close(pipe_fds[0]);
  if (!partial.empty()) run.out.push_back({partial + "<no newline>", Clock::now()});
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream e(err);
  run.err.assign(std::istreambuf_iterator<char>(e), {});
  return run;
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
  std::map<std::string, std::optional<std::string>> env_ = {
      {"HOME", home_.root.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"CORVANE_API_URL", "http://127.0.0.1:9/api-base/"},
      {"CORVANE_LOG", "trace"},
  };
};

}  // namespace

TEST_F(Driver, AnswersEveryLineInOrderWithOneJsonLine) {
  DriverRun run = run_driver(home_.root,
                       lines({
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
  // The sleep held the script: its reply and everything after came 300 ms on.
  EXPECT_GE(run.out[5].at - run.out[4].at, 290ms);
  // The core ran in the scratch HOME.
  EXPECT_TRUE(fs::exists(home_.data_dir() / "audit.sqlite"));
}

TEST_F(Driver, UsesTheDataFolderOfTheProcessEnvironment) {
  fs::path xdg = home_.root / "xdg";
  env_["XDG_DATA_HOME"] = xdg.string();
  DriverRun run = run_driver(home_.root, lines({R"({"cmd":"recent_audit"})"}), env_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.texts(), std::vector<std::string>{R"({"ok":[]})"});
  EXPECT_TRUE(fs::exists(xdg / "app.corvane.agent" / "audit.sqlite"));
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

TEST_F(Driver, EndOfInputEndsTheRunAfterTheLastAnswer) {
  // A last line without its newline is still a line.
  DriverRun run = run_driver(home_.root, R"({"do":"sleep","ms":50})" "\n" R"({"cmd":"api_base"})", env_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.texts(), (std::vector<std::string>{R"({"ok":null})", R"({"ok":"http://127.0.0.1:9/api-base/"})"}));

  DriverRun empty = run_driver(home_.root, "", env_);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.empty());
}

TEST_F(Driver, AStateThatCannotBeCreatedEndsTheRunWithStatus101) {
  // HOME is a file: the data folder cannot be made under it.
  fs::path file = home_.root / "not-a-folder";
  std::ofstream(file) << "x";
  env_["HOME"] = file.string();
  DriverRun run = run_driver(home_.root, lines({R"({"cmd":"api_base"})"}), env_);
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("corvane-cmd: "), std::string::npos) << run.err;
}
