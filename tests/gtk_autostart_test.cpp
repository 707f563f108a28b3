// Launch at login: where the entry lives, what it starts, and that turning
// it on and off again leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/gtk/autostart.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace autostart = corvane::gtk::autostart;
using corvane::testing::EnvVar;
using corvane::testing::ScratchHome;

namespace {

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// search in it finds nothing and the expectation fails instead of throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Autostart, TheEntryLivesInTheUsersAutostartFolder) {
  ScratchHome home;
  {
    EnvVar config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(autostart::entry_path(), home.root / ".config" / "autostart" / "app.corvane.agent.desktop");
  }
  {
    EnvVar config("XDG_CONFIG_HOME", "/elsewhere/config");
    EXPECT_EQ(autostart::entry_path(), fs::path("/elsewhere/config/autostart/app.corvane.agent.desktop"));
  }
  {
    // A relative XDG_CONFIG_HOME is to be ignored.
    EnvVar config("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(autostart::entry_path(), home.root / ".config" / "autostart" / "app.corvane.agent.desktop");
  }
  for (const char* bad : {"relative/home", ""}) {
    // The same HOME rule as the data folder: no entry under the working folder.
    EnvVar config("XDG_CONFIG_HOME", nullptr);
    // HOME only matters while XDG_CONFIG_HOME gives no folder, hence the null override before it.
    // Both a relative and an empty HOME must give no path at all.
    EnvVar unusable("HOME", bad);
    EXPECT_EQ(autostart::entry_path(), std::nullopt) << bad;
  }
}

TEST(Autostart, TheExecutableIsQuotedAsOneArgument) {
  struct Case {
    const char* path;
    const char* exec;  // the Exec line as written in the file
  };
  // The raw strings are the bytes in the file, escaped twice. Inside the quotes a backslash goes
  // before each quote, dollar, backtick and backslash, then every backslash is doubled for the
  // file's own string syntax. One backslash in the path thus becomes two, then four. A percent
  // sign is doubled because a single one starts a field code.
  const Case cases[] = {
      {"/opt/corvane/corvane", R"(Exec="/opt/corvane/corvane")"},
      {"/home/a b/corvane", R"(Exec="/home/a b/corvane")"},
      {"/x/\"q\"$`", R"(Exec="/x/\\"q\\"\\$\\`")"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
      {"/x/100%", R"(Exec="/x/100%%")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = autostart::entry_text(c.path);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Corvane\n")) << *text;
    // The newlines on both sides make this a match of the whole line, so trailing text after the
    // closing quote would fail.
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
  }
  // A newline would end the Exec line and let the rest of the path be read as another key, so no
  // text is produced.
  EXPECT_FALSE(autostart::entry_text("/x/line\nExec=/bin/evil"));
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  ScratchHome home;
  EnvVar config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(autostart::enabled(), false);
  ASSERT_TRUE(autostart::enable("/opt/corvane/corvane"));
  EXPECT_EQ(autostart::enabled(), true);
  EXPECT_NE(slurp(*autostart::entry_path()).find("Exec=\"/opt/corvane/corvane\"\n"), std::string::npos);
  ASSERT_TRUE(autostart::disable());
  EXPECT_EQ(autostart::enabled(), false);
  EXPECT_TRUE(autostart::disable()) << "nothing to remove is no failure";
}
