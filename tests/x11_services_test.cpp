#include "platform/gtk/x11_services.hpp"

// gtest before Xlib: Xlib's macros (None, Bool, Status) clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "categorize.hpp"
#include "support/test_env.hpp"

extern char** environ;

using corvane::testing::EnvVar;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A private X server. The server picks a free display number itself and
// reports it once it accepts connections, so tests running side by side never
// race for a number. It also ends when its last client goes, so a test
// process that dies half-way does not leave it behind.
struct Xvfb {
  pid_t pid = -1;
  std::string display;  // ":N"

  static std::optional<Xvfb> start(const std::string& binary) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const int write_fd = fcntl(fds[1], F_DUPFD, 100);  // without close-on-exec
    close(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd_text = std::to_string(write_fd);
    std::vector<std::string> args = {binary, "-displayfd", fd_text, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-terminate"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Xvfb x;
    const int rc = posix_spawn(&x.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(write_fd);
    if (rc != 0) {
      close(fds[0]);
      return std::nullopt;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char ch = 0;
      if (read(fds[0], &ch, 1) != 1) break;
      if (ch == '\n') break;
      number.push_back(ch);
    }
    close(fds[0]);
    if (number.empty()) {
      x.stop();
      return std::nullopt;
    }
    x.display = ":" + number;
    return x;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A display number that no X server on this machine can take while this
// lives. Every server listens on its number's abstract socket address; this
// holds that address bound, with nothing listening, so a client is refused
// there and at the number's socket file, which no server made. A number
// whose server was killed is free to the next server that starts anywhere on
// the machine, such as a test's beside this one, so "no server here" needs
// a number held like this.
struct ServerlessDisplay {
  int fd = -1;
  std::string display;  // ":N", empty if no number could be held

  ServerlessDisplay() {
    for (int n = 900; n < 1000 && fd < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract: a NUL first
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        fd = s;
        display = ":" + std::to_string(n);
      } else if (s >= 0) {
        close(s);
      }
    }
  }
  ~ServerlessDisplay() {
    if (fd >= 0) close(fd);
  }
  ServerlessDisplay(const ServerlessDisplay&) = delete;
  ServerlessDisplay& operator=(const ServerlessDisplay&) = delete;
};

// The test's own client: plays the application that owns the window and the
// window manager that marks it active.
struct Client {
  Display* d = nullptr;
  Atom net_active_window = None;
  Atom net_wm_name = None;
  Atom utf8_string = None;

  explicit Client(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    net_active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    utf8_string = XInternAtom(d, "UTF8_STRING", False);
  }
  ~Client() {
    if (d != nullptr) XCloseDisplay(d);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Window window() {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XSync(d, False);
    return w;
  }
  // WM_CLASS is the two names back to back, each ending in NUL.
  void set_class(Window w, const std::string& instance, const std::string& klass) {
    std::string bytes = instance + '\0' + klass + '\0';
    XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  void set_text(Window w, Atom property, Atom type, const std::string& bytes) {
    XChangeProperty(d, w, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  void set_active(Window w) {
    unsigned long id = w;
    XChangeProperty(d, DefaultRootWindow(d), net_active_window, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(d, False);
  }
  void clear_active() {
    XDeleteProperty(d, DefaultRootWindow(d), net_active_window);
    XSync(d, False);
  }
};

class X11Services : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::x11::disconnect();
    binary_ = find_xvfb();
    if (!binary_) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    auto server = Xvfb::start(*binary_);
    ASSERT_TRUE(server) << "Xvfb did not start";
    server_ = *server;
    display_env_.emplace("DISPLAY", server_.display.c_str());
  }
  void TearDown() override {
    corvane::x11::disconnect();
    server_.stop();
  }

  std::optional<std::string> binary_;
  Xvfb server_;
  std::optional<EnvVar> display_env_;
};

}  // namespace

TEST_F(X11Services, NamesTheActiveWindowsApplication) {
  Client client(server_.display);
  ASSERT_NE(client.d, nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> instance, klass;  // no WM_CLASS when both are none
    std::optional<std::string> net_wm_name;      // UTF8_STRING
    std::optional<std::string> wm_name;
    std::optional<std::string> name;
    std::string category;
    const char* wm_name_type = "STRING";  // Latin-1
  };
  const std::vector<Case> cases = {
      {"class over a role-like instance", "Navigator", "firefox", "Mozilla Firefox", std::nullopt, "firefox", "browser"},
      {"class", "code", "Code", "main.cpp - Visual Studio Code", std::nullopt, "Code", "ide"},
      {"class with an underscore", "sublime_text", "Sublime_text", std::nullopt, std::nullopt, "Sublime_text", "ide"},
      {"instance when the class is empty", "slack", "", std::nullopt, std::nullopt, "slack", "communication"},
      {"UTF-8 title without a class", std::nullopt, std::nullopt, "Réunion – Zoom", "ignored", "Réunion – Zoom", "meeting"},
      {"empty class falls to the title", "", "", "Inbox - Thunderbird", std::nullopt, "Inbox - Thunderbird", "communication"},
      {"Latin-1 WM_NAME", std::nullopt, std::nullopt, std::nullopt, "Caf\xe9 Terminal", "Café Terminal", "other"},
      {"UTF-8 bytes in a STRING class", "", "\xc3\x89" "DGE", std::nullopt, std::nullopt, "ÉDGE", "other"},
      {"COMPOUND_TEXT WM_NAME without escapes", std::nullopt, std::nullopt, std::nullopt, "Caf\xe9 Mail", "Café Mail",
       "communication", "COMPOUND_TEXT"},
      {"nothing to name it by", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window w = client.window();
    if (c.instance || c.klass) client.set_class(w, c.instance.value_or(""), c.klass.value_or(""));
    if (c.net_wm_name) client.set_text(w, client.net_wm_name, client.utf8_string, *c.net_wm_name);
    if (c.wm_name) client.set_text(w, XA_WM_NAME, XInternAtom(client.d, c.wm_name_type, False), *c.wm_name);
    client.set_active(w);
    const std::optional<std::string> name = corvane::x11::frontmost_app_name();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(corvane::categorize::category_for(name), c.category);
    XDestroyWindow(client.d, w);
  }
}

TEST_F(X11Services, NoActiveWindowIsNone) {
  Client client(server_.display);
  ASSERT_NE(client.d, nullptr);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), std::nullopt);  // the property was never set
  client.set_active(None);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), std::nullopt);
}

TEST_F(X11Services, AVanishedActiveWindowIsNoneAndTheConnectionStaysUsable) {
  Client client(server_.display);
  ASSERT_NE(client.d, nullptr);
  Window gone = client.window();
  client.set_class(gone, "zoom", "zoom");
  client.set_active(gone);
  XDestroyWindow(client.d, gone);
  XSync(client.d, False);

  // The id still names the window on the root, but every request about it now
  // fails with BadWindow, which would end the process under Xlib's default.
  EXPECT_EQ(corvane::x11::frontmost_app_name(), std::nullopt);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), std::nullopt);

