/*
 * Changes process-wide state (environment variables, the working folder) in constructors and puts
 * the saved values back in destructors. Each saved variable carries a flag for whether it existed,
 * since an unset one must be unset again and not left as an empty string. Objects that cover the
 * same state must end in reverse order of creation.
 */
#include "support/test_env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace corvane::testing {

ScratchHome::ScratchHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so root is taken from tmpl after the call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    had_xdg_ = true;
    old_xdg_ = x;
  }
  setenv("HOME", root.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

ScratchHome::~ScratchHome() {
  if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
  if (had_xdg_) setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

std::filesystem::path ScratchHome::data_dir() const { return root / ".local" / "share" / "app.corvane.agent"; }

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value) setenv(name, value, 1); else unsetenv(name);
}

EnvVar::~EnvVar() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1); else unsetenv(name_.c_str());
}

namespace {
const std::filesystem::path& made(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

// Members initialise in declaration order, so tmp exists before TMPDIR names it.
StrayFolders::StrayFolders(const std::filesystem::path& root)
    : cwd(made(root / "cwd")), tmp(made(root / "tmp")), before_(std::filesystem::current_path()),
      tmpdir_("TMPDIR", tmp.c_str()) {
  std::filesystem::current_path(cwd);
}

StrayFolders::~StrayFolders() { std::filesystem::current_path(before_); }

bool StrayFolders::untouched() const { return std::filesystem::is_empty(cwd) && std::filesystem::is_empty(tmp); }

}  // namespace corvane::testing
