// Which pages count as the agent's own decides what the navigation policy
// lets through and whom the bridge answers.

#include <gtest/gtest.h>

#include "platform/gtk/origin.hpp"

namespace {

using corvane::gtk::is_own_uri;

// The dev server's address is passed in, so one test binary can check the answers for both kinds
// of build.
constexpr std::string_view kDev = "http://localhost:5173/";

// own_release is the answer expected with the dev flag off, own_dev with it on.
struct Case {
  std::string_view uri;
  bool own_release;
  bool own_dev;
};

// Beginning with an own origin is not enough: localhost.evil.test starts with our host, and port
// 51730 starts with 5173. The origin has to end there or go on with a slash. A blob address is
// judged by the origin after its prefix. The match is exact in case, so the upper-case form is
// refused, and a user name or port added to our host makes it foreign.
constexpr Case kCases[] = {
    {"corvane://localhost/tray", true, true},
    {"corvane://localhost/widget/compact?x=1#y", true, true},
    {"corvane://localhost", true, true},
    {"corvane://localhost/", true, true},
    {"blob:corvane://localhost/5f0c", true, true},
    {"corvane://localhost.evil.test/tray", false, false},
    {"corvane://localhost:8080/tray", false, false},
    {"corvane://user@localhost/tray", false, false},
    {"corvane://localhost@evil.test/tray", false, false},
    {"corvane://other/tray", false, false},
    {"corvane:localhost/tray", false, false},
    {"CORVANE://LOCALHOST/tray", false, false},
    {"https://localhost/tray", false, false},
    {"http://localhost:5173/tray", false, true},
    {"http://localhost:5173", false, true},
    {"http://localhost:51730/tray", false, false},
    {"http://127.0.0.1:5173/tray", false, false},
    {"blob:http://evil.test/5f0c", false, false},
    {"file:///etc/passwd", false, false},
    {"about:blank", false, false},
    {"data:text/html,<p>x</p>", false, false},
    {"javascript:alert(1)", false, false},
    {"", false, false},
};

TEST(PageOrigin, OnlyOurSchemeHostAndTheDevServerInADevBuildAreOwn) {
  for (const Case& c : kCases) {
    EXPECT_EQ(is_own_uri(c.uri, false, kDev), c.own_release) << c.uri;
    EXPECT_EQ(is_own_uri(c.uri, true, kDev), c.own_dev) << c.uri;
  }
}

TEST(PageOrigin, WindowsLoadTheirRouteFromOurScheme) {
  // The expected address follows the build being tested, so a single run covers one of the two.
  EXPECT_EQ(corvane::gtk::page_url("/tray"), corvane::gtk::kDevBuild ? "http://localhost:5173/tray" : "corvane://localhost/tray");
}

}  // namespace
