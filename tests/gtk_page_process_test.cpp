// The page-process extension: which folder the shell hands WebKit to load
// libraries from, and what the extension does to a process with the engine.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/gtk/allocator.hpp"
#include "platform/gtk/page_extensions.hpp"
#include "platform/gtk/web_settings.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using corvane::gtk::page_extension_dir;
using corvane::testing::ScratchHome;

namespace {

// The text is no loadable library, which is enough here because the folder is judged without
// loading it.
void touch(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "not really a library";
  ::chmod(path.c_str(), mode);
}

}  // namespace

TEST(PageExtensions, OnlyAFolderNobodyElseCanChangeIsHandedOn) {
  struct Case {
    const char* name;
    // Joined to the program's folder with the path operator, so it has to be relative: an absolute
    // path would replace the left side and leave the scratch home.
    const char* folder;  // under the program's folder
    mode_t folder_mode;
    mode_t file_mode;
    bool used;
  };
  // Has to outlive the table below, which keeps a pointer into its characters.
  const fs::path installed = CORVANE_PAGE_EXTENSIONS_INSTALLED;
  const Case cases[] = {
      {"the build tree's", "page-extensions", 0755, 0755, true},
      {"the installed one", installed.c_str(), 0755, 0644, true},
      {"a folder the group may write", "page-extensions", 0775, 0755, false},
      {"a folder anyone may write", "page-extensions", 0757, 0755, false},
      {"a library anyone may replace", "page-extensions", 0755, 0757, false},
      {"a library the group may replace", "page-extensions", 0755, 0775, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the modes and files of the last one out, and lets the check
    // before the folder exists hold each time.
    ScratchHome home;
    const fs::path program = home.root / "prefix" / "bin" / "corvane";
    fs::create_directories(program.parent_path());
    touch(program, 0755);
    EXPECT_EQ(page_extension_dir(program), std::nullopt) << "no folder yet";

    const fs::path dir = program.parent_path() / c.folder;
    fs::create_directories(dir);
    // Modes are set by chmod after creation because the umask trims them at creation: with 022, a
    // wanted 0775 would become 0755 and the case would no longer test a group-writable folder.
    touch(dir / "corvane-page-process.so", c.file_mode);
    ::chmod(dir.c_str(), c.folder_mode);
    std::optional<fs::path> got = page_extension_dir(program);
    if (c.used) {
      ASSERT_TRUE(got.has_value());
      // The result is the resolved path, so it is compared with the canonical form, not with the
      // path as joined.
      EXPECT_EQ(*got, fs::canonical(dir));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(PageExtensions, TheAllocatorsScavengerTakesItsTimeOnceTheEngineStarted) {
  // As in the agent: the engine's options first, then its start, which sets
  // the scavenger's timing for its small-memory mode.
  corvane::gtk::prepare_engine_options();
  JSCContext* engine = jsc_context_new();
  ASSERT_NE(engine, nullptr);
  // The second round shows that a repeated call still succeeds and leaves the same values.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first call" : "second call");
    EXPECT_TRUE(corvane::gtk::slow_allocator_scavenger());
    for (const auto& s : corvane::gtk::kAllocatorSettings) {
      // Looks the variable up by name among the libraries already loaded. The cast trusts that it
      // is a double, since dlsym knows no types, and the null check must come before the read.
      auto* value = static_cast<double*>(dlsym(RTLD_DEFAULT, s.variable));
      ASSERT_NE(value, nullptr) << "the engine no longer names " << s.variable;
      EXPECT_EQ(*value, s.milliseconds) << s.variable;
    }
  }
  g_object_unref(engine);
}