  Window w = client.window();
  client.set_class(w, "Mail", "thunderbird");
  client.set_active(w);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), "thunderbird");
  EXPECT_TRUE(corvane::x11::idle_milliseconds().has_value());
}

namespace {

std::atomic<int> g_foreign_errors{0};
int count_foreign_error(Display*, XErrorEvent*) {
  g_foreign_errors.fetch_add(1);
  return 0;
}

// Runs in a fresh process, so that the handler below is the one in place when
// our layer first connects. Answers the exit code: 0 when all is well.
int foreign_errors_reach_their_handler(const std::string& binary) {
  auto server = Xvfb::start(binary);
  if (!server) return 2;
  setenv("DISPLAY", server->display.c_str(), 1);
  int code = 0;
  {
    Client client(server->display);
    if (client.d == nullptr) code = 3;
    if (code == 0) {
      XSetErrorHandler(count_foreign_error);
      if (!corvane::x11::idle_milliseconds()) code = 4;  // connects, installs its hooks
    }
    if (code == 0) {
      // An error on our layer's connection stays there.
      Window gone = client.window();
      client.set_active(gone);
      XDestroyWindow(client.d, gone);
      XSync(client.d, False);
      if (corvane::x11::frontmost_app_name() != std::nullopt) code = 5;
      if (g_foreign_errors.load() != 0) code = 6;
    }
    if (code == 0) {
      // An error on the other connection reaches the handler installed for it.
      XMapWindow(client.d, static_cast<Window>(0x7ffffff));  // no such window
      XSync(client.d, False);
      if (g_foreign_errors.load() != 1) code = 7;
    }
    corvane::x11::disconnect();
  }
  server->stop();
  return code;
}

}  // namespace

