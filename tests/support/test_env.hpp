#pragma once
// A scratch HOME / XDG_DATA_HOME per test, removed afterwards, so no test
// touches the real user's files or sees another test's.

#include <filesystem>
#include <string>

namespace corvane::testing {

struct ScratchHome {
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  std::filesystem::path root;  // the temporary HOME
  // $HOME/.local/share/app.corvane.agent
  std::filesystem::path data_dir() const;

 private:
  std::string old_home_;
  std::string old_xdg_;
  bool had_home_ = false;
  bool had_xdg_ = false;
};

// Sets or unsets an environment variable for the life of the object.
struct EnvVar {
  EnvVar(const char* name, const char* value);  // value nullptr: unset
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A fresh working folder and TMPDIR, both under `root`, for the life of the
// object: where a fallback would have put files, so a test can show that
// nothing went there.
struct StrayFolders {
  explicit StrayFolders(const std::filesystem::path& root);
  ~StrayFolders();
  StrayFolders(const StrayFolders&) = delete;
  StrayFolders& operator=(const StrayFolders&) = delete;

  const std::filesystem::path cwd;
  const std::filesystem::path tmp;
  // Neither folder holds anything.
  bool untouched() const;

 private:
  std::filesystem::path before_;
  EnvVar tmpdir_;
};

}  // namespace corvane::testing
