#pragma once
// Driving the agent's pages through the probe in GUI tests: scripts whose
// JSON result is compared, waits on page conditions, and PNG snapshots of a
// window, written to $CORVANE_SHOT_DIR when set (else `fallback_dir`) to be
// looked at.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/desktop_session.hpp"

namespace corvane::testing {

// Where snapshots go: $CORVANE_SHOT_DIR when it is set, else `fallback`;
// made when missing.
std::filesystem::path shot_folder(const std::filesystem::path& fallback);
// Writes the PNG of window `label` to `png` and checks that it is one.
void write_shot(Probe& probe, std::string_view label, const std::filesystem::path& png);

class PageSession {
 public:
  PageSession(Probe& probe, std::filesystem::path fallback_dir) : probe_(probe), fallback_(std::move(fallback_dir)) {}

  // The JSON of the script's result in the tray page; a failure is a test failure.
  std::string js(std::string_view body);
  // Whether the script's result turned truthy within `timeout`.
  bool wait(std::string_view condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for entry animations to finish, then writes `name`.png of the tray window.
  void shot(std::string_view name);
  std::string diagnostics() const;

 private:
  Probe& probe_;
  std::filesystem::path fallback_;
};

}  // namespace corvane::testing