TEST(X11ErrorHooksDeathTest, ErrorsOnOtherConnectionsStillReachTheirOwnHandler) {
  // The desktop shell may hold an X connection with an error handler of its
  // own; our layer must neither swallow that connection's errors nor let its
  // own reach that handler.
  const auto binary = find_xvfb();
  if (!binary) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(foreign_errors_reach_their_handler(*binary)), ::testing::ExitedWithCode(0), "");
}

TEST_F(X11Services, IdleTimeIsReadAndGrowsWithoutInput) {
  std::optional<std::uint64_t> first = corvane::x11::idle_milliseconds();
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(*first, 60'000u);  // the server has just started
  std::this_thread::sleep_for(1100ms);
  std::optional<std::uint64_t> later = corvane::x11::idle_milliseconds();
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(*later, *first + 1000);
  EXPECT_LT(*later, *first + 30'000);

  std::optional<std::uint64_t> seconds = corvane::x11::idle_seconds();
  ASSERT_TRUE(seconds.has_value());
  std::optional<std::uint64_t> after = corvane::x11::idle_milliseconds();
  ASSERT_TRUE(after.has_value());
  // Whole seconds, the fraction dropped, taken between the two samples.
  EXPECT_GE(*seconds, *later / 1000);
  EXPECT_LE(*seconds, *after / 1000);
  EXPECT_GE(*seconds, 1u);
}

TEST_F(X11Services, ALostServerAnswersNoneAndTheNextServerIsUsed) {
  ASSERT_TRUE(corvane::x11::idle_milliseconds().has_value());
  ServerlessDisplay nowhere;
  ASSERT_FALSE(nowhere.display.empty());
  server_.stop();
  // Where the next call connects afresh, no server answers.
  display_env_.reset();
  display_env_.emplace("DISPLAY", nowhere.display.c_str());

  // Xlib's default would end the process here.
  EXPECT_EQ(corvane::x11::idle_milliseconds(), std::nullopt);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), std::nullopt);

  auto next = Xvfb::start(*binary_);
  ASSERT_TRUE(next);
  server_ = *next;
  display_env_.reset();
  display_env_.emplace("DISPLAY", server_.display.c_str());

  Client client(server_.display);
  ASSERT_NE(client.d, nullptr);
  Window w = client.window();
  client.set_class(w, "discord", "discord");
  client.set_active(w);
  EXPECT_EQ(corvane::x11::frontmost_app_name(), "discord");
  EXPECT_TRUE(corvane::x11::idle_milliseconds().has_value());
}

TEST_F(X11Services, ManyThreadsShareTheConnection) {
  Client client(server_.display);
  ASSERT_NE(client.d, nullptr);
  Window a = client.window();
  client.set_class(a, "code", "Code");
  Window b = client.window();
  client.set_class(b, "Navigator", "firefox");
  client.set_active(a);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        std::optional<std::string> name = corvane::x11::frontmost_app_name();
        if (name != "Code" && name != "firefox") bad.fetch_add(1);
        if (!corvane::x11::idle_milliseconds()) bad.fetch_add(1);
      }
    });
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); ++i) {
      client.set_active(i % 2 == 0 ? b : a);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(X11ServicesWithoutDisplay, AnswerNoneQuietly) {
  ServerlessDisplay nowhere;
  ASSERT_FALSE(nowhere.display.empty());
  const std::string unserved = nowhere.display;

  struct Case {
    const char* what;
    const char* display;
  };
  const std::vector<Case> cases = {{"DISPLAY unset", nullptr}, {"DISPLAY empty", ""}, {"no server", unserved.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar display("DISPLAY", c.display);
    corvane::x11::disconnect();
    ::testing::internal::CaptureStderr();
    const auto idle = corvane::x11::idle_milliseconds();
    const auto seconds = corvane::x11::idle_seconds();
    const auto name = corvane::x11::frontmost_app_name();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(idle, std::nullopt);
    EXPECT_EQ(seconds, std::nullopt);
    EXPECT_EQ(name, std::nullopt);
    EXPECT_EQ(corvane::categorize::category_for(name), "unknown");
    EXPECT_EQ(printed, "");
  }
}
